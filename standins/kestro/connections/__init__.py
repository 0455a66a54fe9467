"""Stand-in for the framework's connection helpers."""
