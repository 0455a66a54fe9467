"""Paths of the datafiles the SDK library ships."""
import os

_HERE = os.path.dirname(os.path.abspath(__file__))

# features profiled by default and what their comparison leaves out
pts_datafile = os.path.join(_HERE, "pts_datafile.yaml")

TRIGGER_DATAFILE = os.path.join(_HERE, "trigger_datafile.yaml")
VERIFICATION_DATAFILE = os.path.join(_HERE, "verification_datafile.yaml")
# kind -> folder of the trigger and verification datafiles
_DATAFILE_DIRS = {"trigger": "triggers", "verification": "verifications"}


def datafile(mode, name):
    """The path of the library's `mode` ("trigger" or "verification")
    datafile `name` (".yaml" added when `name` has no extension)."""
    try:
        folder = _DATAFILE_DIRS[mode]
    except KeyError:
        raise ValueError("Unknown datafile kind %r: expected 'trigger' or 'verification'"
                         % (mode,)) from None
    if not os.path.splitext(name)[1]:
        name += ".yaml"
    path = os.path.join(_HERE, "yamls", folder, name)
    if not os.path.isfile(path):
        raise FileNotFoundError("No %s datafile %r in the SDK library (%s)" % (mode, name, path))
    return path
