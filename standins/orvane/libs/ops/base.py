"""Base of the stand-in ops classes: a feature learned into attributes."""
import dill

from orvane.ops.base.maker import Maker


class Base(object):
    """An ops object: declares leaves on its maker and learns them."""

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

    def __getstate__(self):
        # the device (with its connections) and the maker stay behind; the
        # device's name is kept
        state = dict(self.__dict__)
        state.pop("maker", None)
        device = state.get("device")
        state["device"] = getattr(device, "name", device)
        return state

    def pickle(self, obj):
        """`obj` serialised (bytes)."""
        return dill.dumps(obj)

    def unpickle(self, data):
        """The learnt object serialised in `data`."""
        return dill.loads(data)
