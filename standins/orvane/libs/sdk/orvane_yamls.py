"""Paths of the datafiles the SDK library ships."""
import os

_HERE = os.path.dirname(os.path.abspath(__file__))

# features profiled by default and what their comparison leaves out
pts_datafile = os.path.join(_HERE, "pts_datafile.yaml")

TRIGGER_DATAFILE = os.path.join(_HERE, "trigger_datafile.yaml")
VERIFICATION_DATAFILE = os.path.join(_HERE, "verification_datafile.yaml")
# kind -> folder of the trigger and verification datafiles
_DATAFILE_DIRS = {"trigger": "triggers", "verification": "verifications"}


# folders searched before the library's own, each holding "triggers" and
# "verifications" datafile folders (a library checkout's datafiles)
PATH_VARIABLE = "ORVANE_YAMLS_PATH"


def datafile(mode, name):
    """The path of the library's `mode` ("trigger" or "verification")
    datafile `name` (".yaml" added when `name` has no extension): the first
    found in the folders of $ORVANE_YAMLS_PATH, then in the library's own."""
    try:
        folder = _DATAFILE_DIRS[mode]
    except KeyError:
        raise ValueError("Unknown datafile kind %r: expected 'trigger' or 'verification'"
                         % (mode,)) from None
    if not os.path.splitext(name)[1]:
        name += ".yaml"
    extra = [d for d in os.environ.get(PATH_VARIABLE, "").split(os.pathsep) if d]
    for base in extra + [os.path.join(_HERE, "yamls")]:
        path = os.path.join(base, folder, name)
        if os.path.isfile(path):
            return path
    raise FileNotFoundError("No %s datafile %r in the SDK library (%s)" % (mode, name, path))
