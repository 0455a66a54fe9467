import logging
import subprocess
import sys

import pytest

from orvane.harvester import Harvester
from orvane.harvester import _harvester as hv
from orvane.harvester.util.conformity import Any, Optional
from orvane.harvester.util.exceptions import (InvalidCommandError, ParseSelectedKeysException,
                                              SchemaEmptyParserError, SchemaMissingKeyError,
                                              SchemaTypeError)
from orvane.harvester.util.keytrail import KeyTrail
from vantor.core.errors import SubCommandFailure
from childenv import ROOT, child_env

LOGGER = "orvane.harvester._harvester"


@pytest.fixture(autouse=True)
def tracing_off(monkeypatch):
    monkeypatch.setattr(Harvester, "key_traceable", False)
    monkeypatch.delenv("ORVANEPARSER_WARN_UNSUPPORTED_KEYS", raising=False)


class FakeDevice(object):
    """A device whose execute answers from a table and counts its calls."""

    def __init__(self, outputs=None, connected=True):
        self.outputs = outputs or {}
        self.connected = connected
        self.calls = []

    def execute(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        cmd = " ".join(str(a) for a in args)
        if cmd not in self.outputs:
            raise SubCommandFailure(cmd)
        return self.outputs[cmd]


class TwoContexts(Harvester):
    cli_command = "show thing"
    schema = {"a": int, "b": int, Optional("c"): int}

    def cli(self, **kw):
        self.seen_cli = kw
        return dict(self.cli_out)

    def xml(self, **kw):
        return dict(self.xml_out)


class TestConstructor:
    @pytest.mark.parametrize("context, expect", [
        ("cli", ["cli"]), ("xml", ["xml"]), (("cli", "xml", "cli"), ["cli", "xml"]), ([], []),
    ])
    def test_contexts(self, context, expect):
        assert Harvester(context=context).context == expect

    def test_defaults(self):
        h = Harvester()
        assert (h.device, h.context, h.parsed_output) == (None, ["cli"], None)
        assert not hasattr(h, "raw_output") and not hasattr(h, "schema_validated")
        assert Harvester("dev").device == "dev"

    def test_unknown_context(self):
        with pytest.raises(AssertionError) as ei:
            Harvester(context=["cli", "netconf"])
        assert str(ei.value) == "unknown context netconf supplied in parser"

        class Narrow(Harvester):
            CONTEXT_LIST = ("cli",)
        with pytest.raises(AssertionError):
            Narrow(context="xml", CONTEXT_LIST=("cli", "xml"))

    def test_unknown_context_passes_with_optimize(self):
        code = ("from orvane.harvester import Harvester;"
                "print(Harvester(context=['cli', 'netconf']).context)")
        out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True,
                             cwd=ROOT, env=child_env())
        assert out.stdout.strip() == "['cli', 'netconf']", out.stderr

    def test_keywords_become_attributes(self):
        p = TwoContexts(schema=None, command="x", parsed_output=5, extra=[1])
        assert p.schema is None and p.command == "x" and p.extra == [1]
        assert p.parsed_output is None and TwoContexts.schema is not None
        assert hasattr(p, "__dict__")

    def test_call_parser(self):
        p = TwoContexts()
        assert p.call_parser("cli").__func__ is TwoContexts.cli
        with pytest.raises(AttributeError) as ei:
            p.call_parser("yang")
        assert str(ei.value) == ("'yang' has not been defined in class 'TwoContexts'.Make sure the "
                                 "parser object has correct context method associate with.")
        assert ei.value.__cause__ is None and ei.value.__suppress_context__
        with pytest.raises(TypeError):
            p.call_parser(5)


