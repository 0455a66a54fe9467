"""Stand-in for the ops helpers: the ops class of a feature for a device."""
import importlib
import re

_FEATURE = re.compile(r"[A-Za-z_][A-Za-z0-9_]*\Z")


def _import(name):
    """The module `name`, or None when it (or a package above it) is missing."""
    try:
        return importlib.import_module(name)
    except ModuleNotFoundError as exc:
        if exc.name and (name == exc.name or name.startswith(exc.name + ".")):
            return None
        raise


def get_ops(feature, device):
    """The ops class of `feature` for `device`: looked up in the device's OS
    sub-package of the feature first (``orvane.libs.ops.<feature>.<os>``),
    then in the feature package. A feature the library lacks is a
    `LookupError`."""
    if not isinstance(feature, str) or not _FEATURE.match(feature):
        raise LookupError("'%s' is not an ops feature name" % (feature,))
    cls_name = feature.title().replace("_", "")
    package = "orvane.libs.ops." + feature
    os_name = getattr(device, "os", None)
    places = [package]
    if isinstance(os_name, str) and _FEATURE.match(os_name):
        places.insert(0, package + "." + os_name)
    feature_pkg = _import(package)
    # a feature is a package of the library (its modules are not features)
    if feature_pkg is not None and hasattr(feature_pkg, "__path__"):
        for place in places:
            module = _import(place)
            cls = getattr(module, cls_name, None) if module is not None else None
            if isinstance(cls, type):
                return cls
    raise LookupError("No ops feature '%s' for os '%s'" % (feature, os_name))


def get_ops_exclude(feature, device):
    """The keys that comparisons of a learnt `feature` leave out: its ops
    class's `exclude` list. A feature the library lacks is a `LookupError`."""
    return list(getattr(get_ops(feature, device), "exclude", None) or [])
