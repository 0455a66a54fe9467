"""The ops maker: leaves, paths, the make driver, tagged dictionaries."""
import copy
import logging
import os
import subprocess
import sys
import textwrap

import pytest

import orvane.ops.base.maker as mk  # noqa: E402
from kestro.connections.pool import ConnectionPool  # noqa: E402
from orvane.harvester.util.exceptions import InvalidCommandError, SchemaEmptyParserError  # noqa: E402
from childenv import child_env  # noqa: E402
from orvane.ops.base.exceptions import InvalidDest  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


class Ops(object):
    """A bare ops object."""

    def __init__(self, **attrs):
        self.callables = {}
        self.context_manager = {}
        self.__dict__.update(attrs)


def parser_returning(output, calls=None):
    class Parser(object):
        def __init__(self, device=None, context="cli", command=None):
            self.device, self.context, self.command = device, context, command

        def parse(self, **kwargs):
            if calls is not None:
                calls.append((self.command, kwargs, os.getpid()))
            if isinstance(output, Exception):
                raise output
            return copy.deepcopy(output)

    return Parser


def leaf(src="", dest="x", **kw):
    args = dict(parent=Ops(), cmd="c", device=None, src=src, dest=dest, attributes=[], outputs={})
    args.update(kw)
    return mk.Leaf(**args)


# ---------------------------------------------------------------- declaration

def test_add_leaf_expands_further_keywords_in_order():
    m = mk.Maker(Ops())
    m.add_leaf(cmd="c", device=None, src="a", dest="b", vrf="default,mgmt", af=["ipv4", "ipv6"],
               keys=["ignored"])
    assert [l.kwargs for l in m.leafs] == [
        {"vrf": "default", "af": "ipv4"}, {"vrf": "default", "af": "ipv6"},
        {"vrf": "mgmt", "af": "ipv4"}, {"vrf": "mgmt", "af": "ipv6"}]
    assert all(l._keys is m._keys and l.outputs is m.outputs and l.attributes is m.attributes
               for l in m.leafs)
    m.add_leaf(cmd="c", device=None, src="a", dest="b", n=5, flag=True, none=None, empty="")
    assert m.leafs[-1].kwargs == {"n": 5, "flag": True, "none": "", "empty": ""}
    before = len(m.leafs)
    m.add_leaf(cmd="c", device=None, src="a", dest="b", x=[])
    assert len(m.leafs) == before
    with pytest.raises(TypeError):
        m.add_leaf(cmd="c", device=None, src="a", dest="b", x=1.5)
    with pytest.raises(TypeError, match="got multiple values for keyword argument 'parent'"):
        m.add_leaf(cmd="c", device=None, src="a", dest="b", parent=1)
    assert len(m.leafs) == before


def test_product_dict_is_lazy_and_splits_text_verbatim():
    gen = mk._product_dict({"x": 1.5})
    with pytest.raises(TypeError):
        next(gen)
    assert list(mk._product_dict({"a": "a, b,"})) == [{"a": "a"}, {"a": " b"}, {"a": ""}]
    assert list(mk._product_dict({})) == [{}]


@pytest.mark.parametrize("value, message", [
    ("text", "'attributes' needs to be a 'list'. text is of type '<class 'str'>'"),
    (("a",), "'attributes' needs to be a 'list'. ('a',) is of type '<class 'tuple'>'"),
])
def test_maker_checks_attributes(value, message):
    with pytest.raises(AssertionError) as err:
        mk.Maker(Ops(), attributes=value)
    assert str(err.value) == message
    assert mk.Maker(Ops(), attributes=()).attributes == []


def test_leaf_fields_and_str_kwargs():
    l = leaf(vrf="default", address_family="ipv4")
    assert l._str_kwargs == "{'address_family':'ipv4','vrf':'default'}"
    assert leaf()._str_kwargs == "" and leaf(n=5)._str_kwargs == "{'n':'5'}"
    assert leaf(x="")._str_kwargs == "{'x':''}"
    assert l.action(l) is l and l.callables == {} and l._made is False
    with pytest.raises(AssertionError, match="'Leaf' 'src' needs to be a 'str'. 1 is of type"):
        leaf(src=1)


@pytest.mark.parametrize("path, parts", [
    ("info[vrf][(?P<vrf>.*)][neighbor][(?P<neighbor>.*)][state]",
     ["info", "vrf", "(?P<vrf>.*)", "neighbor", "(?P<neighbor>.*)", "state"]),
    ("[vrf][(?P<vrf>.*)][address_family][ipv4 unicast][neighbor]",
     ["vrf", "(?P<vrf>.*)", "address_family", "ipv4 unicast", "neighbor"]),
    (r"info[(?P<intf>[\w\/]+)][mtu]", ["info", r"(?P<intf>[\w\/]+)", "mtu"]),
    ("info[(?P<a>(ab)+)][z]", ["info", "(?P<a>(ab)+)", "z"]),
    ("info[{self.vrf}][neighbor]", ["info", "{self.vrf}", "neighbor"]),
    ("info vrf default", ["info", "vrf", "default"]),
    ("[vrf default red]", ["vrf default red"]),
    ("info[ipv4   unicast]", ["info", "ipv4   unicast"]),
    ("[a b][c d]", ["a b", "c d"]),
    ("[Ethernet1/1 up]", ["Ethernet1/1~up"]),
    ("a b[c]", ["a~b", "c"]),
    ("info[(?P<a>x y)]", ["info", "(?P<a>x", "y)"]),
    ("info[(?P<a>.*)x][b]", ["info", "(?P<a>.*)x", "b"]),
    ("[a~b][a b]", ["a b", "a b"]),
    ("", []),
])
def test_path_syntax(path, parts):
    result = leaf()._str_to_list(path)
    assert type(result).__name__ == "deque" and list(result) == parts


def test_regex_groups_and_normalize():
    l = leaf()
    assert l._get_regex_groups(["info", "(?P<a>x)(?P<b>y)", "(?:red)", "(.*)"]) == {"a"}
    with pytest.raises(ValueError, match=r"^'\(\?P<a>\[' is not a valid regex expression$") as err:
        l._get_regex_groups(["(?P<a>["])
    assert err.value.__cause__ is not None
    g1, g2, g3 = (lambda k: k), (lambda k: k), (lambda k: k)
    ops_callables = {"f": g1}
    l = leaf(src="a b[c]", callables={"f": g2, "h": g3})
    l._normalize(callables=ops_callables)
    assert l._made is True and list(l.src) == ["a~b", "c"]
    assert ops_callables == {"f": g2, "h": g3} and l.callables is ops_callables


# ---------------------------------------------------------------- validation

SRC = "[vrf][(?P<vrf>.*)][neighbor][(?P<neighbor>.*)][state]"
DEST = "info[vrf][(?P<vrf>.*)][neighbor][(?P<neighbor>.*)][state]"


@pytest.mark.parametrize("filters, result, dest", [
    (None, True, None),
    (["info[vrf][(.*)][neighbor]"], "[info][vrf][neighbor]", None),
    (["info[vrf][default][neighbor]"], "[info][vrf][neighbor]",
     ["info", "vrf", "default", "neighbor", "(?P<neighbor>.*)", "state"]),
    (["info[vrf][(def.*)]"], None, None),
    (["info[vrf][default][neighbor][10.0.0.1][state][extra]"], None,
     ["info", "vrf", "default", "neighbor", "10.0.0.1", "state"]),
    (["(.*)"], "", None),
    (["info[x]", "(.*)"], "[info]", None),
    (["info[vrf][default][x]", "info[vrf][(.*)][neighbor]"], "[info][vrf][info][vrf][neighbor]",
     ["info", "vrf", "default", "neighbor", "(?P<neighbor>.*)", "state"]),
])
def test_validate_filters(filters, result, dest):
    l = leaf(src=SRC, dest=DEST, attributes=filters, parent=Ops(vrf="default"))
    l._normalize(callables={})
    original = list(l.dest)
    assert l._validate() == result
    assert list(l.dest) == (dest or original)
    if dest:
        assert list(l.src)[1] == "default"


def test_validate_errors():
    l = leaf(src=SRC, dest=DEST, attributes=["info[(vrf]"])
    l._normalize(callables={})
    with pytest.raises(ValueError, match=r"^'\(vrf' is not a valid regex expression$"):
        l._validate()
    l = leaf(src="[vrf][(?P<v>.*)]", dest="info[vrf][(?P<vrf>.*)]", attributes=["info[vrf][default]"])
    l._normalize(callables={})
    with pytest.raises(ValueError, match=r"does not exists in 'src' deque\(\['vrf', '\(\?P<v>\.\*\)'\]\)"):
        l._validate()
    assert list(l.dest) == ["info", "vrf", "default"]


# ---------------------------------------------------------------- walks and storing

VRFS = {"vrf": {"default": {"rd": "1:1"}, "blue": {"rd": "2:2"}, "mgmt": {}}}


def walk(output, src, dest="x", **kw):
    l = leaf(src=src, dest=dest, **kw)
    l._normalize(callables={})
    l.monitor_groups = l._get_regex_groups(l.src) - l._get_regex_groups(l.dest)
    return l._parse_single_src(output, l.src)


