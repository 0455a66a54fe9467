"""Summary boxes: rulers, wrapping, line format, levels and padding."""
import logging
import random
import textwrap
import types

import pytest
import yaml

from orvane.utils import summary as summary_mod
from orvane.utils.summary import Msg, Summary, TriggerSummary


def texts(box):
    return [m.msg for m in box.summary_msgs]


def levels(box):
    return [m.level for m in box.summary_msgs]


def body(box):
    """The lines after the title block."""
    return texts(box)[3:]


def boxline(text, width):
    return "| " + text + " " * (width - len(text) - 3) + "|"


def content(box):
    """Body lines as their texts; rulers as "=", "-", "*" or "+"."""
    rulers = {box.title_line: "+", box.subtitle_line: "=", box.sep_line: "-", box.star_line: "*"}
    return [rulers.get(t) or t[2:-1].rstrip() for t in body(box)]


def logged(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "orvane.utils.summary"]


def test_msg_stores_both_unchecked():
    m = Msg("text")
    assert (m.msg, m.level) == ("text", "info")
    m = Msg(3, level=None)
    assert (m.msg, m.level) == (3, None)


def test_new_box_holds_the_title_block():
    box = Summary("Result", 20)
    assert texts(box) == ["+" + "=" * 18 + "+", "| Result" + " " * 11 + "|", "+" + "=" * 18 + "+"]
    assert levels(box) == ["info"] * 3
    assert all(type(m) is Msg for m in box.summary_msgs)
    assert list(vars(box)) == ["lenght", "title", "width", "summary_msgs", "title_line",
                               "subtitle_line", "sep_line", "star_line"]
    assert (box.lenght, box.title, box.width) == (4, "Result", 20)
    assert box.subtitle_line == "|" + "=" * 18 + "|"
    assert box.sep_line == "|" + "-" * 18 + "|"
    assert box.star_line == "|" + "*" * 18 + "|"
    box = Summary(title=["one", "two"], width=12)
    assert texts(box) == [box.title_line, "| one      |", "| two      |", box.title_line]


def test_rulers_append_info_lines_and_stay_fixed():
    box = Summary("T", 10)
    box.add_subtitle_line()
    box.add_sep_line()
    box.add_star_line()
    box.add_title_line()
    assert body(box) == ["|========|", "|--------|", "|********|", "+========+"]
    box.width = 14
    box.add_sep_line()
    box.add_message("abc")
    assert body(box)[-2:] == ["|--------|", "| abc        |"]


@pytest.mark.parametrize("text, lines", [
    ("x" * 16, ["| " + "x" * 16 + " |"]),
    ("x" * 17, ["| " + "x" * 16 + " |", "| x" + " " * 16 + "|"]),
    ("a" * 8 + " " + "b" * 8, ["| " + "a" * 8 + " " * 9 + "|", "| " + "b" * 8 + " " * 9 + "|"]),
    ("w" * 33, ["| " + "w" * 16 + " |"] * 2 + ["| w" + " " * 16 + "|"]),
    ("", []),
    ("   ", []),
    ("a\nb", ["| a b" + " " * 14 + "|"]),
    ("a  b", ["| a  b" + " " * 13 + "|"]),
    ("    indented words go on", ["|     indented     |", "| words go on      |"]),
    ("well-known-hyphen-words", ["| well-known-      |", "| hyphen-words     |"]),
    ("a\tb", ["| a       b        |"]),
])
def test_wrapping_and_line_format(text, lines):
    box = Summary("T", 20)
    box.add_message(text)
    assert body(box) == lines


def test_lists_are_wrapped_element_by_element():
    box = Summary("T", 20)
    box.add_message(["a", "", "b"])
    assert body(box) == ["| a" + " " * 16 + "|", "| b" + " " * 16 + "|"]

    class Lines(list):
        pass

    box.add_message(Lines(["c"]))
    assert body(box)[-1] == "| c" + " " * 16 + "|"


def test_every_line_matches_textwrap_at_any_width():
    rnd = random.Random(7)
    words = ["a", "bb", "ccc", "long-hyphenated-word", "x" * 40, " ", "\t", "\n", "é", "日本"]
    for _ in range(300):
        width = rnd.randint(5, 60)
        text = "".join(rnd.choice(words) + rnd.choice(["", " ", "  "]) for _ in range(rnd.randint(0, 12)))
        box = Summary("T", width)
        box.add_message(text, level="error")
        expected = ["| {msg} {l:>{width}}".format(msg=line, l="|", width=width - len(line) - 3)
                    for line in textwrap.wrap(text, width - 4)]
        assert body(box) == expected
        assert all(len(line) == width for line in texts(box))


