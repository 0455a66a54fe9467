import json
import os
import subprocess
import sys
import textwrap

import pytest

from childenv import child_env

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.fixture
def child(tmp_path):
    """Run a script in a fresh interpreter (the project, the stand-ins and
    `tmp_path` on its path) and return what it printed as JSON."""

    def run(script, expect_failure=False):
        proc = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], env=child_env(tmp_path),
                              cwd=str(tmp_path), capture_output=True, text=True, timeout=60)
        if expect_failure:
            assert proc.returncode != 0, proc.stdout
            return proc
        assert proc.returncode == 0, proc.stderr
        return json.loads(proc.stdout.strip().splitlines()[-1])

    return run