def test_walk_literal_and_substitution():
    assert walk({"info": {"hostname": "R1"}}, "info hostname") == "R1"
    with pytest.raises(NameError, match=r"^Cannot find 'domain' in '\{'hostname': 'R1'\}'$"):
        walk({"info": {"hostname": "R1"}}, "info domain")
    out = {"vrf": {"blue": {"rd": "2:2"}}}
    assert walk(out, "vrf {self.vrf_name} rd", parent=Ops(vrf_name="blue")) == "2:2"
    with pytest.raises(KeyError, match="red is not a valid key for"):
        walk(out, "vrf {self.vrf_name} rd", parent=Ops(vrf_name="red"))
    with pytest.raises(TypeError, match="only possible for 'self' object, not for '{vrf_name}'"):
        walk(out, "vrf {vrf_name} rd")


def test_walk_branches_prefix_match_and_monitoring():
    found = walk(VRFS, "vrf (?P<vrf>.*) rd", dest="info (?P<vrf>.*)")
    assert [(list(b.variables), list(b.key), b.output) for b in found.items] == [
        (["vrf"], ["default"], "1:1"), (["vrf"], ["blue"], "2:2")]
    with pytest.raises(InvalidDest, match="'vrf' only returned one branch of value, but it has 2"):
        walk(VRFS, "vrf (?P<vrf>.*) rd", dest="info rd")
    keys = {"Gi0/0": 1, "GigabitEthernet1": 2, "Loopback0": 3, 10: 4}
    found = walk({"i": keys}, "i (?P<intf>Gi)", dest="x (?P<intf>.*)")
    assert [list(b.key) for b in found.items] == [["Gi0/0"], ["GigabitEthernet1"]]
    assert [list(b.key) for b in walk({"i": keys}, "i (?P<id>1)", dest="x (?P<id>.*)").items] == [[10]]


def test_walk_nested_patterns_and_values():
    out = {"intf": {"Gi1": {"ipv4": {"10.0.0.1/24": {"ip": "10.0.0.1"}, "10.0.1.1/24": {"ip": "10.0.1.1"}}},
                    "Gi2": {"ipv4": {}}, "Lo0": {"ipv6": {}}}}
    found = walk(out, "intf (?P<name>.*) ipv4 (?P<addr>.*) ip", dest="x (?P<name>.*) (?P<addr>.*)")
    assert [(list(b.variables), list(b.key), b.output) for b in found.items] == [
        (["name", "addr"], ["Gi1", "10.0.0.1/24"], "10.0.0.1"),
        (["name", "addr"], ["Gi1", "10.0.1.1/24"], "10.0.1.1")]
    found = walk(out, "intf (?P<name>.*) ipv4 (?P<addr>.*) ip", dest="x (?P<name>.*)")
    assert found.items == []
    found = walk({"info": {"hostname": "R1"}}, "info hostname (?P<host>.*)", dest="x (?P<host>.*)")
    assert [(list(b.key), b.output) for b in found.items] == [(["R1"], "__remove__")]


def test_walk_callable_reference():
    def short(k):
        return "G" + k[len("GigabitEthernet"):] if k.startswith("GigabitEthernet") else None

    out = {"GigabitEthernet1": {"mtu": 1500}, "Loopback0": {"mtu": 1514}}
    found = walk(out, "(?P<intf>{short}) mtu", dest="x (?P<intf>{short})", callables={"short": short})
    assert [(list(b.key), b.output) for b in found.items] == [(["G1"], 1500)]
    with pytest.raises(ValueError, match="^'nope' is not defined in 'callables' dictionary$"):
        walk(out, "(?P<intf>{nope}) mtu", dest="x (?P<intf>{nope})")


def made(output, src, dest, parent=None, **kw):
    parent = parent or Ops()
    l = leaf(src=src, dest=dest, parent=parent, cmd="show x", keys=[], **kw)
    l._normalize(callables={})
    l.output = output
    l.make()
    return parent, l


def test_leaf_make_builds_and_merges():
    p, l = made(VRFS, "[vrf][(?P<vrf>.*)][rd]", "info[(?P<vrf>.*)][rd]")
    assert p.info == {"blue": {"rd": "2:2"}, "default": {"rd": "1:1"}}
    assert list(p.info) == ["blue", "default"] and type(p.info).__name__ == "CmdDict"
    assert p.info["blue"].leaf_dict == {"rd": "show x"} and p.info.leaf_dict == {}
    first = p.info
    made({"Gi1": {"speed": 1000}}, "[(?P<i>.*)][speed]", "info[(?P<i>.*)][speed]", parent=p)
    assert p.info["Gi1"] == {"speed": 1000} and p.info is not first and "Gi1" not in first
    with pytest.raises(ValueError, match="^Cannot set info to the object$") as err:
        made({"blue": {"rd": "9:9"}}, "[(?P<vrf>.*)][rd]", "info[(?P<vrf>.*)][rd]", parent=p)
    assert "rd cannot be merged as it already exists with type <class 'str'>." == str(err.value.__cause__)
    p, _ = made({"info": {"hostname": "R1"}}, "[info][hostname]", "hostname", parent=Ops(hostname="R0"))
    assert p.hostname == "R1"
    with pytest.raises(ValueError, match=r"^'None' cannot be merged as it is not a dictionary but of type "
                                         r"'<class 'NoneType'>'.$"):
        made({"a": {"b": 1}}, "[a]", "info[b]", parent=Ops(info=None))


def test_build_dest_paths_and_actions():
    p, _ = made({"info": {"hostname": "R1"}}, "[info][hostname][(?P<host>.*)]",
                "names[hostname][(?P<host>.*)]")
    assert p.names == {"hostname": "R1"} and p.names.leaf_dict == {"hostname": "show x"}
    p, _ = made(5, "", "top[vrf][{self.vrf}][count]", parent=Ops(vrf="blue"))
    assert p.top == {"vrf": {"blue": {"count": 5}}} and p.top["vrf"]["blue"].leaf_dict == {"count": "show x"}
    out = {"vrf": {"default": {"n": {"10.1.1.1": "Established", "10.1.1.2": "Idle"}},
                   "blue": {"n": {"10.2.2.2": "Active"}}}}
    p, _ = made(out, "[vrf][(?P<vrf>.*)][n][(?P<nb>.*)]", "info[(?P<nb>10.1)][vrf][(?P<vrf>.*)]",
                action=str.upper)
    assert p.info == {"10.1.1.2": {"vrf": {"default": "IDLE"}}, "10.1.1.1": {"vrf": {"default": "ESTABLISHED"}}}
    p, _ = made({"i": {"Lo0": 1}}, "[i][(?P<intf>.*)]", "info[(?P<intf>Gi)][mtu]")
    assert p.info == {} and type(p.info) is dict


def test_marker_branch_is_never_stored_as_marker():
    p, _ = made({"info": {"hostname": "R1"}}, "[info][hostname][(?P<host>.*)]", "host")
    assert p.host == "R1"
    p, _ = made({"info": {"hostname": "R1"}}, "[info][hostname][(?P<host>.*)]", "names[(?P<host>.*)]")
    assert p.names == "R1"
    p, _ = made({"info": {"hostname": "R1"}}, "[info][hostname][(?P<host>.*)]", "names[name]")
    assert p.names == {"name": "R1"}


# ---------------------------------------------------------------- tagged dictionaries

def test_keep_going_list_to_dict_and_deepcopy():
    src = {"a": {"b": 1, "c": {}}, "d": [1, 2]}
    top = mk.keep_going(src, "X")
    assert top.leaf_dict == {"d": "X"} and top["d"] is src["d"]
    assert top["a"].leaf_dict == {"b": "X"} and top["a"]["c"].leaf_dict == {}
    assert type(top["a"]["c"]) is mk.CmdDict and src == {"a": {"b": 1, "c": {}}, "d": [1, 2]}
    d = mk._list_to_dict([["x", "y"], ["x", "z"]], 1, "C")
    assert d == {"x": {"y": 1, "z": 1}} and d["x"].leaf_dict == {"y": "C", "z": "C"} and d.leaf_dict == {}
    assert mk._list_to_dict([["x", "y"], ["x"]], 1, "C").leaf_dict == {"x": "C"}
    with pytest.raises(TypeError):
        mk._list_to_dict([["x"], ["x", "y"]], 1, "C")
    assert mk._list_to_dict([[]], 1, "C") == {}
    c = copy.deepcopy(d)
    assert type(c["x"]) is mk.CmdDict and c["x"].leaf_dict == d["x"].leaf_dict
    assert c["x"].leaf_dict is not d["x"].leaf_dict


def test_merge_dict():
    a = {"x": {"y": 1}}
    b = mk.CmdDict({"x": mk.CmdDict({"z": 2})})
    assert mk._merge_dict(a, b) is a and a == {"x": {"y": 1, "z": 2}}
    with pytest.raises(Exception, match=r"^x cannot be merged as it already exists with type <class 'int'>.$"):
        mk._merge_dict({"x": 1}, mk.CmdDict({"x": "1"}))
    a = mk.CmdDict()
    b = mk.CmdDict({"k": 2})
    b.leaf_dict["k"] = "show version"
    mk._merge_dict(a, b)
    assert a == {"k": 2} and a.leaf_dict == {"k": "show version"}
    with pytest.raises(AttributeError):
        mk._merge_dict({"x": {}}, {"x": {"z": 2}})


# ---------------------------------------------------------------- the make driver

