"""Fixtures shared by the forge tests (imported by the test modules)."""
import pytest

from orvane.forge import _forge, core

TABLES = ("text_to_parse", "ext_dictio", "_glb_regex", "_glb_show_commands", "_glb_regex_tags")


@pytest.fixture(autouse=True)
def clean_tables():
    """Empty the engine tables and the output cache around each test (same objects)."""
    saved = {name: dict(getattr(core, name)) for name in TABLES}
    cache = dict(_forge.CmdCache.cache)
    for name in TABLES:
        getattr(core, name).clear()
    _forge.CmdCache.cache.clear()
    yield
    for name in TABLES:
        getattr(core, name).clear()
        getattr(core, name).update(saved[name])
    _forge.CmdCache.cache.clear()
    _forge.CmdCache.cache.update(cache)


class ReplayDevice:
    """A connected device that answers commands from recorded output."""

    def __init__(self, name, outputs, os=None, **attrs):
        self.name = name
        self.outputs = dict(outputs)
        self.commands = []
        self.connected_calls = []
        if os is not None:
            self.os = os
        self.__dict__.update(attrs)

    def is_connected(self, alias=None):
        self.connected_calls.append(alias)
        return True

    def execute(self, command):
        self.commands.append(command)
        return self.outputs[command]

    def __str__(self):
        return self.name


@pytest.fixture
def replay():
    return ReplayDevice
