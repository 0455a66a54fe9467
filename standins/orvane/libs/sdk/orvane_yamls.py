"""Paths of the datafiles the SDK library ships."""
import os

_HERE = os.path.dirname(os.path.abspath(__file__))