def test_make_runs_each_pair_once_in_order():
    calls = []
    P = parser_returning({"a": 1, "b": 2}, calls)
    Q = parser_returning({"q": 3}, calls)
    o = Ops()
    m = mk.Maker(o)
    m.add_leaf(cmd=P, device="d", src="a", dest="A")
    m.add_leaf(cmd=P, device="d", src="b", dest="B")
    m.add_leaf(cmd=Q, device="d", src="q", dest="C")
    m.add_leaf(cmd=P, device="d", src="a", dest="D", vrf="x")
    m.make(extra=1)
    # by parser class, then in insertion order
    assert len(calls) == 3 and calls[0][1] == {"extra": 1} and calls[1][1] == {"vrf": "x", "extra": 1}
    assert (o.A, o.B, o.C, o.D) == (1, 2, 3, 1)
    assert m.leafs[0].output is m.leafs[1].output
    assert list(m.learned) == [P, Q]
    m.add_leaf(cmd=P, device="d", src="b", dest="E")
    m.make()
    assert len(calls) == 3 and o.E == 2 and len(m.learned) == 0


def test_make_command_selection_and_final_check():
    P = parser_returning({"a": 1})
    Q = parser_returning({"b": 2})
    o = Ops()
    m = mk.Maker(o, commands=[P])
    m.add_leaf(cmd=P, device="d", src="a", dest="A")
    m.add_leaf(cmd=Q, device="d", src="b", dest="B")
    m.make()
    assert o.A == 1 and not hasattr(o, "B") and m.leafs[1]._made is False
    m = mk.Maker(o, commands=[P, Q])
    m.add_leaf(cmd=P, device="d", src="a", dest="A")
    with pytest.raises(ValueError, match=r"^Provided commands '\[<class .*Parser'>\]' is not part of"):
        m.make(final_call=True)


def test_make_markers_and_failures(caplog):
    E = parser_returning(SchemaEmptyParserError({}, "show x"))
    I = parser_returning(InvalidCommandError("bad"))
    o = Ops()
    m = mk.Maker(o)
    m.add_leaf(cmd=E, device="d", src="a", dest="A")
    m.add_leaf(cmd=I, device="d", src="a", dest="B")
    with caplog.at_level(logging.DEBUG, logger="orvane.ops.base.maker"):
        m.make()
    assert [l.output for l in m.leafs] == ["empty", "invalid"]
    assert m.summary_table["Empty"] == [m.leafs[0]] and m.summary_table["Not accepted"] == [m.leafs[1]]
    assert any(r.levelno == logging.INFO and r.getMessage().startswith("Could not learn ") for r in caplog.records)
    # a missing source key is logged and skipped; a bad merge ends the call
    P = parser_returning({"a": {"k": 1}})
    m = mk.Maker(Ops(A=5))
    m.add_leaf(cmd=P, device="d", src="missing", dest="Z")
    m.add_leaf(cmd=P, device="d", src="a", dest="A[k]")
    with pytest.raises(Exception, match=r"^Creation of the leaf with 'src' \['a'\] failed to be created.$") as err:
        m.make()
    assert isinstance(err.value.__cause__, ValueError)


def test_final_call_prints_summary_and_checks_schema(caplog):
    P = parser_returning({"a": {"k": 1}})

    class Interface(Ops):
        schema = {"info": {"k": int}, "absent": {"x": str}}

    o = Interface()
    m = mk.Maker(o)
    m.add_leaf(cmd=P, device="d", src="a", dest="info", vrf="v")
    with caplog.at_level(logging.INFO):
        m.make(final_call=True)
    lines = [r.getMessage() for r in caplog.records if r.name == "orvane.utils.summary"]
    assert any("Commands for learning feature 'Interface'" in l for l in lines)
    assert any(l.startswith("|   cmd: ") and "arguments: {'vrf':'v'}" in l for l in lines)
    assert m.summary_table["Executed Fine"] == []
    o2 = Interface()
    o2.schema = {"info": {"k": str}}
    m = mk.Maker(o2)
    m.add_leaf(cmd=P, device="d", src="a", dest="info")
    with pytest.raises(Exception):
        m.make(final_call=True)
    assert mk.Maker(Ops())._verify_schema() is False


def test_pool_leaves_run_in_forked_children():
    calls = []
    P = parser_returning({"a": 1}, calls)

    class Pid(object):
        def __init__(self, device=None, context="cli", command=None):
            self.device = device

        def parse(self, **kwargs):
            return {"pid": os.getpid(), "conn": self.device, "kw": kwargs}

    pool = ConnectionPool("dev", factory=lambda: "conn", size=1)
    o = Ops()
    m = mk.Maker(o)
    m.add_leaf(cmd=Pid, device=pool, src="", dest="info")
    m.add_leaf(cmd=P, device="d", src="a", dest="plain")
    m.make(vrf="mgmt")
    assert o.info["pid"] != os.getpid() and o.info["conn"] == "conn"
    assert o.info["kw"] == {"vrf": "mgmt"} and m.leafs[0].pcall_kwargs == {"vrf": "mgmt"}
    assert o.plain == 1 and calls[0][2] == os.getpid()


def test_call_parser_context_and_raw_data():
    seen = {}

    class Ctx(object):
        def __init__(self, value):
            self.value = value

    class P(object):
        def __init__(self, **kw):
            seen["init"] = kw

        def parse(self, **kw):
            seen["parse"] = kw
            self.raw_output = [{"command": "x", "kwargs": {}, "output": "y"}]
            return {"a": 1}

    o = Ops(context_manager={P: [Ctx("cli"), Ctx("yang")]})
    m = mk.Maker(o, raw_data=True)
    m.add_leaf(cmd=P, device="dev", src="a", dest="A", vrf="default")
    l = m.leafs[0]
    result = m._call_parser(l, vrf="mgmt")
    assert seen["init"] == {"device": "dev", "context": ["cli", "yang"], "command": ""}
    assert seen["parse"] == {"vrf": "mgmt", "raw_data": True}
    assert result == {"a": 1} and result.raw_output[0]["output"] == "y"


def test_reset_and_dict_to_obj():
    P = parser_returning({"a": 1})
    o = Ops()
    m = mk.Maker(o)
    m.add_leaf(cmd=P, device="d", src="a", dest="A[x]")
    m.add_leaf(cmd=P, device="d", src="a", dest="A[y]")
    m.make()
    assert m._keys == ["A", "A"] and o.A == {"x": 1, "y": 1}
    m._reset()
    assert not hasattr(o, "A")
    m._reset()
    assert m.leafs == [] and m._keys == []

    class Container(dict):
        def __missing__(self, key):
            self[key] = Conf()
            return self[key]

    class Conf(object):
        def __init__(self):
            self.device_attr = Container()
            self.vrf_attr = Container()
            self.af_attr = Container()
            self.devices = []

    top = Conf()
    m = mk.Maker(Ops(device="D"))
    got = m.dict_to_obj(top, {"enabled": True, "vrf_attr": {"red": {"rd": "1:1", "af_attr": {"ipv4": {"max": 10}}}}},
                        ["vrf_attr", "af_attr"])
    assert got is top.device_attr["D"] and got.devices == ["D"] and got.enabled is True
    assert got.vrf_attr["red"].rd == "1:1" and got.vrf_attr["red"].af_attr["ipv4"].max == 10


# ---------------------------------------------------------------- import-time behaviour

def _import_with(prelude):
    code = textwrap.dedent(prelude) + "\nimport orvane.ops.base.maker as m\nprint(m.pcall.__module__)\n"
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=child_env())


@pytest.mark.parametrize("prelude, expect", [
    ("", "kestro.async_"),
    ("""
     import sys, types
     mod = types.ModuleType("kestro.async"); mod.pcall = lambda *a, **k: None
     mod.pcall.__module__ = "kestro.async"; sys.modules["kestro.async"] = mod
     """, "kestro.async"),
])
def test_pcall_is_loaded_by_name_with_fallback(prelude, expect):
    r = _import_with(prelude)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == expect


def test_pcall_load_failure_other_than_import_error_fails_import():
    r = _import_with("""
        import sys, importlib.abc, importlib.machinery
        class Boom(importlib.abc.MetaPathFinder):
            def find_spec(self, name, path, target=None):
                if name == "kestro.async":
                    raise RuntimeError("broken async")
        sys.meta_path.insert(0, Boom())
        """)
    assert r.returncode != 0 and "broken async" in r.stderr


def test_stored_values_are_deep_copies_keeping_shared_objects_shared():
    shared = [1, 2]

    class Custom(object):
        copies = 0

        def __deepcopy__(self, memo):
            Custom.copies += 1
            return Custom()

    custom = Custom()
    out = {"i": {"Gi1": {"a": shared, "b": shared, "c": custom}}}
    p, _ = made(out, "[i][(?P<n>.*)]", "info[(?P<n>.*)]")
    got = p.info["Gi1"]
    assert got["a"] == [1, 2] and got["a"] is not shared and got["a"] is got["b"]
    assert isinstance(got["c"], Custom) and got["c"] is not custom and Custom.copies >= 1


def _shape(d):
    """Keys in order, values and tags, at every level."""
    if isinstance(d, dict):
        return (type(d).__name__, [(k, _shape(v)) for k, v in d.items()],
                list(getattr(d, "leaf_dict", {}).items()))
    return d