class TestParse:
    def make(self, cli_out, xml_out=None, **kw):
        p = TwoContexts(**kw)
        p.cli_out, p.xml_out = cli_out, xml_out or {}
        return p

    def test_no_schema_runs_first_context_only(self):
        p = self.make({"z": 1}, context=["cli", "xml"], schema=None)
        p.xml = None  # would fail if reached
        assert p.parse() == {"z": 1}

    def test_hand_over_and_merge(self, caplog):
        p = self.make({"a": 1}, {"a": 9, "b": 2}, context=["cli", "xml"])
        with caplog.at_level(logging.INFO, logger=LOGGER):
            out = p.parse()
        assert out == {"a": 1, "b": 2} and p.schema_validated is True
        assert p.parsed_output == out
        assert caplog.messages == [
            "Context 'cli' did not satisfy all the schema keys checking now with 'xml'"]

    def test_hand_over_still_missing(self):
        p = self.make({"a": 1}, {"c": 3}, context=["cli", "xml"])
        with pytest.raises(SchemaMissingKeyError) as ei:
            p.parse()
        assert ei.value.parser is p and ei.value.keys == ["b"]
        assert p.parsed_output == {"a": 1, "c": 3}

    def test_one_context_missing_raises_at_once(self, caplog):
        p = self.make({"a": 1})
        with caplog.at_level(logging.INFO, logger=LOGGER), pytest.raises(SchemaMissingKeyError) as ei:
            p.parse()
        assert ei.value.parser is p and caplog.messages == []

    def test_empty_output_not_handed_over(self):
        p = self.make({}, {"a": 1, "b": 2}, context=["cli", "xml"])
        with pytest.raises(SchemaEmptyParserError):
            p.parse()

    def test_other_schema_error_wrapped(self):
        p = self.make({"a": "x", "b": 1})
        with pytest.raises(Exception) as ei:
            p.parse()
        assert type(ei.value) is Exception
        assert str(ei.value) == "Parser TwoContexts schema checking failed"
        assert isinstance(ei.value.__cause__, SchemaTypeError)

    def test_command_failures(self):
        class Fails(Harvester):
            schema = {"a": int, "b": int}

            def cli(self):
                if self.cli_fails:
                    raise SubCommandFailure("cli")
                return {"a": 1}

            def xml(self):
                raise SubCommandFailure("xml")
        with pytest.raises(InvalidCommandError) as ei:
            Fails(cli_fails=True).parse()
        assert ei.value.args == () and isinstance(ei.value.__cause__, SubCommandFailure)
        with pytest.raises(SubCommandFailure):
            Fails(cli_fails=False, context=["cli", "xml"]).parse()

    @pytest.mark.parametrize("env, arg, warns", [
        ("1", None, True), ("true", None, True), ("True", None, True),
        ("TRUE", None, False), ("yes", None, False), ("0", None, False), (None, None, False),
        ("true", False, False), (None, True, True),
    ])
    def test_unsupported_key_mode(self, monkeypatch, caplog, env, arg, warns):
        if env is not None:
            monkeypatch.setenv("ORVANEPARSER_WARN_UNSUPPORTED_KEYS", env)
        p = self.make({"a": 1, "b": 2, "zz": 3})
        if warns:
            with caplog.at_level(logging.WARNING):
                assert p.parse(warn_unsupported_keys=arg) == {"a": 1, "b": 2}
            assert any("Unknown keys {'zz'}" in m for m in caplog.messages)
        else:
            with pytest.raises(hv.SchemaUnsupportedKeyError):
                p.parse(warn_unsupported_keys=arg)

    def test_selected_keys(self):
        one = self.make({"a": 1, "b": 2})
        assert one.parse(selected_keys=[["a"]]) == {"a": 1}
        with pytest.raises(KeyError) as ei:
            one.parse(selected_keys=[["nothing"]])
        assert ei.value.args == (
            "The selected key '['nothing']' is not found in parser output, key selection failed",)
        assert isinstance(ei.value.__context__, ParseSelectedKeysException)
        assert one.schema_not_validated is False
        two = self.make({"a": 1, "b": 2}, context=["cli", "xml"])
        assert two.parse(selected_keys=[["nothing"]]) == {"a": 1, "b": 2}

    def test_keywords_reach_context_and_context_kw_is_ignored(self):
        p = self.make({"a": 1, "b": 2})
        p.parse(context="xml", vrf="red")
        assert p.seen_cli == {"vrf": "red"}

    def test_empty_context_list(self):
        p = self.make({"a": 1}, context=[])
        assert p.parse() is None

    def test_non_dict_output(self):
        class L(Harvester):
            def cli(self):
                return self.out
        with pytest.raises(TypeError) as ei:
            L(out=[1]).parse()
        assert "' is of type '<class 'list'>' while the parser output should be a 'dict'." in str(ei.value)
        assert str(ei.value).startswith("Output of parser '")
        assert "'.'cli'" in str(ei.value)
        empty = []
        assert L(out=empty).parse() is empty

    def test_positional_argument_rejected(self):
        with pytest.raises(TypeError):
            self.make({"a": 1, "b": 2}).parse([["a"]])

    def test_tracing(self, monkeypatch):
        hv.enable_key_usage_trace(None)
        hv.enable_key_usage_trace(None)
        assert Harvester.key_traceable is True
        name = TwoContexts.__module__ + ".TwoContexts"
        KeyTrail.tracer.pop(name, None)
        out = self.make({"a": 1, "b": 2}).parse()
        assert isinstance(out, KeyTrail) and KeyTrail.tracer[name] == set()
        out["a"]
        self.make({"a": 1, "b": 2}).parse()["b"]
        assert KeyTrail.tracer.pop(name) == {("a",), ("b",)}


