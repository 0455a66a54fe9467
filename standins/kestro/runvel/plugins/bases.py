"""Base class of job-runner plug-ins."""


class BasePlugin:
    """A plug-in of the job runner.

    The runner builds it with the declaration's ``kwargs``, sets ``runtime``
    (the running job's context: ``job.name``, ``job.file``, ``directory``,
    ``args``) and calls ``pre_job`` before the job and ``post_job`` after it.
    """

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self.runtime = None

    @classmethod
    def configure_parser(cls, parser, legacy_cli=False):
        """Add the plug-in's options to the runner's parser."""
        return None

    def pre_job(self):
        pass

    def post_job(self):
        pass
