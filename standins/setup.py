"""The platform stand-ins as a pure-Python distribution: every stand-in
package with its data files, library_checkout, and the records of the four
feature libraries (as .egg-info files, found by pkg_resources in
site-packages). Metadata in pyproject.toml."""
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


class build_with_records(build_py):
    """Also writes each feature library's record as NAME-VERSION.egg-info."""

    def run(self):
        super().run()
        for meta in sorted(glob.glob(os.path.join(HERE, "pkgs", "*", "src", "*.dist-info", "METADATA"))):
            stem = os.path.basename(os.path.dirname(meta))[: -len(".dist-info")]
            target = os.path.join(self.build_lib, stem + ".egg-info")
            self.copy_file(meta, target)


packages, package_data = tree()
setup(packages=packages, package_data=package_data, py_modules=["library_checkout"],
      cmdclass={"build_py": build_with_records})