@pytest.mark.parametrize("branches, dest", [
    # (key per group, value) for one-group paths, nested dict values included
    ([("Gi1", 1), ("Gi2", 2), ("Gi1", 1), ("Gi3", 3)], "info[(?P<a>{short})][mtu]"),
    ([("Gi1", {"x": 1, "y": {"p": 1}}), ("Gi2", {"y": {"q": 2}}), ("Gi1", {"y": {"r": 3}, "z": [1]})],
     "info[(?P<a>{short})]"),
    ([("a", {"k": {"m": 1}}), ("a", {"k": {"n": 2}}), ("a", {"k": {"m": 1, "o": 3}, "j": 0})],
     "info[(?P<a>{short})]"),
])
def test_branch_merge_matches_the_plain_fold(monkeypatch, branches, dest):
    out = {"i": {}}
    # distinct source keys that map onto the destination keys given
    for n, (key, value) in enumerate(branches):
        out["i"]["%s#%d" % (key, n)] = value
    short = {"short": lambda k: k.split("#")[0]}
    fast, _ = made(out, "[i][(?P<a>{short})]", dest, callables=short)
    plain_merge = mk._merge_dict
    monkeypatch.setattr(mk, "_merge_dict", lambda a, b, path=None: plain_merge(a, b, path))
    folded, _ = made(out, "[i][(?P<a>{short})]", dest, callables=short)
    assert _shape(fast.info) == _shape(folded.info)


def test_branch_merge_clash_reports_the_fold_error():
    out = {"i": {"x#0": {"k": 1}, "x#1": 5}}
    short = {"short": lambda k: k.split("#")[0]}
    with pytest.raises(Exception, match=r"^x cannot be merged as it already exists with type <class 'int'>.$"):
        made(out, "[i][(?P<a>{short})]", "top[(?P<a>{short})]", callables=short)


# ---------------------------------------------------------------- fast and general copy paths

def _forced_merge_dict(monkeypatch):
    plain = mk._merge_dict
    monkeypatch.setattr(mk, "_merge_dict", lambda a, b, path=None: plain(a, b, path))


def _forced_leaf_subclass(monkeypatch):
    class SubLeaf(mk.Leaf):
        pass

    monkeypatch.setattr(mk, "Leaf", SubLeaf)


def _forced_instance_method(monkeypatch):
    original = mk.Maker.make

    def make(self, **kw):
        for l in self.leafs:
            l._build_dest = l._build_dest  # bound method shadowing the class's
        return original(self, **kw)

    monkeypatch.setattr(mk.Maker, "make", make)


def _forced_deque(monkeypatch):
    class Deque(mk.deque):
        def __repr__(self):
            return "deque(%r)" % list(self)

    monkeypatch.setattr(mk, "deque", Deque)


GENERAL = [_forced_merge_dict, _forced_leaf_subclass, _forced_instance_method, _forced_deque]


def _learn(outputs, leaves, presets=None, hold=None, between=None, split=1):
    """Learn `leaves` ((parser, src, dest, extra) tuples) from `outputs` into a
    fresh ops object; returns everything a caller can see afterwards. With
    `hold` or `between` the first `split` leaves are made first; then the parts at the
    `hold` paths are held, `between` may change the ops object and returns
    objects it keeps, and the other leaves are made."""
    parsers = {name: parser_returning(out) for name, out in outputs.items()}
    o = Ops(**copy.deepcopy(presets or {}))
    m = mk.Maker(o)
    for name, src, dest, extra in leaves:
        m.add_leaf(cmd=parsers[name], device="d", src=src, dest=dest, **extra)
    held = {}
    records = []
    handler = logging.Handler()
    handler.emit = lambda r: records.append((r.levelno, r.getMessage()))
    log = logging.getLogger("orvane.ops.base.maker")
    log.addHandler(handler)
    old_level = log.level
    log.setLevel(logging.DEBUG)
    error = None
    try:
        if hold or between:
            first = list(m.leafs)
            m.leafs[:] = first[:split]
            m.make()
            held = {path: _reach(o, path) for path in hold or ()}
            if between:
                held.update(between(o))
            kept = {path: copy.deepcopy(v) for path, v in held.items()}
            m.leafs[:] = first
        m.make()
    except Exception as e:  # compared below, kind, text and cause
        error = (type(e), str(e), type(e.__cause__), str(e.__cause__))
    finally:
        log.removeHandler(handler)
        log.setLevel(old_level)
    names = {cls: name for name, cls in parsers.items()}

    def shape(d):
        if isinstance(d, dict):
            return (type(d).__name__, [(k, shape(v)) for k, v in d.items()],
                    [(k, names.get(c, c) if isinstance(c, type) else c)
                     for k, c in getattr(d, "leaf_dict", {}).items()])
        return d

    attrs = {k: shape(v) for k, v in vars(o).items() if k not in ("callables", "context_manager")}
    seen = (attrs, list(m._keys), error, [r for r in records if not r[1].startswith("{")],
            sorted(str(getattr(l, "monitor_groups", None)) for l in m.leafs))
    if held:
        # whether what was held is unchanged, and still what the ops object holds
        seen += ({p: (_shape(v) == _shape(kept[p]), _reach(o, p) is v) for p, v in held.items()},)
    return seen


def _reach(o, path):
    if not isinstance(path, tuple):
        return None  # held, but not by a path in the ops object
    value = getattr(o, path[0])
    for key in path[1:]:
        value = value[key]
    return value


INTF = {"interface": {"Gi%d" % i: {"mtu": 1500 + i, "speed": 1000, "oper": "up",
                                   "ip": {"10.0.%d.1" % i: {"len": 24}}} for i in range(4)}}
INTF["interface"]["Lo0"] = {"mtu": 1514, "oper": "up"}
BGP = {"vrf": {"default": {"nb": {"10.1.1.1": {"state": "Established", "up": 5},
                                  "10.1.1.2": {"state": "Idle", "up": 0}}},
               "blue": {"nb": {"10.2.2.2": {"state": "Active", "up": 1}}},
               "mgmt": {}}}
SHARED = [1, 2]
VALUES = {"i": {"a": {"x": SHARED, "y": SHARED, "t": (1, "z"), "n": {"deep": {"er": None}}},
                "b": {"x": [3], "n": {"deep": {"est": 1.5}}}, "c": 7, "d": "text"}}


def _short(k):
    return k[:2] if k.startswith("Gi") else None


