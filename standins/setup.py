"""The platform stand-ins as a pure-Python distribution: every stand-in
package with its data files, library_checkout, and the four feature
libraries' folders as the clone has them (pkgs/<kind>-pkg/: the record under
src/ and the catalogue datafiles beside it) in site-packages under
orvane-platform-libs/, each src/ put on the path by a .pth file, so the
catalogue module finds the records and its datafiles as it does in a clone.
Metadata in pyproject.toml."""
import glob
import os

from setuptools import setup
from setuptools.command.build_py import build_py

HERE = os.path.dirname(os.path.abspath(__file__))
TOPS = ("kestro", "vantor", "tgn", "orvane")


def tree():
    """(packages, package_data) of every folder under the stand-in tops."""
    packages, data = [], {}
    for top in TOPS:
        for folder, dirs, files in os.walk(os.path.join(HERE, top)):
            dirs[:] = sorted(d for d in dirs if d != "__pycache__")
            parts = os.path.relpath(folder, HERE).split(os.sep)
            # a folder named like ".cache" is no package: its files are data of the one above
            cut = next((i for i, p in enumerate(parts) if "." in p), len(parts))
            name, below = ".".join(parts[:cut]), parts[cut:]
            if not below:
                packages.append(name)
            extra = [os.path.join(*below, f) for f in files
                     if below or not f.endswith((".py", ".pyc"))]
            if extra:
                data.setdefault(name, []).extend(extra)
    return packages, data


LIBS = "orvane-platform-libs"  # not a module name: nothing imports from it


def library_files():
    """The records and datafiles under pkgs/, relative to it (no build outputs)."""
    found = []
    for folder, dirs, files in os.walk(os.path.join(HERE, "pkgs")):
        dirs[:] = sorted(d for d in dirs if d not in ("__pycache__", "output", "outputs"))
        found += [os.path.relpath(os.path.join(folder, f), os.path.join(HERE, "pkgs")) for f in sorted(files)]
    return found


class build_with_records(build_py):
    """Also copies the feature libraries' folders and writes the .pth file
    that puts each record folder (src/) on the path."""

    def run(self):
        super().run()
        for rel in library_files():
            target = os.path.join(self.build_lib, LIBS, rel)
            self.mkpath(os.path.dirname(target))
            self.copy_file(os.path.join(HERE, "pkgs", rel), target)
        srcs = sorted(os.path.relpath(d, os.path.join(HERE, "pkgs"))
                      for d in glob.glob(os.path.join(HERE, "pkgs", "*", "src")))
        with open(os.path.join(self.build_lib, LIBS + ".pth"), "w") as f:
            f.write("".join(f"{LIBS}/{d}\n" for d in srcs))


packages, package_data = tree()
setup(packages=packages, package_data=package_data, py_modules=["library_checkout"],
      cmdclass={"build_py": build_with_records})
