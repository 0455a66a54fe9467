"""Paths of the datafiles the SDK library ships."""
import os

_HERE = os.path.dirname(os.path.abspath(__file__))

# features profiled by default and what their comparison leaves out
pts_datafile = os.path.join(_HERE, "pts_datafile.yaml")

TRIGGER_DATAFILE = os.path.join(_HERE, "trigger_datafile.yaml")
VERIFICATION_DATAFILE = os.path.join(_HERE, "verification_datafile.yaml")
