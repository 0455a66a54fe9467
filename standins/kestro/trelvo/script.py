"""The engine's running script object, as subsections receive it as
`testscript`: the `parameters` shared by every section, and the system
profiling settings `pts_golden_config` and `pts_features`."""


class TestScript(object):

    def __init__(self, parameters=None, pts_golden_config=None, pts_features=()):
        self.parameters = dict(parameters or {})
        self.pts_golden_config = pts_golden_config
        self.pts_features = list(pts_features)