SCENARIOS = {
    "fields of every interface into two attributes": (
        {"P": INTF},
        [("P", "[interface][(?P<intf>.*)][%s]" % f, "%s[(?P<intf>.*)][%s]" % (a, f), {})
         for f in ("mtu", "speed", "oper") for a in ("info", "counters")], None),
    "nested patterns, reordered and filtered groups": (
        {"B": BGP},
        [("B", "[vrf][(?P<vrf>.*)][nb][(?P<nb>.*)][state]",
          "info[vrf][(?P<vrf>.*)][nb][(?P<nb>.*)][state]", {}),
         ("B", "[vrf][(?P<vrf>.*)][nb][(?P<nb>.*)][up]", "info[vrf][(?P<vrf>def)][nb][(?P<nb>.*)][up]", {}),
         ("B", "[vrf][(?P<vrf>.*)][nb][(?P<nb>.*)][state]", "by_nb[(?P<nb>10.1)][vrf][(?P<vrf>.*)]", {}),
         ("B", "[vrf][(?P<v>.*)][nb]", "raw[(?P<v>.*)]", {})], None),
    "prefix patterns on keys, numbers among them": (
        {"P": {"i": {"Gi1": 1, "GigabitEthernet2": 2, "Lo0": 3, 10: 4, 100: 5, 2: 6}}},
        [("P", "[i][(?P<k>Gi)]", "gi[(?P<k>.*)]", {}), ("P", "[i][(?P<k>1)]", "ones[(?P<k>.*)][v]", {}),
         ("P", "[i][(?P<k>.*)]", "all[(?P<k>\\d)][v]", {})], None),
    "callables choosing and renaming keys": (
        {"P": INTF},
        [("P", "[interface][(?P<intf>{short})][mtu]", "info[(?P<intf>{short})][mtu]",
          {"callables": {"short": _short}}),
         ("P", "[interface][(?P<intf>.*)][speed]", "info[(?P<intf>.*)][speed]", {})], None),
    "marker branches where a pattern meets a value": (
        {"P": {"info": {"hostname": "R1", "names": ["a", "b"], "up": {"x": 1}}}},
        [("P", "[info][hostname][(?P<host>.*)]", "host", {}),
         ("P", "[info][hostname][(?P<host>.*)]", "names[(?P<host>.*)]", {}),
         ("P", "[info][hostname][(?P<host>.*)]", "tree[hostname][(?P<host>.*)]", {}),
         ("P", "[info][hostname][(?P<host>.*)]", "tree[name]", {}),
         ("P", "[info][(?P<k>.*)][(?P<v>.*)]", "pairs[(?P<k>.*)][(?P<v>.*)]", {}),
         ("P", "[info][hostname]", "tree[plain]", {}),
         ("P", "[info][__remove__]", "gone[x]", {})], None),
    "dict and list values, deep copies and merges": (
        {"V": VALUES},
        [("V", "[i][(?P<n>.*)]", "info[(?P<n>.*)]", {}),
         ("V", "[i][(?P<n>[ab])][n]", "info[(?P<n>.*)][n]", {}),
         ("V", "[i][(?P<n>[ab])][n][deep]", "info[(?P<n>.*)][n][deep]", {}),
         ("V", "[i][a]", "whole", {}), ("V", "[i][a][x]", "lst[x]", {}), ("V", "", "everything[all]", {})],
        None),
    "merging into attributes the ops object already holds": (
        {"P": INTF},
        [("P", "[interface][(?P<intf>.*)][mtu]", "plain[(?P<intf>.*)][mtu]", {}),
         ("P", "[interface][(?P<intf>.*)][ip]", "plain[(?P<intf>.*)][ip]", {}),
         ("P", "[interface][Gi1][oper]", "text", {}), ("P", "[interface][Gi1][oper]", "text", {}),
         ("P", "[interface][(?P<intf>.*)][ip]", "empty[(?P<intf>.*)]", {}),
         ("P", "[interface][(?P<intf>.*)][ip]", "empty[(?P<intf>.*)]", {}),
         ("P", "[interface][(?P<intf>.*)][mtu]", "nested[(?P<intf>.*)][mtu]", {}),
         ("P", "[interface][Gi1][mtu]", "number", {})],
        {"plain": {"Gi0": {"mtu": 1500, "old": 1}}, "nested": {"Gi0": {"deep": {}}},
         "text": "down", "number": 1500, "empty": {}}),
    "merging into an attribute that cannot take tags": (
        {"P": INTF},
        [("P", "[interface][(?P<intf>.*)][ip]", "nested[(?P<intf>.*)][ip]", {}),
         ("P", "[interface][(?P<intf>.*)][mtu]", "nested[(?P<intf>.*)][mtu]", {})],
        {"nested": {"Gi0": {"deep": {}}}}),
    "values that clash between branches or with the attribute": (
        {"P": {"i": {"a#1": {"v": 1}, "a#2": {"v": 2}, "b#1": {"v": 3}, "b#2": 5}}},
        [("P", "[i][(?P<k>{cut})][v]", "clash[(?P<k>{cut})][v]", {"callables": {"cut": lambda k: k[0]}}),
         ("P", "[i][(?P<k>.*)][v]", "ok[(?P<k>.*)][v]", {}),
         ("P", "[i][(?P<k>.*)][v]", "top", {})], {"ok": {"a#1": {"v": 9}}}),
    "missing keys, absent levels and failing leaves": (
        {"B": BGP, "P": INTF},
        [("B", "[vrf][(?P<vrf>.*)][rd]", "rd[(?P<vrf>.*)]", {}),
         ("B", "[nothere][(?P<vrf>.*)]", "x[(?P<vrf>.*)]", {}),
         ("P", "[interface][(?P<intf>.*)][speed]", "speed[(?P<intf>.*)]", {}),
         ("P", "[interface][(?P<intf>.*)][ip][(?P<ip>.*)][len]", "ip[(?P<intf>.*)][(?P<ip>.*)]", {}),
         ("P", "[interface][(?P<intf>.*)][oper][(?P<o>.*)]", "oper[(?P<intf>.*)][(?P<o>.*)]", {}),
         ("P", "[interface][(?P<intf>Lo)][mtu]", "lo[(?P<x>.*)]", {})], None),
    "a group the destination leaves out": (
        {"B": BGP},
        [("B", "[vrf][(?P<vrf>.*)][nb][(?P<nb>.*)][up]", "up[(?P<vrf>.*)]", {}),
         ("B", "[vrf][(?P<vrf>blue)][nb][(?P<nb>.*)][up]", "blue_up", {}),
         ("B", "[vrf][(?P<vrf>.*)][nb][(?P<nb>.*)][state]", "states", {})], None),
    "a value that cannot be merged ends the call": (
        {"P": INTF},
        [("P", "[interface][(?P<intf>.*)][mtu]", "info[(?P<intf>.*)][mtu]", {}),
         ("P", "[interface][(?P<intf>.*)][speed]", "info[(?P<intf>.*)][mtu]", {})], None),
    "dict subclasses that look keys up themselves": (
        {"P": {"i": "LOOKUPS"}},
        [("P", "[i][(?P<n>.*)][v]", "info[(?P<n>.*)][v]", {}), ("P", "[i][b][v]", "bv", {}),
         ("P", "[i][c][v]", "cv", {})], None),
    "objects with their own deep copy": (
        {"P": {"i": {"a": {"c": "CUSTOM"}}}},
        [("P", "[i][(?P<n>.*)][c]", "info[(?P<n>.*)][c]", {})], None),
}

# leaves one after the other into the same attribute along the same keys
_RECORDS = {"interface": {"Gi%d" % i: {"mtu": 1500 + i, "speed": 1000, "oper": "up",
                                       "ip": {"10.0.%d.1" % i: {"len": 24}}} for i in range(5)}}
# more records than a block of nodes merged at a time; the marker text in the
# first record, merged last, and a field only some records have
_WIDE = {"r": {"n%d" % i: {"a": i, "b": "t%d" % i, "l": [i], "m": {"k": i}, "rm": "__remove__" if i == 0 else i}
               for i in range(70)},
         "s": {"n%d" % i: {"a": -i} for i in range(70)}}
for _i in range(0, 70, 3):
    _WIDE["r"]["n%d" % _i]["odd"] = _i
_FIELDS = [("P", "[interface][(?P<intf>.*)][%s]" % f, "info[(?P<intf>.*)][%s]" % f, {})
           for f in ("mtu", "oper", "mtu", "speed", "ip", "oper")]
SCENARIOS.update({
    "alike leaves, a rule twice, a field some records lack, dict values": ({"P": INTF}, _FIELDS, None),
    "alike leaves merging into an attribute the ops object holds": (
        {"P": INTF}, _FIELDS, {"info": {"Gi0": {"mtu": 1500, "old": 1}, "Gi9": {"ip": {}}}}),
    "alike leaves where a later one clashes": (
        {"P": INTF},
        [("P", "[interface][(?P<intf>.*)][%s]" % f, "info[(?P<intf>.*)][%s]" % d, {})
         for f, d in (("mtu", "mtu"), ("oper", "oper"), ("speed", "mtu"), ("oper", "x"))], None),
    "alike leaves over nested patterns and filtered keys": (
        {"B": BGP},
        [("B", "[vrf][(?P<vrf>.*)][nb][(?P<nb>.*)][%s]" % f, "info[(?P<vrf>%s)][(?P<nb>.*)][%s]" % (v, f), {})
         for v, f in ((".*", "state"), (".*", "up"), ("de", "up"), ("de", "state"))], None),
    "alike leaves of distinct fields, new nodes and nodes the attribute holds": (
        {"R": _RECORDS},
        [("R", "[interface][(?P<intf>.*)][%s]" % f, "info[(?P<intf>.*)][%s]" % f, {})
         for f in ("mtu", "oper", "speed", "ip", "mtu")]
        + [("R", "[interface][(?P<intf>.*)][%s]" % f, "other[(?P<intf>.*)][%s]" % f, {})
           for f in ("oper", "speed", "mtu")],
        {"other": {"Gi2": {"speed": 1000, "old": 1}}}),
    "alike leaves reading another field of the first one's records, one not plain data": (
        {"P": {"i": {"a": {"v": 1, "c": "CUSTOM"}, "b": {"v": 2, "c": 3}}}},
        [("P", "[i][(?P<n>.*)][%s]" % f, "info[(?P<n>.*)][%s]" % f, {}) for f in ("v", "c", "v")], None),
    "alike leaves reading the marker text, lists and a field some records lack, in place": (
        {"P": _WIDE},
        [("P", "[s][(?P<n>.*)][a]", "info[(?P<n>.*)][s]", {})]
        + [("P", "[r][(?P<n>.*)][%s]" % f, "info[(?P<n>.*)][%s]" % f, {}) for f in ("a", "b", "l", "m")]
        + [("P", "[r][(?P<n>.*)][%s]" % f, "info[(?P<n>.*)][%s]" % f, {}) for f in ("a", "rm", "b")]
        + [("P", "[r][(?P<n>.*)][%s]" % f, "more[(?P<n>.*)][%s]" % f, {}) for f in ("a", "b", "odd")],
        {"more": {"n3": {"a": 3, "kept": 1}}}),
    "alike leaves over records whose keys are texts of their own, in varying order": (
        {"P": {"r": {"n%d" % i: dict(sorted((("f%d" % j).strip(), i * j) for j in range(4))[::1 - 2 * (i % 3 == 0)])
                     for i in range(70)}}},
        [("P", "[r][(?P<n>.*)][f%d]" % j, "info[(?P<n>.*)][f%d]" % j, {}) for j in (0, 1, 2, 3, 1)], None),
    "alike leaves with literal keys, renamed fields and another level": (
        {"P": _WIDE},
        [("P", "[r][(?P<n>.*)][a]", "info[(?P<n>.*)][x][a]", {}),
         ("P", "[r][(?P<n>.*)][b]", "info[(?P<n>.*)][x][b]", {}),
         ("P", "[r][(?P<n>.*)][a]", "two[(?P<n>.*)][first]", {}),
         ("P", "[r][(?P<n>.*)][b]", "two[(?P<n>.*)][second]", {}),
         ("P", "[r][(?P<n>.*)][l]", "two[(?P<n>.*)][first]", {}),
         ("P", "[r][(?P<n>.*)][a]", "three[(?P<n>.*)][a]", {}),
         ("P", "[s][(?P<n>.*)][a]", "three[(?P<n>.*)][z]", {}),
         ("P", "[r][(?P<n>n1.*)][b]", "three[(?P<n>.*)][b]", {})],
        {"three": {"n0": {"a": 0}}}),
    "alike leaves with commands of their own": (
        {"P": INTF, "Q": INTF},
        [("P", "[interface][(?P<intf>.*)][mtu]", "info[(?P<intf>.*)][mtu]", {}),
         ("Q", "[interface][(?P<intf>.*)][oper]", "info[(?P<intf>.*)][oper]", {}),
         ("P", "[interface][(?P<intf>.*)][oper]", "info[(?P<intf>.*)][oper]", {})], None),
})