OUT = {"a": {"b": 1, "bc": 2}, "x": 3}


@pytest.mark.parametrize("keys, expect", [
    ([["a", "b"]], {"a": {"b": 1, "bc": 2}}),
    ([["a", "b$"]], {"a": {"b": 1}}),
    ([[".*", "bc"], ["x"]], {"a": {"bc": 2}, "x": 3}),
    (["x"], {"x": 3}),
    (["ab"], {"a": {"b": 1, "bc": 2}}),
    ([[Any(), "bc"]], {"a": {"bc": 2}}),
])
def test_parse_selected_keys(keys, expect):
    assert Harvester().parse_selected_keys(keys, OUT, extra=1) == expect
    assert Harvester().parse_selected_keys(selected_keys=keys, output=OUT, extra=1) == expect


@pytest.mark.parametrize("keys, unmatched", [([["a"]], ["a"]), ([["x"], ["y"]], ["y"])])
def test_parse_selected_keys_unmatched(keys, unmatched):
    h = Harvester()
    with pytest.raises(ParseSelectedKeysException):
        h.parse_selected_keys(keys, OUT)
    assert h.key_unmatched == unmatched


def test_parse_selected_keys_integer_keys():
    out = {"vlan": {10: "a", "10": "b"}}
    assert Harvester().parse_selected_keys([["vlan", 10]], out) == {"vlan": {10: "a"}}


class Reader(Harvester):
    """Parses the caller's text "k=v ..." in cli; xml adds 'b'."""
    cli_command = "show thing"
    schema = {"a": int, "b": int, Optional("c"): int}

    def cli(self, output=None, **kw):
        self.seen = dict(kw, output=output)
        return {k: int(v) for k, v in (pair.split("=") for pair in output.split())}

    def xml(self, output=None, **kw):
        return {"b": 2}


class TestOutputWithSelectedKeys:
    """`output` (the device text) and `selected_keys` together."""

    @pytest.mark.parametrize("kwargs", [{}, {"vrf": "red"}, {"raw_data": True, "vrf": "red"}])
    def test_selected_part_of_the_given_output(self, kwargs):
        p = Reader(FakeDevice(connected=False))
        assert p.parse(output="a=1 b=2 c=3", selected_keys=[["c"], ["a"]], **kwargs) == {"c": 3, "a": 1}
        assert p.seen == dict({"output": "a=1 b=2 c=3"}, **{k: v for k, v in kwargs.items() if k == "vrf"})
        if "raw_data" in kwargs:
            assert p.raw_output == [{"command": "show thing", "kwargs": {"vrf": "red"}, "output": "a=1 b=2 c=3"}]

    def test_unmatched_selection_with_output_raises_the_key_error(self):
        with pytest.raises(KeyError, match="The selected key '\\['z'\\]' is not found"):
            Reader(FakeDevice(connected=False)).parse(output="a=1 b=2", selected_keys=[["z"]])

    def test_hand_over_with_output_returns_the_merged_output(self):
        p = Reader(FakeDevice(connected=False), context=["cli", "xml"])
        assert p.parse(output="a=1") == {"a": 1, "b": 2}

    def test_override_gets_keys_and_output_by_position_and_the_rest_by_keyword(self):
        class Recording(Reader):
            def parse_selected_keys(self, selected_keys, output, **kwargs):
                self.selection = (selected_keys, output, kwargs)
                return super().parse_selected_keys(selected_keys, output, **kwargs)

        p = Recording(FakeDevice(connected=False))
        assert p.parse(output="a=1 b=2", selected_keys=[["b"]], vrf="red") == {"b": 2}
        assert p.selection == ([["b"]], {"a": 1, "b": 2}, {"vrf": "red"})