def test_wrapper_is_read_from_the_module(monkeypatch):
    calls = []

    class Wrapper(object):
        @staticmethod
        def wrap(text, width):
            calls.append((text, width))
            return [text.upper()]

    box = Summary("T", 12)
    monkeypatch.setattr(summary_mod, "textwrap", Wrapper)
    box.add_message("abc")
    assert calls == [("abc", 8)] and body(box) == ["| ABC      |"]


def test_indent_has_no_effect():
    a, b = Summary("T", 20), Summary("T", 20)
    a.add_message("some words that wrap around", True)
    b.add_message("some words that wrap around", indent=False)
    assert texts(a) == texts(b)


def test_lenght_grows_even_without_lines():
    box = Summary("T", 20)
    box.add_message("", level="error")
    box.add_message([""], level="error")
    assert body(box) == [] and box.lenght == 5
    box.add_message("x", level="info")
    assert box.lenght == 5


def test_print_pads_stored_lines_and_logs_each_at_its_level(caplog):
    caplog.set_level(logging.DEBUG, logger="orvane.utils.summary")
    box = Summary("Result", 20)
    box.add_message("careful", level="warning")
    box.add_message("bad", level="error")
    before = texts(box)
    box.print()
    assert logged(caplog) == [
        ("INFO", "   " + before[0]), ("INFO", "   " + before[1]), ("INFO", "   " + before[2]),
        ("WARNING", before[3]), ("ERROR", "  " + before[4])]
    assert texts(box) == [m for _, m in logged(caplog)]
    caplog.clear()
    box.print()
    assert logged(caplog)[0] == ("INFO", "      " + before[0])
    assert logged(caplog)[3] == ("WARNING", before[3])


def test_unknown_level_fails_at_print_after_padding(caplog):
    caplog.set_level(logging.DEBUG, logger="orvane.utils.summary")
    box = Summary("T", 12)
    box.add_message("x", level="INFO")
    box.add_message("y", level="warning")
    assert box.lenght == 7
    with pytest.raises(AttributeError, match="INFO"):
        box.print()
    assert len(logged(caplog)) == 3
    assert texts(box)[3] == "   | x        |"  # padded before it failed
    assert texts(box)[4] == "| y        |"  # never reached


class Truthless(object):
    def __bool__(self):
        raise ZeroDivisionError("no truth")


@pytest.mark.parametrize("make, error", [
    (lambda: Summary("T", 4), ValueError),
    (lambda: Summary("T", 20.0), TypeError),
    (lambda: Summary(3, 20), AttributeError),
    (lambda: Summary(("a",), 20), AttributeError),
    (lambda: Summary("T", 20).add_message("x", level=None), TypeError),
    (lambda: Summary("T", 20).add_message(["x", 1]), AttributeError),
    (lambda: Summary("T"), TypeError),
    (lambda: Summary("T", 20).add_indent("x", Truthless()), ZeroDivisionError),
    (lambda: Summary("T", 20).summarize_section("x", end=Truthless()), ZeroDivisionError),
])
def test_host_errors_reach_the_caller(make, error):
    with pytest.raises(error):
        make()


# ---------------------------------------------------------------- blocks

def test_add_indent():
    box = Summary("T", 20)
    assert box.add_indent("x") == "    - x"
    assert box.add_indent(msg="x", end=False) == "    x"
    with pytest.raises(TypeError):
        box.add_indent(["x"])


def test_summarize_section():
    box = Summary("T", 30)
    box.summarize_section("done")
    assert body(box) == [boxline("    - done", 30), box.subtitle_line]
    box = Summary("T", 30)
    box.summarize_section("done", device="R1", level="error", end=False)
    assert body(box) == [boxline("* Summary for device: R1", 30), box.sep_line,
                         boxline("    done", 30), box.subtitle_line]
    assert levels(box)[3:] == ["info", "info", "error", "info"]
    box = Summary("T", 30)
    box.summarize_section("done", "")  # false device: no header
    assert len(body(box)) == 2


def test_summarize_section_with_bad_message_keeps_header():
    box = Summary("T", 30)
    with pytest.raises(TypeError):
        box.summarize_section(["x"], device="R1")
    assert len(body(box)) == 2


