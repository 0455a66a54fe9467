"""Stand-in for the framework's YAML loader.

`Loader(enable_extensions=False)`; `safe_load(path)` loads the file at
`path` with the safe loader. With the extensions on, the tag
`!include name.yaml` is replaced by the content of that file, looked up
beside the file that holds the tag; without them the tag is an error.
"""
import os

import yaml


class Loader(object):

    def __init__(self, enable_extensions=False):
        self.enable_extensions = enable_extensions

    def _loader_class(self, path):
        if not self.enable_extensions:
            return yaml.SafeLoader
        here = os.path.dirname(os.path.abspath(path))
        outer = self

        class _Extended(yaml.SafeLoader):
            pass

        def include(loader, node):
            name = loader.construct_scalar(node)
            return outer.safe_load(os.path.join(here, name))

        _Extended.add_constructor("!include", include)
        return _Extended

    def safe_load(self, path):
        with open(path) as f:
            return yaml.load(f, Loader=self._loader_class(path))