class Shower(Harvester):
    cli_command = "show version"

    def cli(self, output=None, **kw):
        if output is None:
            output = self.device.execute(*self.args, **kw)
        return {"text": output}


class TestRawData:
    def test_connected_records_each_call(self):
        dev = FakeDevice({"show version": "V1", "show clock": "12:00"})
        p = Shower(dev, args=("show", "version"))
        assert p.parse(raw_data=True) == {"text": "V1"}
        assert p.raw_output == [{"command": "show version", "kwargs": {}, "output": "V1"}]
        p2 = Shower(dev, args=("show clock",))
        p2.parse(raw_data=True, timeout=30)
        assert p2.raw_output == [{"command": "show clock", "kwargs": {"timeout": 30}, "output": "12:00"}]
        assert list(p2.raw_output[0]) == ["command", "kwargs", "output"]

    def test_two_calls_in_order_and_wrapper_removed(self):
        dev = FakeDevice({"a": 1, "b": 2})

        class Two(Harvester):
            def cli(self):
                return {"x": self.device.execute("a"), "y": self.device.execute("b")}
        p = Two(dev)
        p.parse(raw_data=True)
        assert [r["command"] for r in p.raw_output] == ["a", "b"]
        assert "execute" not in vars(dev)
        dev.execute("a")
        assert len(p.raw_output) == 2
        p.parse(raw_data=True)
        assert len(p.raw_output) == 2  # a new list, no second layer

    def test_own_execute_restored(self):
        dev = FakeDevice({"a": 1})
        mine = dev.execute = lambda *a, **k: "mine"

        class One(Harvester):
            def cli(self):
                return {"x": self.device.execute("a")}
        p = One(dev)
        assert p.parse(raw_data=True) == {"x": "mine"}
        assert dev.execute is mine

    def test_wrapper_removed_when_parse_raises(self):
        dev = FakeDevice({})
        with pytest.raises(InvalidCommandError):
            Shower(dev, args=("nope",)).parse(raw_data=True)
        assert "execute" not in vars(dev)

    def test_failed_execution_records_nothing(self):
        dev = FakeDevice({"ok": "1"})

        class Mixed(Harvester):
            def cli(self):
                try:
                    self.device.execute("bad")
                except SubCommandFailure:
                    pass
                return {"x": self.device.execute("ok")}
        p = Mixed(dev)
        p.parse(raw_data=True)
        assert [r["command"] for r in p.raw_output] == ["ok"]

    def test_non_text_argument_still_records_output(self):
        dev = FakeDevice()
        dev.execute = lambda *a, **k: "OUT"

        class Num(Harvester):
            def cli(self):
                return {"x": self.device.execute("show", 5)}
        p = Num(dev)
        assert p.parse(raw_data=True) == {"x": "OUT"}
        assert p.raw_output == [{"command": "show 5", "kwargs": {}, "output": "OUT"}]

    def test_kwargs_copied_for_the_call(self):
        dev = FakeDevice()

        def execute(*a, **k):
            k["changed"] = True
            return "o"
        dev.execute = execute

        class K(Harvester):
            def cli(self):
                return {"x": self.device.execute("c", t=1)}
        p = K(dev)
        p.parse(raw_data=True)
        assert p.raw_output[0]["kwargs"] == {"t": 1}

    def test_not_connected(self):
        dev = FakeDevice(connected=False)
        p = Shower(dev)
        assert p.parse(raw_data=True, output="TEXT", vrf="red") == {"text": "TEXT"}
        assert p.raw_output == [{"command": "show version", "kwargs": {"vrf": "red"}, "output": "TEXT"}]
        p2 = Shower(dev, args=())
        with pytest.raises(InvalidCommandError):
            p2.parse(raw_data=True)  # no output given: cli runs the device
        assert p2.raw_output == [{"command": "show version", "kwargs": {}, "output": None}]

    def test_without_raw_data_list_kept(self):
        dev = FakeDevice({"show version": "V"})
        p = Shower(dev, args=("show version",))
        p.parse(raw_data=True)
        kept = p.raw_output
        p.parse()
        assert p.raw_output is kept and len(kept) == 1

    def test_no_device(self):
        with pytest.raises(AttributeError):
            Shower().parse(raw_data=True, output="x")


