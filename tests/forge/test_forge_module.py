import os
import subprocess
import sys

import pytest

import orvane.forge
from orvane.forge import _forge, core
from forge_fixtures import clean_tables, replay  # noqa: F401  (fixtures)
from orvane.verdicts import Predicate
from childenv import ROOT, child_env

OSES = ["kolu", "quilo", "vexa", "zentra", "dravel", "ombrix", "feskar", "morla", "lunorv", "zabrel", "wistra",
        "linux"]


def test_import_effects():
    assert _forge.supported_oses is core.supported_oses
    assert _forge.supported_oses == OSES
    for name in ("ext_dictio", "_glb_regex", "_glb_show_commands", "_glb_regex_tags"):
        assert getattr(_forge, name) is getattr(core, name)
    assert _forge.core is core
    assert _forge.Predicate is Predicate
    assert _forge.logger.name == "orvane.forge._forge"
    assert issubclass(_forge.oper_check, Predicate)
    assert _forge.oper_fill.__bases__ == (_forge.oper_check,)
    assert _forge.oper_fill_tabular.__bases__ == (core.column_table_result_core_t,)
    assert isinstance(_forge.showCmdCache, _forge.CmdCache)
    assert _forge.Device.__bases__ == (object,) and _forge.CmdCache.__bases__ == (object,)
    for name in ("oper_check", "oper_fill", "oper_fill_tabular", "get_os_type", "showCmdCache", "extend"):
        assert getattr(orvane.forge, name) is getattr(_forge, name)


def test_import_without_tcl_bridge():
    code = (
        "import sys; sys.modules['kestro.tcl'] = None\n"
        "import kestro\n"
        "if hasattr(kestro, 'tcl'): del kestro.tcl\n"
        "from orvane.forge import _forge\n"
        "print(hasattr(_forge, 'tcl'), len(_forge.supported_oses))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=ROOT,
                         env=child_env())
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["False", "12"]


def test_import_loads_tcl_submodule(tmp_path):
    (tmp_path / "kestro").mkdir()
    (tmp_path / "kestro" / "tcl.py").write_text("def eval(cmd):\n    return 'VEXA'\n")
    code = (
        "import sys\n"
        "from orvane.forge import _forge\n"
        "print(_forge.tcl is sys.modules['kestro.tcl'], _forge.tcl.eval('x'))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=ROOT,
                         env=child_env(tmp_path))
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["True", "VEXA"]


def test_extend_passes_through(monkeypatch):
    seen = []
    monkeypatch.setattr(core, "extend", lambda *a: seen.append(a) or "dropped")
    assert _forge.extend() is None
    assert _forge.extend({"kolu": {}}, show_cmds={"kolu": {}}) is None
    assert seen == [(None, None, None), ({"kolu": {}}, {"kolu": {}}, None)]
    marks = []
    monkeypatch.setattr(core, "extend_markup", lambda text: marks.append(text) or 1)
    assert _forge.extend_markup(marked_up_input="OS: kolu") is None
    assert marks == ["OS: kolu"]


def test_extend_registers_tables():
    _forge.extend({"kolu": {"ver": r"Version (\S+)"}}, {"kolu": {"show_ver": "show version"}}, {"kolu": ["ver"]})
    assert core._glb_regex == {"kolu": {"ver": r"Version (\S+)"}}
    assert core._get_show_command("kolu", "show_ver") == "show version"
    assert core._get_show_command("kolu", "show clock") == "show clock"
    assert core._get_show_command("kolu", ("show interface {}", ("Gi0/1",), {})) == "show interface Gi0/1"
    assert not core._get_regex("kolu", "missing")


class MyStr(str):
    pass


@pytest.mark.parametrize("value,expected", [("x", True), (MyStr(""), True), (b"x", False), (3, False)])
def test_isstr(value, expected):
    assert _forge.isstr(value) is expected


class FakeTcl:
    def __init__(self, answer=None, error=None):
        self.answer, self.error, self.commands = answer, error, []

    def eval(self, command):
        self.commands.append(command)
        if self.error:
            raise self.error
        return self.answer


