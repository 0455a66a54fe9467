"""Velox vx4400: the line cards need time after the no-shut."""
from orvane.libs.sdk.triggers.shutnoshut.velox.bgp import TriggerShutNoShutBgp as _Velox


class TriggerShutNoShutBgp(_Velox):
    """Shut and no-shut BGP on a vx4400, waiting for the line cards."""
