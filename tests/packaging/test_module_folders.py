"""A module built from a folder of sources (orvane/a/b/*.cpp) imports as the
extension module placed beside that folder, never as a namespace package made
of the folder itself."""
import importlib
import importlib.machinery
import os
import re

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def folder_modules():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        names = re.findall(r"^orvane_module\(([\w.]+)\)", f.read(), re.M)
    return [n for n in names if os.path.isdir(os.path.join(ROOT, *n.split(".")))]


FOLDER_MODULES = folder_modules()


def test_the_folder_modules_are_found():
    assert {"orvane.decorator", "orvane.verdicts._verdicts", "orvane.utils.profile"} <= set(FOLDER_MODULES)


@pytest.mark.parametrize("name", FOLDER_MODULES)
def test_a_folder_module_imports_as_the_extension(name):
    mod = importlib.import_module(name)
    assert isinstance(mod.__spec__.loader, importlib.machinery.ExtensionFileLoader), mod.__spec__
    assert mod.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    folder = os.path.join(ROOT, *name.split("."))
    assert os.path.dirname(mod.__file__) == os.path.dirname(folder)
    assert not [f for f in os.listdir(folder) if f.startswith("__init__.")], "a package file would shadow the module"
