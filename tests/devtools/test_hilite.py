"""The regular-expression recorder. It replaces `re` for a whole process, so
every case runs in a fresh interpreter."""
import pytest

RED, GREEN, BLUE, END = "\x1b[91m", "\x1b[92m", "\x1b[94m", "\x1b[0m"

PRELUDE = """
import json, sys
import orvane.hilite as h
import re
P = re.compile(r"Interface (?P<intf>\\S+) is (?P<status>\\w+)$")
Q = re.compile(r" +Description: (?P<desc>.*)")
def shape(rec):
    return [x if isinstance(x, str) else ["match", x.string] for x in rec.lines]
"""


def test_import_replaces_re_and_reloads_parser_modules(child, tmp_path):
    parsers = tmp_path / "parsers"
    parsers.mkdir()
    (parsers / "bad_parser.py").write_text(
        "import re\nif 'loaded' in globals():\n    raise ValueError('no second run')\nloaded = True\n")
    (parsers / "binds_re.py").write_text("import re\nPAT = re.compile('a+')\n")
    out = child("""
        import importlib, json, sys
        reloaded = []
        real_reload = importlib.reload
        def tracing(mod):
            reloaded.append(mod.__name__)
            return real_reload(mod)
        importlib.reload = tracing
        import orvane.libs.parser as pkg
        pkg.__path__.append("parsers")
        import orvane.libs.parser.show_version
        import orvane.libs.parser.bad_parser
        import orvane.libs.parser.binds_re as early
        import re as real
        import orvane.hilite as h
        import re
        after = sys.modules["orvane.libs.parser.binds_re"]
        print(json.dumps({
            "recorder": type(re).__name__, "same": re is sys.modules["re"],
            "real_bound": h.re is real, "unnamed": [k for k, v in vars(h).items() if v is re],
            "reloaded": sorted(reloaded),
            "binds_recorder": type(after.re).__name__, "pattern": type(after.PAT).__name__,
            "kept_failed": hasattr(sys.modules["orvane.libs.parser.bad_parser"], "loaded"),
            "names": [k for k in vars(h) if not k.startswith("__")],
        }))
    """)
    assert out["recorder"] == "hilite" and out["same"] and out["real_bound"] and out["unnamed"] == []
    assert "orvane.libs.parser" not in out["reloaded"]
    assert {"orvane.libs.parser.show_version", "orvane.libs.parser.bad_parser",
            "orvane.libs.parser.binds_re"} <= set(out["reloaded"])
    assert out["binds_recorder"] == "hilite" and out["pattern"] == "hilite_pattern"
    assert out["kept_failed"]
    assert out["names"] == ["re", "sys", "reload", "defaultdict", "bcolours", "hilite",
                            "hilite_pattern"]


def test_a_failure_outside_the_exception_family_ends_the_import(child, tmp_path):
    (tmp_path / "parsers").mkdir()
    (tmp_path / "parsers" / "stops.py").write_text(
        "if 'loaded' in globals():\n    raise KeyboardInterrupt\nloaded = True\n")
    proc = child("""
        import orvane.libs.parser as pkg
        pkg.__path__.append("parsers")
        import orvane.libs.parser.stops
        import orvane.hilite
    """, expect_failure=True)
    assert "KeyboardInterrupt" in proc.stderr


def test_worked_example_listing_and_share(child):
    out = child(PRELUDE + """
re.reset()
table = []
for p, line in [(P, "Interface eth0 is up"), (P, "  Last input never"),
                (P, "  Description: uplink"), (Q, "  Description: uplink"), (P, ""),
                (P, "Interface eth1 is down"), (P, "end")]:
    m = p.match(line)
    table.append([m is not None, shape(re), re._current_line])
print(json.dumps({"table": table, "listing": re.colour_output(), "share": re.percentage()}))
""")
    m = ["match", "Interface eth0 is up"]
    d = ["match", "  Description: uplink"]
    m6 = ["match", "Interface eth1 is down"]
    assert out["table"] == [
        [True, [m], None],
        [False, [m], "  Last input never"],
        [False, [m, "  Last input never"], "  Description: uplink"],
        [True, [m, "  Last input never", d], None],
        [False, [m, "  Last input never", d], ""],
        [True, [m, "  Last input never", d, "", m6], None],
        [False, [m, "  Last input never", d, "", m6], "end"],
    ]
    assert out["listing"].split("\n") == [
        RED + "Interface " + GREEN + "eth0" + RED + " is " + GREEN + "up",
        RED + "  Last input never" + " " + BLUE + "<<<<" + END,
        RED + "  Description: " + GREEN + "uplink",
        RED + END,
        RED + "Interface " + GREEN + "eth1" + RED + " is " + GREEN + "down",
        END,
    ]
    assert out["share"] == 20 / 81


@pytest.mark.parametrize("calls, record, pending", [
    # one pattern fails, another takes the same line: only the match
    # a line no pattern took is pending, not recorded
    ([("Q", "x"), ("Q", "x")], [], "x"),
    ([("Q", "Interface a is b"), ("P", "Interface a is b")], [["match", "Interface a is b"]], None),
    # three failures on one line, then another line: the line once, as text
    ([("Q", "x"), ("Q", "x"), ("Q", "x"), ("Q", "y")], ["x"], "y"),
    # equal consecutive unmatched lines enter once
    ([("Q", "x"), ("Q", "x"), ("Q", "z")], ["x"], "z"),
    # matched and then failed by another pattern: recorded twice
    ([("P", "Interface a is b"), ("Q", "Interface a is b"), ("Q", "w")],
     [["match", "Interface a is b"], "Interface a is b"], "w"),
    # pending differs from the matched line: pending first, then the match
    ([("Q", "x"), ("P", "Interface a is b")], ["x", ["match", "Interface a is b"]], None),
])
def test_pending_line_rules(child, calls, record, pending):
    out = child(PRELUDE + """
pats = {"P": P, "Q": Q}
re.reset()
for name, line in %r:
    pats[name].match(line)
print(json.dumps([shape(re), re._current_line]))
""" % (calls,))
    assert out == [record, pending]


