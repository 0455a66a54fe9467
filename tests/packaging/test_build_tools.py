"""pip install without the build tools stops naming the Debian packages to add."""
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def test_missing_tools_are_named_with_their_debian_packages(tmp_path):
    env = {"PATH": str(tmp_path), "HOME": str(tmp_path)}
    r = subprocess.run([sys.executable, str(ROOT / "setup.py"), "--name"], cwd=ROOT, env=env,
                       capture_output=True, text=True, timeout=60)
    assert r.returncode != 0
    # an interpreter that cannot see Debian's scikit-build gets those named too
    assert "orvane: cannot build: missing " in r.stderr
    assert "a C++ compiler, cmake, ninja; install the Debian package(s): apt-get install " in r.stderr
    assert r.stderr.rstrip().endswith("g++ cmake ninja-build")
