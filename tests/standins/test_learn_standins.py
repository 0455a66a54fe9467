"""Stand-ins the learn subcommands run on: ops lookup, filtered tracebacks,
the shared console-file handler, device connect/log/api, the REST connection."""
import logging
import os
import sys
import types

import pytest

from kestro.trelvo.utils import format_filter_exception
from orvane.ops.utils import get_ops, get_ops_exclude
from vantor.core.errors import ConnectionError
from vantor.logs import VantorFileHandler

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "cli"))
from learn_fixtures import JsonServer, velox_testbed  # noqa: E402,F401


def dev(os_name="velox"):
    return types.SimpleNamespace(name="R1", os=os_name)


def test_get_ops_os_subpackage_first(monkeypatch):
    from orvane.libs.ops.interface import Interface
    assert get_ops("interface", dev()) is Interface
    mod = types.ModuleType("orvane.libs.ops.interface.kolu")

    class KoluInterface(Interface):
        pass

    mod.Interface = KoluInterface
    monkeypatch.setitem(sys.modules, "orvane.libs.ops.interface.kolu", mod)
    assert get_ops("interface", dev("kolu")) is KoluInterface
    assert get_ops("interface", dev(None)) is Interface
    assert get_ops_exclude("platform", dev()) == ["uptime", "maker"]


@pytest.mark.parametrize("feature", ["bgp", "../x", "a.b", "", 3, "base"])
def test_missing_feature_is_a_lookup_error(feature):
    with pytest.raises(LookupError) as err:
        get_ops(feature, dev())
    assert not isinstance(err.value, ImportError)
    with pytest.raises(LookupError):
        get_ops_exclude(feature, dev())


def test_broken_feature_module_still_fails_loudly(monkeypatch, tmp_path):
    pkg = tmp_path / "orvane" / "libs" / "ops" / "broken"
    pkg.mkdir(parents=True)
    (pkg / "__init__.py").write_text("import no_such_module_here\n")
    import orvane.libs.ops as ops
    monkeypatch.setattr(ops, "__path__", list(ops.__path__) + [str(tmp_path / "orvane/libs/ops")])
    with pytest.raises(ModuleNotFoundError, match="no_such_module_here"):
        get_ops("broken", dev())


def _fail():
    raise ValueError("inner")


def test_format_filter_exception_leaves_out_stand_in_frames():
    try:
        try:
            _fail()
        except ValueError as exc:
            raise KeyError("outer") from exc
    except KeyError as exc:
        err = exc
    text = format_filter_exception(exc_type=type(err), exc_value=err, tb=err.__traceback__)
    assert text.count("Traceback (most recent call last):") == 2
    assert "_fail()" in text and 'raise ValueError("inner")' in text
    assert "direct cause" in text and text.endswith("KeyError: 'outer'\n")
    try:
        get_ops("bgp", dev())
    except LookupError as exc:
        err = exc
    text = format_filter_exception(exc_type=type(err), exc_value=err, tb=err.__traceback__)
    assert "ops/utils.py" not in text and __file__ in text
    assert text.endswith("LookupError: No ops feature 'bgp' for os 'velox'\n")


def test_vantor_file_handler_shares_a_file_with_an_appending_handler(tmp_path):
    path = str(tmp_path / "console.txt")
    with open(path, "w") as f:
        f.write("old content\n" * 50)
    plain = logging.FileHandler(path, mode="a")
    vantor = VantorFileHandler(path, "w+")
    vantor.setFormatter(logging.Formatter("V %(message)s"))
    a, b = logging.getLogger("share.a"), logging.getLogger("share.b")
    a.propagate = b.propagate = False
    a.addHandler(plain)
    b.addHandler(vantor)
    try:
        for i in range(50):
            a.warning("plain %d", i)
            b.warning("x" * 5000 + " %d", i)
    finally:
        a.removeHandler(plain)
        b.removeHandler(vantor)
        plain.close()
        vantor.close()
    lines = open(path).read().splitlines()
    assert len(lines) == 100
    for i in range(50):
        assert lines[2 * i] == "plain %d" % i
        assert lines[2 * i + 1] == "V " + "x" * 5000 + " %d" % i
    VantorFileHandler(path, "a").close()
    assert len(open(path).read().splitlines()) == 100


def test_device_connect_log_and_api(velox_testbed, tmp_path):
    from kestro.topology import load
    tb = load(velox_testbed)
    pe1, pe2 = tb.devices["PE1"], tb.devices["PE2"]
    assert pe1.log.propagate is False and pe1.log is not pe2.log
    logfile = str(tmp_path / "conn.txt")
    pe1.connect(log_stdout=False, logfile=logfile, init_config_commands=[], learn_hostname=True,
                learn_os=True)
    assert pe1.learned_hostname == "PE1" and pe1.learned_os == "Velox Network OS"
    assert "Connected to PE1" in open(logfile).read()
    assert pe1.api.get_running_config_dict() == {
        "hostname PE1": {}, "interface ge-0/0/0": {"description uplink \u00e9": {}}}
    with pytest.raises(ConnectionError, match="missing.yaml"):
        pe2.connect(logfile=str(tmp_path / "pe2.txt"))
    assert "Failed to connect to PE2" in open(tmp_path / "pe2.txt").read()


def test_rest_connection(tmp_path):
    from kestro.connections.rest import RestConnection, RestError
    srv = JsonServer({"/": (200, {}), "/a": (200, {"k": [1]}), "/bad": (500, {})})
    try:
        conn = RestConnection(ip="127.0.0.1", port=srv.port, protocol="http")
        with pytest.raises(ConnectionError):
            conn.get("/a")
        conn.connect()
        assert conn.get("/a").json() == {"k": [1]}
        with pytest.raises(RestError, match="HTTP 500"):
            conn.get("/bad")
        for path in ["a", "//evil.example/a", "@evil.example/a", None]:
            with pytest.raises(ValueError):
                conn.get(path)
        assert srv.seen == ["/", "/a", "/bad"]
        conn.disconnect()
        with pytest.raises(ValueError):
            RestConnection(ip="127.0.0.1", verify="no")
    finally:
        srv.close()
    closed = RestConnection(ip="127.0.0.1", port=srv.port, protocol="http", timeout=2)
    with pytest.raises(ConnectionError):
        closed.connect()
