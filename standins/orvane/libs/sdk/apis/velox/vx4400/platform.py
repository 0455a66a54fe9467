"""Platform API functions of the Velox VX4400."""


def get_slot_count(device):
    """The number of line-card slots of the VX4400 chassis of `device`."""
    output = device.execute("show chassis slots")
    return sum(1 for line in output.splitlines() if line.strip().startswith("slot"))
