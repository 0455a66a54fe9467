"""Stand-in for the outside base of learnt feature objects."""


class Base(object):
    """A learnt feature object of one device.

    Keyword arguments become attributes; ``device`` is kept as given.
    """

    def __init__(self, device=None, **kwargs):
        self.device = device
        for name, value in kwargs.items():
            setattr(self, name, value)
