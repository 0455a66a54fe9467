"""Base of the stand-in ops classes: a feature learned into attributes."""
import copyreg

import dill

from orvane.base import Base as _LearntBase
from orvane.ops.base.maker import Maker


def _rebuild(cls, state):
    obj = cls.__new__(cls)
    obj.__dict__.update(state)
    return obj


def _reduce(obj):
    # the device (with its connections) and the maker stay behind; the
    # device's name is kept
    state = dict(obj.__dict__)
    state.pop("maker", None)
    device = state.get("device")
    state["device"] = getattr(device, "name", device)
    return _rebuild, (type(obj), state)


class Base(_LearntBase):
    """An ops object: declares leaves on its maker and learns them.

    Pickled (pickle, dill) without its device, whose name it keeps, and
    without its maker."""

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        copyreg.pickle(cls, _reduce)

    schema = {}
    # keys the profile comparison leaves out
    exclude = []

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

    def pickle(self, obj):
        """`obj` serialised (bytes)."""
        return dill.dumps(obj)

    def unpickle(self, data):
        """The learnt object serialised in `data`."""
        return dill.loads(data)


copyreg.pickle(Base, _reduce)
