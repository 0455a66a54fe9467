"""Helpers of the ops package."""
import importlib


def get_ops_exclude(feature, device):
    """The comparison exclusions the ops class of `feature` declares.

    Raises LookupError for a show command, or any name that is no ops feature.
    """
    name = str(feature)
    if name.startswith("show") or len(name.split()) != 1:
        raise LookupError("'%s' is a show command, not an ops feature" % name)
    ops = importlib.import_module("orvane.libs.ops")
    try:
        cls = ops.get_ops(name, device)
    except (ImportError, AttributeError) as exc:
        raise LookupError("No ops feature '%s'" % name) from exc
    return list(getattr(cls, "exclude", []))