class TestHooks:
    def test_log(self, caplog, monkeypatch):
        monkeypatch.setattr(KeyTrail, "tracer", KeyTrail.tracer)  # restored after
        saved = dict(KeyTrail.tracer)
        KeyTrail.tracer.clear()
        try:
            with caplog.at_level(logging.INFO, logger=LOGGER):
                hv.log_key_usage_trace(None)
            assert caplog.messages == [hv.banner("Harvester Key Usage"), "{}"]
        finally:
            KeyTrail.tracer.update(saved)
        with pytest.raises(TypeError):
            hv.log_key_usage_trace()
        with pytest.raises(TypeError):
            hv.enable_key_usage_trace(1, 2)

    def test_tracer_property(self):
        assert Harvester.tracer is KeyTrail.tracer
        assert TwoContexts().tracer is KeyTrail.tracer
        with pytest.raises(AttributeError):
            TwoContexts().tracer = {}


class FakeTcl(object):
    def __init__(self, auto_path=""):
        self.auto_path = auto_path
        self.evals = []

    def eval(self, text):
        self.evals.append(text)
        return self.auto_path if text == "set auto_path" else ""


@pytest.fixture
def tcl(monkeypatch):
    bridge = FakeTcl("/usr/lib/tcl8.6 {/opt/with space}")
    monkeypatch.setattr(hv, "tcl", bridge, raising=False)
    monkeypatch.delenv("DORVEX_SHARED", raising=False)
    monkeypatch.delenv("KELMAT", raising=False)
    if hasattr(hv.tclparser, "ran"):
        del hv.tclparser.ran
    yield bridge
    if hasattr(hv.tclparser, "ran"):
        del hv.tclparser.ran


class TestTcl:
    def test_first_decoration_only(self, tcl, monkeypatch):
        monkeypatch.setenv("DORVEX_SHARED", "/lib/dorvex")

        class A(object):
            pass

        class B(object):
            pass
        assert hv.tclparser("package require A")(A) is A
        assert tcl.evals == ["set auto_path", "lappend ::auto_path /lib/dorvex", "package require A"]
        assert hv.tclparser.ran is True
        assert hv.tclparser("package require B")(B) is B
        assert len(tcl.evals) == 3

    @pytest.mark.parametrize("directory, evals", [
        ("/usr/lib/tcl8.6", ["set auto_path"]),
        ("/opt/with space", ["set auto_path"]),
        ("/usr/lib", ["set auto_path", "lappend ::auto_path /usr/lib", "pkg"]),
        ("/d [x] $y", ["set auto_path", "lappend ::auto_path /d\\ \\[x\\]\\ \\$y", "pkg"]),
    ])
    def test_presence_by_element(self, tcl, monkeypatch, directory, evals):
        monkeypatch.setenv("DORVEX_SHARED", directory)
        hv.tclparser("pkg")(int)
        assert tcl.evals == evals

    def test_environment_errors(self, tcl, monkeypatch, tmp_path):
        with pytest.raises(KeyError) as ei:
            hv.tclparser("pkg")(int)
        assert ei.value.args == ("'KELMAT' and 'DORVEX_SHARED'" + " " * 31 + "are not defined under user environ",)
        assert hv.tclparser("pkg")(str) is str and tcl.evals == []
        del hv.tclparser.ran
        monkeypatch.setenv("KELMAT", str(tmp_path))
        with pytest.raises(ValueError) as ei:
            hv.tclparser("pkg")(int)
        assert str(ei.value) == str(tmp_path / "dorvex-shared") + " is not an accessible path"
        del hv.tclparser.ran
        (tmp_path / "dorvex-shared").mkdir()
        hv.tclparser("pkg")(int)
        assert tcl.evals[1] == "lappend ::auto_path " + str(tmp_path / "dorvex-shared")

    def test_missing_bridge(self, tcl, monkeypatch):
        monkeypatch.delattr(hv, "tcl")
        monkeypatch.setenv("DORVEX_SHARED", "/x")
        with pytest.raises(NameError):
            hv.tclparser("pkg")(int)
