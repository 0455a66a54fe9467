"""Stand-in for the outside utilities of orvane.harvester.util (merge_dict)."""
from pkgutil import extend_path

__path__ = extend_path(__path__, __name__)
