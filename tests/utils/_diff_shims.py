"""Fixture kinds for the diff tests while their home modules are not built yet."""
import sys
import types
from collections import UserDict

import orvane.conf.base.base as confbase

try:
    import orvane.conf.base.attributes as attributes  # noqa: F401
    REAL_ATTRIBUTES = True
except ImportError:
    REAL_ATTRIBUTES = False

    class SubAttributes(confbase.ConfigurableBase):
        def __init__(self, parent):
            self.parent = parent

        def __getattr__(self, name):
            if name.startswith('_') or name == 'parent':
                raise AttributeError(name)
            return getattr(self.parent, name)

    class SubAttributesDict(UserDict):
        def __init__(self, cls, parent, parent_keys_attribute=None):
            self._cls = cls
            self._parent = parent
            self._parent_keys_attribute = parent_keys_attribute
            super().__init__()

        def keys(self):
            if self._parent_keys_attribute is None:
                return list(self.data)
            return list(getattr(self._parent, self._parent_keys_attribute))

        def __missing__(self, key):
            item = self.data[key] = self._cls(parent=self._parent)
            return item

    attributes = types.ModuleType('orvane.conf.base.attributes')
    attributes.SubAttributes = SubAttributes
    attributes.SubAttributesDict = SubAttributesDict
    sys.modules['orvane.conf.base.attributes'] = attributes

if not hasattr(confbase, 'FeatureBase'):
    class FeatureBase(confbase.Base):
        pass

    confbase.FeatureBase = FeatureBase
