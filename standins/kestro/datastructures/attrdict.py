"""Stand-in for the framework's attribute dictionary."""


class AttrDict(dict):
    """A dict whose keys can also be read and written as attributes."""

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError(name) from None

    def __setattr__(self, name, value):
        self[name] = value

    def __delattr__(self, name):
        try:
            del self[name]
        except KeyError:
            raise AttributeError(name) from None

    def __dir__(self):
        return list(super().__dir__()) + [k for k in self if isinstance(k, str)]

    def copy(self):
        return type(self)(self)

    @classmethod
    def nested(cls, value):
        """`value` with every plain dict inside it, at any depth, as an
        AttrDict (dict subclasses are kept as they are)."""
        if type(value) is dict:
            return cls((k, cls.nested(v)) for k, v in value.items())
        if isinstance(value, list):
            return [cls.nested(v) for v in value]
        return value
