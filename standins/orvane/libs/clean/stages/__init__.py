"""Clean stages."""
