"""Stand-in for the job runner.

``runtime`` is the one process-wide record of the running job: the runner
sets its ``job``, ``directory`` and ``args`` while a job runs.
"""
from pkgutil import extend_path

__path__ = extend_path(__path__, __name__)


class _ProcessRuntime:
    def __init__(self):
        self.job = None
        self.directory = None
        self.args = None


runtime = _ProcessRuntime()