class Lookups(dict):
    """A level that counts its lookups and lists its items itself."""
    calls = []

    def __getitem__(self, key):
        Lookups.calls.append(("get", key))
        return dict.__getitem__(self, key)

    def items(self):
        Lookups.calls.append(("items",))
        return list(dict.items(self))


class Missing(dict):
    def __missing__(self, key):
        Lookups.calls.append(("missing", key))
        raise KeyError(key)


class Custom(object):
    copies = 0

    def __init__(self, tag="c"):
        self.tag = tag

    def __deepcopy__(self, memo):
        Custom.copies += 1
        return Custom(self.tag)

    def __eq__(self, other):
        return isinstance(other, Custom) and other.tag == self.tag

    def __repr__(self):
        return "Custom(%r)" % self.tag


def _custom(outputs):
    outputs = copy.deepcopy(outputs)
    if "CUSTOM" in str(outputs):
        outputs["P"]["i"]["a"]["c"] = Custom()
    if "LOOKUPS" in str(outputs):
        outputs["P"]["i"] = Lookups({"a": {"v": 1}, "b": Missing({"v": 2}), "c": Missing({"w": 3})})
    return outputs


@pytest.mark.parametrize("force", GENERAL, ids=lambda f: f.__name__.replace("_forced_", ""))
@pytest.mark.parametrize("name", sorted(SCENARIOS))
def test_fast_copy_matches_the_general_path(monkeypatch, name, force):
    outputs, leaves, presets = SCENARIOS[name]
    Custom.copies = 0
    Lookups.calls = []
    fast = _learn(_custom(outputs), leaves, presets)
    fast_calls = (Custom.copies, Lookups.calls)
    with monkeypatch.context() as patch:
        force(patch)
        Custom.copies = 0
        Lookups.calls = []
        general = _learn(_custom(outputs), leaves, presets)
        assert (Custom.copies, Lookups.calls) == fast_calls
    assert fast == general


@pytest.mark.parametrize("hold, fields", [
    ([("info", "Gi1")], ("mtu", "speed")),
    ([("info",)], ("mtu", "speed")),
    ([("info", "Gi1"), ("info", "Gi2")], ("mtu", "speed")),
    # containers merged into a node earlier are looked at again
    ([("info", "Gi1", "ip")], ("mtu", "ip", "speed")),
    ([("info", "Gi1", "ip", "10.0.1.1")], ("mtu", "ip", "speed")),
])
def test_parts_held_by_the_caller_are_never_changed(monkeypatch, hold, fields):
    leaves = [("P", "[interface][(?P<intf>.*)][%s]" % f, "info[(?P<intf>.*)][%s]" % f, {})
              for f in fields]
    split = len(fields) - 1
    fast = _learn({"P": INTF}, leaves, hold=hold, split=split)
    assert all(unchanged and not same for unchanged, same in fast[-1].values())
    with monkeypatch.context() as patch:
        _forced_merge_dict(patch)
        assert _learn({"P": INTF}, leaves, hold=hold, split=split) == fast


def test_unshared_attribute_is_merged_in_place_and_weak_references_prevent_it():
    import weakref

    o = Ops()
    m = mk.Maker(o)
    P = parser_returning(INTF)
    for f in ("mtu", "speed", "oper"):
        m.add_leaf(cmd=P, device="d", src="[interface][(?P<intf>.*)][%s]" % f,
                   dest="info[(?P<intf>.*)][%s]" % f)
    leafs = list(m.leafs)
    m.leafs[:] = leafs[:1]
    m.make()
    first = id(o.info)
    m.leafs[:] = leafs[:2]
    m.make()
    # nothing else held the attribute: the merge could not be seen
    assert id(o.info) == first and list(o.info["Gi0"]) == ["mtu", "speed"]
    ref = weakref.ref(o.info)
    m.leafs[:] = leafs
    m.make()
    # a weak reference could see an in-place merge: a new object replaced it
    assert ref() is None
    assert list(o.info["Gi0"]) == ["mtu", "speed", "oper"]
    assert o.info["Gi0"].leaf_dict == {"mtu": P, "speed": P, "oper": P}


def _add_held_list(o):
    o.info["Gi1"]["extra"] = [1, [2]]
    return {("info", "Gi1", "extra"): o.info["Gi1"]["extra"]}


def _add_dropped_list(o):
    o.info["Gi1"]["extra"] = [1, [2]]
    o.info["Gi1"].leaf_dict["extra"] = "mine"
    return {}


def _replace_node(o):
    node = mk.CmdDict({"mtu": 1, "sub": mk.CmdDict({"k": [3]})})
    o.info["Gi2"] = node
    return {("info", "Gi2", "sub"): node["sub"]}


def _hold_tags(o):
    return {"tags of Gi1": o.info["Gi1"].leaf_dict}


def _retag_with_list(o):
    o.info["Gi1"].leaf_dict["mtu"] = ["not", "a", "command"]
    return {}


def _extra_attribute(o):
    o.info["Gi1"].note = [1]
    return {}


def _plain_node(o):
    o.info["Gi3"] = {"mtu": 1}
    return {}


def _drop_attribute(o):
    del o.info
    return {}


@pytest.mark.parametrize("between", [
    _add_held_list, _add_dropped_list, _replace_node, _hold_tags, _retag_with_list, _extra_attribute,
    _plain_node, _drop_attribute,
], ids=lambda f: f.__name__.strip("_"))
def test_changes_between_leaves_are_seen(monkeypatch, between):
    leaves = [("P", "[interface][(?P<intf>.*)][%s]" % f, "info[(?P<intf>.*)][%s]" % f, {})
              for f in ("mtu", "speed", "oper")]

    def learn():
        return _learn({"P": INTF}, leaves, between=lambda o: between(o) if hasattr(o, "info") else {})

    fast = learn()
    with monkeypatch.context() as patch:
        _forced_merge_dict(patch)
        assert learn() == fast


def _override_method(patch, calls, name):
    original = getattr(mk.Leaf, name)

    def spy(self, *a, **k):
        calls.append(name)
        return original(self, *a, **k)

    patch.setattr(mk.Leaf, name, spy)


def _shadow_on_instance(patch, calls, name):
    original = mk.Maker.make

    def make(self, **kw):
        # the leaves' class stays as it is; each leaf shadows the method itself
        for l in self.leafs:
            if name not in vars(l):
                bound = getattr(l, name)

                def spy(*a, _bound=bound, **k):
                    calls.append(name)
                    return _bound(*a, **k)

                setattr(l, name, spy)
        return original(self, **kw)

    patch.setattr(mk.Maker, "make", make)


def _replace_global(patch, calls, name):
    original = getattr(mk, name)
    if isinstance(original, type):
        class Spy(original):
            def __init__(self, *a, **k):
                calls.append(name)
                original.__init__(self, *a, **k)

        patch.setattr(mk, name, Spy)
    else:
        def spy(*a, **k):
            calls.append(name)
            return original(*a, **k)

        patch.setattr(mk, name, spy)


def _replace_deepcopy(patch, calls, name):
    import types

    def deepcopy(x, memo=None):
        calls.append(name)
        return copy.deepcopy(x, memo)

    patch.setattr(mk, "copy", types.SimpleNamespace(deepcopy=deepcopy))


def _patch_re(patch, calls, name):
    import re

    original = getattr(re, name)

    def spy(*a, **k):
        calls.append(name)
        return original(*a, **k)

    patch.setattr(re, name, spy)


@pytest.mark.parametrize("install, name", [
    (_override_method, "_parse_single_src"), (_override_method, "_parse_multi_src"),
    (_override_method, "_build_dest"), (_override_method, "_get_regex_groups"),
    (_shadow_on_instance, "_parse_single_src"), (_shadow_on_instance, "_parse_multi_src"),
    (_shadow_on_instance, "_build_dest"),
    (_replace_global, "AttributesOptions"), (_replace_global, "AttributeOption"),
    (_replace_global, "CmdDict"), (_replace_global, "_merge_dict"), (_replace_global, "_list_to_dict"),
    (_replace_global, "keep_going"), (_replace_global, "deque"), (_replace_deepcopy, "deepcopy"),
    (_patch_re, "compile"), (_patch_re, "findall"),
])
def test_overrides_take_effect_where_the_copy_would_be_fast(monkeypatch, install, name):
    leaves = [("P", "[interface][(?P<intf>.*)][%s]" % f, "info[(?P<intf>.*)][%s]" % f, {})
              for f in ("mtu", "ip")]
    plain = _learn({"P": INTF}, leaves)
    calls = []
    with monkeypatch.context() as patch:
        install(patch, calls, name)
        seen = _learn({"P": INTF}, leaves)
    assert name in calls
    if name == "CmdDict":
        # the replacement's own class holds the values
        assert "'Spy'" in repr(seen) and repr(seen).replace("'Spy'", "'CmdDict'") == repr(plain)
    else:
        assert seen == plain


