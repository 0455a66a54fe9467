"""Build and install the orvane package through the project's CMake build
(pip install --no-build-isolation .): metadata in pyproject.toml."""
import os
import shutil
import sys
import sysconfig

HERE = os.path.dirname(os.path.abspath(__file__))


def missing_tools():
    """(what, Debian package) for each build tool this machine lacks."""
    missing = []
    try:
        import skbuild  # noqa: F401
    except ImportError:
        missing.append(("scikit-build", "python3-skbuild"))
    try:
        import wheel  # noqa: F401
    except ImportError:
        missing.append(("wheel", "python3-wheel"))
    if not (os.environ.get("CXX") and shutil.which(os.environ["CXX"].split()[0])) and not shutil.which("c++"):
        missing.append(("a C++ compiler", "g++"))
    if not shutil.which("cmake"):
        missing.append(("cmake", "cmake"))
    if not shutil.which("ninja"):
        missing.append(("ninja", "ninja-build"))
    if not os.path.isfile(os.path.join(sysconfig.get_paths()["include"], "Python.h")):
        missing.append(("Python.h", "python3-dev"))
    cmake_dirs = [d for d in os.environ.get("CMAKE_PREFIX_PATH", "").split(os.pathsep) if d] + ["/usr", "/usr/local"]
    if not any(os.path.isfile(os.path.join(d, sub, "pybind11Config.cmake"))
               for d in cmake_dirs for sub in ("lib/cmake/pybind11", "share/cmake/pybind11")):
        missing.append(("pybind11", "pybind11-dev"))
    return missing


def packages():
    """Every folder of the orvane tree holding Python files or module sources."""
    found = []
    for folder, dirs, files in os.walk(os.path.join(HERE, "orvane")):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__" and d != "templates")
        if any(f.endswith((".py", ".cpp")) for f in files):
            found.append(os.path.relpath(folder, HERE).replace(os.sep, "."))
    return found


missing = missing_tools()
if missing:
    sys.exit("orvane: cannot build: missing " + ", ".join(what for what, _ in missing)
             + "; install the Debian package(s): apt-get install " + " ".join(pkg for _, pkg in missing))

from skbuild import setup  # noqa: E402

# Debian's interpreter for a Debian-built venv; the modules are built for the
# interpreter running this build.
setup(
    packages=packages(),
    cmake_args=["-G", "Ninja", f"-DPython_EXECUTABLE={sys.executable}"],
    cmake_install_dir=".",
)