def test_patterns_are_thin_and_only_match_records(child):
    out = child(PRELUDE + """
re.reset()
facts = {
    "is_pattern": isinstance(P, re.Pattern), "fresh": P.match is not P.match,
    "plain_repr": repr(P).startswith("<orvane.hilite.hilite_pattern object at"),
    "eq_identity": (P == P, P == re.compile(P.pattern)), "hash": hash(P) == object.__hash__(P),
    "search": P.search("x Interface a is b").group("intf"), "groups": P.groups,
    "flags": P.flags == P.compiled.flags, "findall": P.findall("nothing"),
    "module_search": re.search("b+", "abbb").group(), "flag": int(re.IGNORECASE),
    "escape": re.escape("a.b"), "real_match": type(P.match("Interface a is b")).__name__,
    "none": P.match("zz") is None,
}
facts["record"] = shape(re)
try:
    P.match(5)
except TypeError as e:
    facts["bad_call"] = type(e).__name__
facts["after_bad_call"] = shape(re)
try:
    re.compile("(")
except re.error as e:
    facts["bad_pattern"] = type(e) is re.error and type(e).__module__ == "re"
for obj in (P, re):
    try:
        obj.no_such_name
    except AttributeError:
        facts.setdefault("missing", []).append(True)
kept = re.lines
re.reset()
facts["kept"] = len(kept)
facts["after_reset"] = [list(re.lines), re._current_line]
facts["keyword"] = P.match(string="Interface k is w").group("intf")
facts["keyword_record"] = shape(re)
class Sub(h.hilite_pattern):
    pass
s = Sub(re, "a(b)")
facts["sub_match"] = s.match("ab").group(1)
facts["sub_record"] = shape(re)
print(json.dumps(facts))
""")
    assert out["is_pattern"] is False and out["fresh"] and out["plain_repr"]
    assert out["eq_identity"] == [True, False] and out["hash"]
    assert out["search"] == "a" and out["groups"] == 2 and out["flags"] and out["findall"] == []
    assert out["module_search"] == "bbb" and out["flag"] == 2 and out["escape"] == "a\\.b"
    assert out["real_match"] == "Match" and out["none"]
    assert out["record"] == [["match", "Interface a is b"]]
    assert out["bad_call"] == "TypeError" and out["after_bad_call"] == out["record"]
    assert out["bad_pattern"] is True and out["missing"] == [True, True]
    assert out["kept"] == 1 and out["after_reset"] == [[], None]
    assert out["keyword"] == "k" and out["keyword_record"] == [["match", "Interface k is w"]]
    assert out["sub_match"] == "b" and out["sub_record"][-1] == ["match", "ab"]


@pytest.mark.parametrize("pattern, lines, listing, share", [
    # no groups: all red
    ("ab", ["abc"], [RED + "abc", END], 0.0),
    # match of the empty text: the red code alone; unmatched empty line: red then end
    ("x*", [""], [RED, END], 0.0),
    # first character captured: red immediately followed by green
    ("(?P<a>a)b", ["ab"], [RED + GREEN + "a" + RED + "b", END], 0.5),
    # unnamed groups colour but do not count
    ("(a)(b)", ["ab"], [RED + GREEN + "ab", END], 0.0),
    # equal spans once, nested groups as a union, empty and absent groups nothing
    ("(?P<o>(?P<i>a)b)(c?)(d)?", ["abx"], [RED + GREEN + "ab" + RED + "x", END], 3 / 3),
    # a named group made of another named group counts twice
    ("(?P<o>(?P<i>x))", ["x"], [RED + GREEN + "x", END], 2.0),
])
def test_listing_and_share_edges(child, pattern, lines, listing, share):
    out = child(PRELUDE + """
re.reset()
p = re.compile(%r)
for line in %r:
    p.match(line)
print(json.dumps([re.colour_output().split("\\n"), re.percentage()]))
""" % (pattern, lines))
    assert out == [listing, share]


def test_empty_records_and_unmatched_empty_lines(child):
    out = child(PRELUDE + """
re.reset()
empty = [re.colour_output(), re.percentage()]
Q.match(""); Q.match("x")
print(json.dumps([empty, re.colour_output().split("\\n"), re.percentage()]))
""")
    assert out == [[END, 0.0], [RED + END, END], 0.0]


def test_byte_patterns_match_but_are_not_reported(child):
    out = child(PRELUDE + """
re.reset()
b = re.compile(rb"(?P<x>a)")
got = [b.match(b"ab").group().decode(), b.match(b"zz") is None, b.match(b"yy") is None]
errors = []
for report in (re.colour_output, re.percentage):
    try:
        report()
    except TypeError as e:
        errors.append(str(e))
print(json.dumps([got, errors]))
""")
    got, errors = out
    assert got == ["a", True, True]
    assert len(errors) == 2 and all(e.startswith("cannot report the record entry") for e in errors)


def test_colour_codes(child):
    out = child("""
        import json, orvane.hilite as h
        print(json.dumps([(k, v) for k, v in vars(h.bcolours).items() if k.isupper()]))
    """)
    assert out == [["HEADER", "\x1b[95m"], ["BLUE", "\x1b[94m"], ["GREEN", "\x1b[92m"],
                   ["ORANGE", "\x1b[93m"], ["RED", "\x1b[91m"], ["ENDC", "\x1b[0m"],
                   ["BOLD", "\x1b[1m"], ["UNDERLINE", "\x1b[4m"]]
