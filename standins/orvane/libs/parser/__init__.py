"""Stand-in parser library.

Its modules at the top serve every OS; the token sub-packages hold the
parsers of one OS (`velox/`, `kolu/`) and of one platform of it
(`velox/vx4400/`).
"""
from pkgutil import extend_path

from orvane.abstract import declare_package

__path__ = extend_path(__path__, __name__)

declare_package(__name__, order=["os", "platform"])