@pytest.mark.parametrize("pts, golden, loc, loc2", [
    (True, True, "pts_golden_config", "OPS object snapspshot"),
    (True, False, "Common Setup snapshot", "OPS object snapspshot"),
    (False, True, "original configuration taken at common setup", "the one taken at common cleanup"),
])
def test_summarize_profile(pts, golden, loc, loc2):
    width = 200
    equal = Summary("T", width)
    equal.summarize_profile("R1", None, golden, pts)
    assert [t.split("|")[1].strip() for t in body(equal)[:-1]] == [
        "* Summary for device: R1", "- Comparison between %s and OPS object snapshots are equal" % loc]
    assert body(equal)[-1] == equal.star_line and levels(equal)[3:] == ["info"] * 3

    diff = Summary("T", width)
    diff.summarize_profile(device="R1", diff="+a:\n\n  + b: 1\r\n-c", golden=golden, PTS=pts)
    assert [t[2:].rstrip(" |") for t in body(diff)[:-1]] == [
        "* Summary for device: R1",
        "    - Comparison between %s and %s is different as per the following diffs:" % (loc, loc2),
        "+a:", "  + b: 1", "-c"]
    assert levels(diff)[3:] == ["info", "error", "error", "error", "error", "info"]
    assert diff.lenght == 5


class FakeDiff(object):
    """Counts as true always; text form fails until `findDiff` has run."""

    def __init__(self, ran=True):
        if ran:
            self.diffs = ["+x: 1"]

    def __str__(self):
        return "\n".join(self.diffs)


def test_summarize_profile_uses_truth_and_text_of_diff():
    box = Summary("T", 80)
    box.summarize_profile(None, [])
    assert content(box) == ["* Summary for device: None",
                            "    - Comparison between Common Setup snapshot and OPS object snapshots are",
                            "equal", "*"]
    box = Summary("T", 80)
    box.summarize_profile("R1", FakeDiff())
    assert content(box)[-2:] == ["+x: 1", "*"]
    box = Summary("T", 200)
    with pytest.raises(AttributeError):
        box.summarize_profile("R1", FakeDiff(ran=False))
    assert len(body(box)) == 2  # header and the "different" line are kept


def test_trigger_summary():
    assert TriggerSummary.__mro__[1] is Summary
    box = TriggerSummary("T", 40)
    info = {"b": {"x": 1, "a": [1, 2]}, "a": "text"}
    box.summarize_trigger("first\n\nsecond", info)
    yaml_lines = [l for l in yaml.dump(info, default_flow_style=False, indent=4).splitlines()]
    assert content(box) == (["Description", "-", "first", "second", "="] +
                            ["Trigger datafile parameters:", "-"] + yaml_lines + ["="])
    assert "    a:" in content(box)
    assert set(levels(box)) == {"info"}


def test_trigger_summary_failures():
    box = TriggerSummary("T", 40)
    with pytest.raises(AttributeError):
        box.summarize_trigger(None, {})
    assert body(box) == []
    box.summarize_trigger("", {})
    assert content(box)[:3] == ["Description", "-", "="]
    box = TriggerSummary("T", 40)
    with pytest.raises((TypeError, yaml.YAMLError)):
        box.summarize_trigger("d", {"x": (i for i in ())})
    assert len(body(box)) == 4


def test_summarize_passes_indent_on():
    box = TriggerSummary("T", 20)
    box.summarize(["a", "b"], "m", True)
    assert content(box) == ["a", "b", "-", "m", "="]


def test_subclass_overrides_are_used(caplog):
    class Upper(Summary):
        def add_message(self, msg, indent=False, level="info"):
            super().add_message(msg.upper() if isinstance(msg, str) else msg, indent, level)

    box = Upper("title", 20)
    box.summarize_section("x")
    assert texts(box)[1].startswith("| TITLE") and texts(box)[3].startswith("|     - X")


def test_wrapped_lines_that_empty_their_list_while_boxed(monkeypatch):
    shared = []

    class Line(str):
        def __len__(self):
            shared.clear()  # drops every line, this one included
            return str.__len__(self)

    def wrap(text, width):
        shared[:] = [Line("one"), Line("two")]
        return shared

    monkeypatch.setattr(summary_mod, "textwrap", types.SimpleNamespace(wrap=wrap))
    box = Summary("T", 20)
    box.add_message("ignored")
    assert [m.msg for m in box.summary_msgs][-1] == "| one              |"
