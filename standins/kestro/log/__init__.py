"""Stand-in for the framework's log package."""
