"""Stand-in for the outside configuration base classes."""


class Base(object):
    """A configuration object with a name."""

    def __init__(self, name=None, **kwargs):
        if name is not None:
            self.name = name
        super().__init__(**kwargs)


class ConfigurableBase(Base):
    """A configuration object that builds configuration."""
