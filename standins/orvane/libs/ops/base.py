"""Base of the stand-in ops classes: a feature learned into attributes."""
from orvane.ops.base.maker import Maker


class Base(object):
    """An ops object: declares leaves on its maker and learns them."""

    schema = {}

    def __init__(self, device, attributes=None, commands=None, raw_data=False):
        self.device = device
        self.callables = {}
        self.context_manager = {}
        self.maker = Maker(parent=self, attributes=attributes, commands=commands,
                           raw_data=raw_data)

    def add_leaf(self, **kwargs):
        kwargs.setdefault("device", self.device)
        self.maker.add_leaf(**kwargs)

    def make(self, **kwargs):
        self.maker.make(**kwargs)

    def to_dict(self):
        """The learnt attributes by name."""
        return {k: getattr(self, k) for k in dict.fromkeys(self.maker._keys) if hasattr(self, k)}
