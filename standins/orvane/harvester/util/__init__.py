"""Stand-in for the outside utilities of orvane.harvester.util (merge_dict)."""
from pkgutil import extend_path

__path__ = extend_path(__path__, __name__)


def merge_dict(a, b, ignore_update=False):
    """Merge `b` into `a` in place and return `a`.

    Nested dictionaries merge key by key; for any other value present in both,
    `b` wins unless `ignore_update` is true, in which case `a` keeps its value.
    """
    for key, value in b.items():
        if key in a and isinstance(a[key], dict) and isinstance(value, dict):
            merge_dict(a[key], value, ignore_update=ignore_update)
        elif key not in a or not ignore_update:
            a[key] = value
    return a
