"""Clean stages that serve every OS."""


class ConnectStage(object):
    """Connect to the device, retrying until it answers."""

    def __init__(self, attempts=3):
        self.attempts = attempts

    def __call__(self, device):
        for _ in range(self.attempts):
            try:
                device.connect()
                return True
            except Exception:  # the device is not up yet
                continue
        return False
