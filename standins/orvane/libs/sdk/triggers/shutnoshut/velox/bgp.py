"""Velox: the BGP process is shut under its VRF context."""
from orvane.libs.sdk.triggers.shutnoshut.bgp import TriggerShutNoShutBgp as _Generic


class TriggerShutNoShutBgp(_Generic):
    """Shut and no-shut BGP on Velox (the instance is shut under 'vrf default')."""

    __description__ = "Shut and no-shut BGP under the default VRF of a Velox device."
