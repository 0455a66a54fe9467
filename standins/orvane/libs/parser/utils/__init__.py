"""Stand-in parser-library utilities."""
