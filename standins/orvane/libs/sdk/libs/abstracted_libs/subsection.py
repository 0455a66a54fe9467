"""Subsection helpers of the SDK library."""


def get_default_dir(device):
    """The folder for saved configurations: the device's custom setting
    'config_dir', else None."""
    custom = getattr(device, "custom", None) or {}
    return custom.get("config_dir") or None