# ---------------------------------------------------------------- hostile objects

class Boom(Exception):
    pass


class Refusing:
    """len(), bool(), `in` and iteration all raise Boom."""

    def __len__(self):
        raise Boom("len")

    def __bool__(self):
        raise Boom("bool")

    def __contains__(self, item):
        raise Boom("in")

    def __iter__(self):
        raise Boom("iter")


class LyingDest(list):
    def __len__(self):
        return 64


def _options(items):
    o = mk.AttributesOptions()
    o.items = items
    return o


def _validating_leaf(**attrs):
    l = leaf(src="[a][(?P<x>{f})]", dest="info[a][(?P<x>{f})]", attributes=["[a][b]"])
    l._normalize(callables={})
    l.dest.popleft()
    for k, v in attrs.items():
        setattr(l, k, v)
    return l


@pytest.mark.parametrize("call, error", [
    # len(src) / len(dest) of something without a length
    (lambda: leaf()._parse_single_src({"a": 1}, 5), "object of type 'int' has no len()"),
    (lambda: leaf()._build_dest(iter(["x"]), 1), "object of type 'list_iterator' has no len()"),
    (lambda: _validating_leaf(dest=iter(["a"]))._validate(), "object of type 'list_iterator' has no len()"),
    # a copy of something that is no dict is taken as dict() takes it
    (lambda: list(mk._product_dict(None)), "'NoneType' object is not iterable"),
    # the object's own errors from len(), bool() and `in`
    (lambda: leaf()._build_dest(["x"], _options(Refusing())), Boom),
    (lambda: leaf()._parse_single_src({"a": 1}, Refusing()), Boom),
    (lambda: _validating_leaf(attributes=Refusing())._validate(), Boom),
    (lambda: _validating_leaf(callables=Refusing())._validate(), Boom),
    (lambda: mk.Maker(Ops(schema={}), attributes=Refusing())._verify_schema(), Boom),
    (lambda: mk.Maker(Ops()).dict_to_obj(None, {}, Refusing()), Boom),
    (lambda: mk.Maker(Ops())._call_parser(leaf(), device=Refusing()), Boom),
])
def test_failing_len_bool_and_in_raise_the_objects_error(call, error):
    if isinstance(error, str):
        with pytest.raises(TypeError, match=f"^{error.replace('(', '[(]').replace(')', '[)]')}$"):
            call()
    else:
        with pytest.raises(error):
            call()


def test_build_dest_walks_what_dest_yields():
    assert leaf()._build_dest(LyingDest(["a", "b"]), 1) == {"a": {"b": 1}}
    assert leaf()._build_dest(LyingDest([]), 1) == {}


def _random_case(rnd):
    """Records of random fields and values, and runs of rules copying fields
    of them into one or two attributes (some renamed, filtered, under a
    literal level or from another level), maybe over an attribute held
    already."""
    output = _random_records(rnd)
    leaves = []
    for _ in range(rnd.randint(2, 12)):
        leaves.append(_random_rule(rnd, lambda: rnd.choice(["info"] * 6 + ["other"])
                                   + rnd.choice(["[(?P<n>.*)]"] * 6 + ["[(?P<n>.*)][x]"])))
    presets = rnd.choice([None, None, {"other": {"n0": {"f0": 0, "kept": 1}}}])
    return {"P": output}, leaves, presets


_RANDOM_FIELDS = ["f%d" % i for i in range(6)]


def _random_records(rnd):
    """Records n0, n1, ... under "r" of random fields (each mostly of one
    kind of value, some missing, some of other kinds), and one field of each
    under "s"."""
    fields = _RANDOM_FIELDS
    values = [lambda i: i, lambda i: "t%d" % i, lambda i: None, lambda i: 1.5, lambda i: i % 2 == 0,
              lambda i: "__remove__", lambda i: [i], lambda i: {"k": i}, lambda i: (i, "x"), lambda i: Custom()]
    kinds = {f: rnd.choice(values[:5]) for f in fields}
    records = {}
    for i in range(rnd.choice([1, 5, 64, 65, 130])):
        rec = {}
        for f in rnd.sample(fields, len(fields)) if rnd.random() < 0.2 else fields:
            if rnd.random() < 0.05:
                continue  # a field this record lacks
            rec[f] = rnd.choice(values)(i) if rnd.random() < 0.04 else kinds[f](i)
        if rnd.random() < 0.1:
            # keys of other kinds, few or more than the fields read
            rec.update({j: j for j in range(rnd.choice([1, 70]))})
        records["n%d" % i] = rec
    return {"r": records, "s": {k: {"f0": -n} for n, k in enumerate(records)}}


def _random_rule(rnd, dest):
    """A rule copying a random field of the records (sometimes renamed, from
    "s", or filtered) to the path dest() gives, under the field's name."""
    f = rnd.choice(_RANDOM_FIELDS)
    where, pattern = ("s", ".*") if rnd.random() < 0.05 else ("r", rnd.choice([".*"] * 8 + ["n1"]))
    to = rnd.choice([f] * 4 + [rnd.choice(_RANDOM_FIELDS)])
    return ("P", "[%s][(?P<n>%s)][%s]" % (where, pattern, f), "%s[%s]" % (dest(), to), {})


