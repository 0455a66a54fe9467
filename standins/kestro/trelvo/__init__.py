"""Stand-in for the test-script engine."""
from pkgutil import extend_path

__path__ = extend_path(__path__, __name__)

from .sections import CommonCleanup, CommonSetup, Section  # noqa: E402,F401
from .steps import Step, Steps  # noqa: E402,F401
from .subsection import run_subsection  # noqa: E402,F401
from .testcase import Testcase, TestSection, cleanup, setup, test  # noqa: E402,F401
from . import executer  # noqa: E402,F401
