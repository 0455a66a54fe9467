"""Fixtures' helpers of the revert tests: installed distributions whose
locations sit under folders holding the test Makefile."""
import argparse
import os

import pkg_resources

from cli_support import MAKEFILE
from dists import install

REVERT_LOGGER = "orvane.cli.commands.revert"


class Site:
    """Distributions, each in a folder of its own under `root`.

    `add(name, up=1)`: the distribution's location lies `up` levels below its
    Makefile folder (1: the Makefile is in the location's parent).
    """

    def __init__(self, root):
        self.root = str(root)
        self.entries = []
        self.makefile_dirs = {}

    def add(self, name, up=1, makefile=MAKEFILE, folder=None):
        top = os.path.join(self.root, folder or name)
        location = os.path.join(top, *(["lib", "python3"][:up - 1] + ["site"]))
        install(location, name)
        if makefile is not None:
            os.makedirs(top, exist_ok=True)
            with open(os.path.join(top, "Makefile"), "w") as f:
                f.write(makefile)
        self.entries.append(location)
        self.makefile_dirs[name] = top
        return top

    def working_set(self):
        return pkg_resources.WorkingSet(list(self.entries))


def revert_args(**overrides):
    values = dict(packages=[], skip_version_check=False, external=False, verbose=0, quiet=0)
    values.update(overrides)
    return argparse.Namespace(**values)


def messages(caplog, level=None, logger=REVERT_LOGGER):
    return [r.getMessage() for r in caplog.records
            if r.name == logger and (level is None or r.levelname == level)]