def _random_attributes_case(rnd):
    """Rules over two to four attributes in a random order (taking turns,
    shuffled or grouped), now and then a rule the fast copy cannot take or
    one stored as a text; attributes held already, some the same object or
    one inside another; a first make of some of the rules."""
    output = _random_records(rnd)
    attrs = rnd.sample(["info", "counters", "state", "other"], rnd.randint(2, 4))
    levels = {a: rnd.choice(["[(?P<n>.*)]"] * 3 + ["[(?P<n>.*)][x]"]) for a in attrs}
    runs = [[_random_rule(rnd, lambda: a + levels[a]) for _ in range(rnd.randint(1, 8))] for a in attrs]
    order = rnd.choice(["turns", "shuffled", "grouped"])
    if order == "grouped":
        leaves = [rule for run in runs for rule in run]
    elif order == "turns":
        leaves = [run[j] for j in range(max(map(len, runs))) for run in runs if j < len(run)]
    else:
        leaves = [rule for run in runs for rule in run]
        rnd.shuffle(leaves)
    for _ in range(rnd.choice([0, 0, 1, 2])):
        odd = rnd.choice([
            ("P", "[r][(?P<n>{cut})][f0]", "%s[(?P<n>{cut})][f0]" % rnd.choice(attrs),
             {"callables": {"cut": lambda k: k[:2]}}),
            ("P", "[r][n0][f1]", "text", {}),
            ("P", "[r][(?P<n>.*)][f1]", "%s[(?P<n>.*)][{self.tag}]" % rnd.choice(attrs), {})])
        leaves.insert(rnd.randint(0, len(leaves)), odd)
    shared = {"n0": {"f0": 0, "kept": 1}}
    presets = rnd.choice([None, None, {attrs[0]: shared}, {attrs[0]: shared, attrs[1]: shared},
                          {attrs[0]: {"n1": shared}, attrs[1]: shared}])
    presets = dict(presets or {}, tag="t")
    return {"P": output}, leaves, presets, rnd.choice([0, 0, 1, len(leaves) // 2])


@pytest.mark.parametrize("seed", range(60))
def test_rules_over_several_attributes_match_the_general_path(monkeypatch, seed):
    import random
    outputs, leaves, presets, split = _random_attributes_case(random.Random(seed))
    between = (lambda o: {}) if split else None
    Custom.copies = 0
    fast = _learn(outputs, leaves, presets, between=between, split=split)
    fast_copies = Custom.copies
    with monkeypatch.context() as patch:
        _forced_merge_dict(patch)
        Custom.copies = 0
        general = _learn(outputs, leaves, presets, between=between, split=split)
        assert Custom.copies == fast_copies
    assert fast == general


@pytest.mark.parametrize("seed", range(60))
def test_alike_leaves_match_the_general_path_on_random_records(monkeypatch, seed):
    import random
    outputs, leaves, presets = _random_case(random.Random(seed))
    Custom.copies = 0
    fast = _learn(outputs, leaves, presets)
    fast_copies = Custom.copies
    with monkeypatch.context() as patch:
        _forced_merge_dict(patch)
        Custom.copies = 0
        general = _learn(outputs, leaves, presets)
        assert Custom.copies == fast_copies
    assert fast == general


@pytest.mark.parametrize("clashing", ["info", "counters", "state"])
def test_rules_taking_turns_leave_every_attribute_as_made_one_by_one_when_one_clashes(monkeypatch, clashing):
    """Attributes stored by a first make are merged in place by the second,
    whose rules take turns between them; a rule that clashes in one of them
    ends the call, and the rules after it leave nothing in any attribute,
    whichever one it is."""
    def rule(field, attr, to=None):
        return ("P", "[interface][(?P<intf>.*)][%s]" % field, "%s[(?P<intf>.*)][%s]" % (attr, to or field), {})

    attrs = ["info", "counters", "state"]
    leaves = ([rule("mtu", a) for a in attrs] + [rule("oper", a) for a in attrs]
              + [rule("oper", clashing, "mtu")] + [rule("mtu", a, "m2") for a in attrs])
    fast = _learn({"P": INTF}, leaves, between=lambda o: {}, split=3)
    with monkeypatch.context() as patch:
        _forced_merge_dict(patch)
        general = _learn({"P": INTF}, leaves, between=lambda o: {}, split=3)
    assert fast == general
    attributes, _, error = fast[:3]
    assert error[1] == "Creation of the leaf with 'src' ['interface', '(?P<intf>.*)', 'oper'] failed to be created."
    fields = {a: [k for k, _ in dict(attributes[a][1])["Gi1"][1]] for a in attrs}
    assert fields == {a: ["mtu", "oper"] for a in attrs}


def test_signal_handlers_run_between_the_leaves_made_together():
    """Leaves of literal paths (whose planning runs no Python code) that
    differ in turn are made one window each: a repeating alarm's handler
    runs between them, while leaves are being stored, not only once make
    returns."""
    import signal
    out = {"i": {"k%d" % n: {"f%d" % j: n * j for j in range(10)} for n in range(300)}}
    P = parser_returning(out)
    o = Ops()
    m = mk.Maker(o)
    for r in range(2000):
        m.add_leaf(cmd=P, device="d", src="[i][k%d][f%d]" % (r % 300, r % 10), dest="info[%s][r%d]" % ("xy"[r % 2], r))
    seen = []
    old = signal.signal(signal.SIGALRM, lambda signum, frame: seen.append(len(m._keys)))
    signal.setitimer(signal.ITIMER_REAL, 0.0005, 0.0005)
    try:
        m.make()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    assert len(m._keys) == 2000 and o.info["x"]["r0"] == 0 and o.info["y"]["r1999"] == 199 * 9
    assert any(0 < n < 2000 for n in seen)


class _ParserObject(object):
    """A parser that is an object, not a class: its tags are copied with the
    attribute that holds them."""

    def __init__(self, output):
        self.output = output

    def __call__(self, device=None, context="cli", command=None):
        return self

    def parse(self, **kwargs):
        return copy.deepcopy(self.output)


@pytest.mark.parametrize("between", [[], ["counters"]], ids=["one attribute", "taking turns"])
def test_tags_of_a_parser_object_are_copied_with_the_attribute(monkeypatch, between):
    """A first rule tagging with a parser object, then rules of a parser
    class along the same keys; a later make merges into the attribute."""
    def learn():
        out = {"i": {"k%d" % n: {"a": n, "b": -n} for n in range(5)}}
        obj, P = _ParserObject(out), parser_returning(out)
        o = Ops()
        m = mk.Maker(o)
        rules = [(obj, "info", "a"), (P, "info", "b")] + [(P, a, "a") for a in between]
        for cmd, attr, f in rules:
            m.add_leaf(cmd=cmd, device="d", src="[i][(?P<k>.*)][%s]" % f, dest="%s[(?P<k>.*)][%s]" % (attr, f))
        m.make()
        m.add_leaf(cmd=P, device="d", src="[i][(?P<k>.*)][a]", dest="info[(?P<k>.*)][c]")
        m.make()
        tags = o.info["k1"].leaf_dict
        return [(k, type(v).__name__, v is obj, v is P) for k, v in tags.items()], dict(o.info["k1"])

    fast = learn()
    assert fast == ([("a", "_ParserObject", False, False), ("b", "type", False, True), ("c", "type", False, True)],
                    {"a": 1, "b": -1, "c": 1})
    with monkeypatch.context() as patch:
        _forced_merge_dict(patch)
        assert learn() == fast


def _fields_maker(out, fields):
    """A parser of `out`, an ops object and a Maker copying each field of the
    records under out["i"] into info."""
    P = parser_returning(out)
    o = Ops()
    m = mk.Maker(o)
    for f in fields:
        m.add_leaf(cmd=P, device="d", src="[i][(?P<k>.*)][%s]" % f, dest="info[(?P<k>.*)][%s]" % f)
    return P, o, m


def _made_watching(o, m, sought):
    """m.make() with the collector on and a collection at every allocation;
    returns, per collection, whether o held info then and whether a young
    CmdDict was `sought`."""
    import gc
    seen = set()

    def watch(phase, info):
        if phase == "start":
            young = gc.get_objects(0) + gc.get_objects(1)
            seen.add(("info" in vars(o), any(type(x) is mk.CmdDict and sought(x) for x in young)))

    threshold, was = gc.get_threshold(), gc.isenabled()
    gc.callbacks.append(watch)
    gc.set_threshold(1)
    gc.enable()  # whatever an earlier test left
    try:
        m.make()
    finally:
        (gc.enable if was else gc.disable)()
        gc.set_threshold(*threshold)
        gc.callbacks.remove(watch)
    return seen


@pytest.mark.skipif(sys.version_info >= (3, 12),
                    reason="from 3.12 a collection waits for the interpreter loop, so none runs inside make()")
def test_alike_leaves_take_their_values_before_any_is_stored(monkeypatch):
    """Leaves copying into one attribute along the same keys are merged
    together and stored after: a collection midway finds a dict value's
    tagged copy made while the attribute is not stored yet. Made one by one,
    the first leaf is stored before the next copies anything."""
    def learn(token):
        # `token` tells this run's copies from any other run's
        out = {"i": {"k%d" % n: {"a": n, "b": {token: n}, "c": {token: -n}} for n in range(40)}}
        P, o, m = _fields_maker(out, "abc")
        seen = _made_watching(o, m, lambda x: token in x)
        node = o.info["k7"]
        made = (dict(node), dict(node.leaf_dict), dict(node["b"].leaf_dict), len(o.info), list(m._keys))
        return seen, made, P

    together, made, P = learn("x")
    assert (False, True) in together
    # a dict value is a tagged copy: its own keys carry the tags
    assert made == ({"a": 7, "b": {"x": 7}, "c": {"x": -7}}, {"a": P}, {"x": P}, 40, ["info"] * 3)
    for n, force in enumerate(GENERAL):
        token = "x%d" % n
        with monkeypatch.context() as patch:
            force(patch)
            one_by_one, general, Q = learn(token)
        assert (False, True) not in one_by_one
        assert general == ({"a": 7, "b": {token: 7}, "c": {token: -7}}, {"a": Q}, {token: Q}, 40,
                           ["info"] * 3)


@pytest.mark.skipif(sys.version_info >= (3, 12),
                    reason="from 3.12 a collection waits for the interpreter loop, so none runs inside make()")
def test_rules_taking_turns_between_attributes_are_merged_before_any_is_stored(monkeypatch):
    """Rules taking turns between two attributes are merged an attribute at a
    time and stored after: a collection finds the second attribute's tagged
    copy of a dict value made while the first attribute is not stored yet.
    Made one by one, the first rule is stored before the second copies."""
    def learn(token):
        out = {"i": {"k%d" % n: {"a": n, "b": {token: n}} for n in range(40)}}
        P = parser_returning(out)
        o = Ops()
        m = mk.Maker(o)
        for attr, f in (("info", "a"), ("counters", "b"), ("info", "b"), ("counters", "a")):
            m.add_leaf(cmd=P, device="d", src="[i][(?P<k>.*)][%s]" % f, dest="%s[(?P<k>.*)][%s]" % (attr, f))
        seen = _made_watching(o, m, lambda x: token in x)
        made = [(dict(getattr(o, a)["k7"]), list(getattr(o, a)["k7"].leaf_dict)) for a in ("info", "counters")]
        return seen, made, list(m._keys)

    together, made, keys = learn("x")
    assert (False, True) in together
    # a dict value is a tagged copy: its own keys carry the tags
    assert made == [({"a": 7, "b": {"x": 7}}, ["a"]), ({"b": {"x": 7}, "a": 7}, ["a"])]
    assert keys == ["info", "counters"] * 2
    with monkeypatch.context() as patch:
        _forced_merge_dict(patch)
        one_by_one, general, general_keys = learn("y")
    assert (False, True) not in one_by_one
    assert (general, general_keys) == ([({"a": 7, "b": {"y": 7}}, ["a"]), ({"b": {"y": 7}, "a": 7}, ["a"])], keys)


@pytest.mark.skipif(sys.version_info >= (3, 12),
                    reason="from 3.12 a collection waits for the interpreter loop, so none runs inside make()")
def test_following_leaves_are_read_while_merging_and_replanned_on_a_bad_value(monkeypatch):
    """A leaf reading another field of the first one's records is checked
    value by value as the nodes are made: a value the walk would refuse (here
    in the first record, merged last) is met after nodes holding both
    leaves' fields exist, and the leaves are then planned in full, which
    stores the first alone and leaves the other to the general path."""
    def learn():
        out = {"i": {"k%d" % n: {"a": n, "b": Custom() if n == 0 else -n} for n in range(100)}}
        _, o, m = _fields_maker(out, "ab")
        seen = _made_watching(o, m, lambda x: "a" in x and "b" in x)
        made = ({k: dict(v) for k, v in o.info.items()}, {k: list(v.leaf_dict) for k, v in o.info.items()},
                list(m._keys))
        return seen, made

    followed, made = learn()
    assert (False, True) in followed
    assert made[0]["k0"] == {"a": 0, "b": Custom()} and made[0]["k99"] == {"a": 99, "b": -99}
    with monkeypatch.context() as patch:
        _forced_merge_dict(patch)
        one_by_one, general = learn()
    assert (False, True) not in one_by_one
    assert general == made
