"""``Orvane.init``: load a testbed file into framework topology objects."""
from kestro.topology import loader


class Orvane:
    @staticmethod
    def init(testbed):
        """The testbed object for a testbed YAML file (a path) or an already loaded testbed."""
        if isinstance(testbed, (str, bytes)) or hasattr(testbed, "__fspath__"):
            return loader.load(testbed)
        return testbed