def test_get_os_type_from_os(replay):
    d = replay("r1", {}, os="Kolu")
    assert _forge.get_os_type(d) == "Kolu"
    assert d.connected_calls == [None]


def test_get_os_type_from_tcl(replay, monkeypatch):
    tcl = FakeTcl("KOLU")
    monkeypatch.setattr(_forge, "tcl", tcl, raising=False)
    d = replay("r1", {}, handle="h7")
    assert _forge.get_os_type(device=d) == "kolu"
    assert tcl.commands == ["h7 get_os_type"]
    conn = type("Conn", (), {"handle": "h9"})()
    d2 = replay("r2", {}, vty=conn)
    assert _forge.get_os_type(d2, alias="vty") == "kolu"
    assert tcl.commands[-1] == "h9 get_os_type" and d2.connected_calls == ["vty"]


def test_get_os_type_tcl_failures(replay, monkeypatch):
    d = replay("r1", {}, handle="h7")
    monkeypatch.setattr(_forge, "tcl", FakeTcl(error=RuntimeError("no")), raising=False)
    with pytest.raises(Exception) as ei:
        _forge.get_os_type(d)
    assert str(ei.value) == "'r1' doesn't have 'os'" and type(ei.value) is Exception
    monkeypatch.delattr(_forge, "tcl", raising=False)
    with pytest.raises(Exception, match="^'r1' doesn't have 'os'$"):
        _forge.get_os_type(d)


def test_get_os_type_unknown_and_fallback(replay):
    assert _forge.get_os_type(_forge.Device("device_name")) == "unknown"
    d = replay("r1", {})
    d.is_connected = lambda alias=None: False
    assert _forge.get_os_type(d) == "unknown"

    class OldDevice:
        hostname = "old1"
        os = "vexa"

        def is_connected(self):
            return True

    o = OldDevice()
    assert _forge.get_os_type(o) == "vexa"
    assert o.name == "old1"
    with pytest.raises(AttributeError):
        _forge.get_os_type(replay("r2", {}), alias="nosuch")

    class Nameless:
        def is_connected(self):
            return True

    with pytest.raises(AttributeError):
        _forge.get_os_type(Nameless())


def test_device():
    d = _forge.Device("n", 1, 2, x=3)
    assert d.name == "n"
    assert d.execute("show x", reply=1) is None
    assert d.is_connected("any") is True and d.is_connected(alias=None) is True
    with pytest.raises(TypeError):
        d.is_connected()


class Holder:
    """The fields refresh_cache reads from a forge object."""

    def __init__(self, device, os="kolu", alias=None, init=False):
        self._device, self._device_os, self._device_conn_alias = device, os, alias
        self._refresh_cache_init = init
        self._refresh_cache = not init


def test_refresh_cache(replay):
    _forge.extend(show_cmds={"kolu": {"show_ver": "show version"}})
    d = replay("r1", {"show version": "V1\r\n", "show clock": "12:00"})
    h = Holder(d)
    assert _forge.showCmdCache.refresh_cache(h, "show_ver") is None
    assert d.commands == ["show version"]
    assert core.text_to_parse["r1"] == "V1\r\n" and _forge.CmdCache.cache["r1"] == "V1\r\n"
    assert h._refresh_cache is False
    _forge.CmdCache().refresh_cache(h, ("show {}", ("clock",), {}))
    assert _forge.showCmdCache.cache["r1"] == "12:00"
    assert _forge.CmdCache.cache is _forge.showCmdCache.cache


def test_refresh_cache_through_alias_and_failure(replay):
    conn = replay("conn", {"show a": "A"})
    d = replay("r1", {}, cli=conn)
    h = Holder(d, alias="cli", init=True)
    h._refresh_cache = "x"
    _forge.showCmdCache.refresh_cache(h, "show a")
    assert conn.commands == ["show a"] and h._refresh_cache is True
    h._refresh_cache = "kept"
    with pytest.raises(KeyError):
        _forge.showCmdCache.refresh_cache(h, "show missing")
    assert h._refresh_cache == "kept" and core.text_to_parse["r1"] == "A"
