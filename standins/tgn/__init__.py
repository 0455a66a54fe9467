"""Stand-in for a traffic generator: a simulated generator whose streams come
from a YAML file, the configuration device that drives it (`TgnDevice`) and
the connection that the traffic-key subsections use (`TgnConnection`)."""
from .generator import Generator, load_state  # noqa: F401
from .device import TgnConnection, TgnDevice, TABLE_FIELDS  # noqa: F401
