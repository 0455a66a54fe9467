"""Traffic profile table files and the traffic stream data file."""
import logging
import os

import pytest
import yaml
from prettytable import PrettyTable

import orvane.utils.profile as prof
from orvane.harness.exceptions import OrvaneTgnError
from orvane.utils.profile import pickle_traffic, unpickle_stream_data, unpickle_traffic
from profile_fixtures import rundir  # noqa: F401

COLUMNS = ["Source/Dest Port Pair", "Traffic Item", "Tx Frames", "Rx Frames", "Frames Delta",
           "Tx Frame Rate", "Rx Frame Rate", "Loss %", "Outage (seconds)"]
ROWS = [["1/1 - 1/2", "ipv4 flow", "1000", "1000", "0", "100", "100", "0.0", ""],
        ["1/2 - 1/1", "ipv6 flow", "2000", "1990", "10", "200", "199", "0.5", "0.25"]]


def table(rows=ROWS, columns=COLUMNS):
    t = PrettyTable()
    t.field_names = columns
    for row in rows:
        t.add_row(row)
    return t


@pytest.fixture
def lines(caplog):
    caplog.set_level(logging.INFO, logger="orvane.utils.profile")
    return lambda: [r.getMessage() for r in caplog.records if r.name == "orvane.utils.profile"]


def test_table_round_trip(rundir, lines):
    path = pickle_traffic(table())
    assert path == os.path.join(str(rundir), "traffic_profile")
    with open(path) as f:
        assert f.read() == table().get_string()
    assert len(lines()) == 1 and "Save traffic profile to Orvane Logs" in lines()[0]
    back = unpickle_traffic(path)
    assert type(back) is PrettyTable and back.field_names == COLUMNS and back.rows == ROWS
    assert all(back.align[c] == "l" for c in COLUMNS)


@pytest.mark.parametrize("value", [None, [["a"]], "text", PrettyTable()])
def test_pickle_traffic_writes_only_tables(value, rundir, lines):
    result = pickle_traffic(value)
    if isinstance(value, PrettyTable):  # an empty table is still a true table
        assert result == os.path.join(str(rundir), "traffic_profile")
    else:
        assert result is None and os.listdir(rundir) == [] and lines() == []


def test_pickle_traffic_names(tmp_path, rundir):
    assert pickle_traffic(table(), location="", tgn_profile_name="") == \
        os.path.join(str(rundir), "traffic_profile")
    target = str(tmp_path / "abs_profile")
    assert pickle_traffic(tgn_profile=table([ROWS[0]]), location=str(rundir),
                          tgn_profile_name=target) == target
    assert unpickle_traffic(target).rows == [ROWS[0]]
    with pytest.raises(FileNotFoundError):
        pickle_traffic(table(), location=str(tmp_path / "missing"))


def write(path, text):
    with open(path, "w", newline="") as f:
        f.write(text)
    return str(path)


GOOD = "| a | b | c | d | e | f | g | h |   |"


@pytest.mark.parametrize("text, rows", [
    (GOOD + "\n", [["a", "b", "c", "d", "e", "f", "g", "h", ""]]),
    (GOOD + "\r\n" + GOOD.replace("a", "x") + "\r", [["a", "b", "c", "d", "e", "f", "g", "h", ""],
                                                    ["x", "b", "c", "d", "e", "f", "g", "h", ""]]),
    ("+--------+\n| Outage (seconds) anything |\n" + GOOD, [["a", "b", "c", "d", "e", "f", "g", "h", ""]]),
    (GOOD.replace("b", "b--------") + "\n" + GOOD, [["a", "b", "c", "d", "e", "f", "g", "h", ""]]),
    ("  " + GOOD + "  ", [["a", "b", "c", "d", "e", "f", "g", "h", ""]]),
])
def test_reader_lines(text, rows, tmp_path):
    assert unpickle_traffic(write(tmp_path / "t", text)).rows == rows


@pytest.mark.parametrize("text", [
    GOOD.replace("b", "b | c"),          # a bar inside a cell: one cell more
    GOOD.replace("| b |", "||"),         # nothing between two bars: one cell short
    GOOD + "\n\n",                       # an empty line is a row without cells
    "| " + " | ".join(c[:6] for c in COLUMNS[:8]) + " |\n" + GOOD,  # other header: a data row
])
def test_rows_other_than_nine_cells_are_refused(text, tmp_path):
    with pytest.raises(ValueError, match="Row has incorrect number of values"):
        unpickle_traffic(write(tmp_path / "t", text))


def test_golden_profile_under_a_branch(tmp_path, monkeypatch):
    (tmp_path / "main" / "sub").mkdir(parents=True)
    write(tmp_path / "main" / "sub" / "golden_traffic_profile", table([ROWS[1]]).get_string())
    monkeypatch.setenv("BRANCH", "main/sub")
    assert unpickle_traffic(str(tmp_path)).rows == [ROWS[1]]
    own = write(tmp_path / "own", table([ROWS[0]]).get_string())
    assert unpickle_traffic(own).rows == [ROWS[0]]  # a regular file is read, BRANCH or not
    monkeypatch.setenv("BRANCH", "other")
    with pytest.raises(OrvaneTgnError) as info:
        unpickle_traffic(str(tmp_path))
    assert info.value.args == ("Golden traffic profile file not found",)
    assert info.value.__context__ is None
    with pytest.raises(OrvaneTgnError, match="^Golden traffic profile file not found$"):
        unpickle_traffic(str(tmp_path / "nothing"))
    monkeypatch.delenv("BRANCH")
    for path in (str(tmp_path), str(tmp_path / "nothing")):
        with pytest.raises(OrvaneTgnError) as info:
            unpickle_traffic(path)
        assert info.value.args == (
            "Golden traffic profile is a directory, branch information not provided",)


def test_prettytable_replaced_on_the_module(tmp_path, monkeypatch):
    class Table(object):
        def __init__(self):
            self.added = []

        def add_row(self, row):
            self.added.append(row)

    class Module(object):
        PrettyTable = Table
    monkeypatch.setattr(prof, "prettytable", Module)
    t = unpickle_traffic(write(tmp_path / "t", "| only | two |\n"))
    assert type(t) is Table and t.added == [["only", "two"]] and t.align == "l"
    assert t.field_names == COLUMNS
    assert pickle_traffic(table()) is None  # not an instance of the module's table class


# ---------------------------------------------------------------- stream data

def test_stream_data_read_and_copied_in_block_style(tmp_path, rundir, lines):
    src = write(tmp_path / "streams.yaml", "traffic_streams: {flow1: {max_outage: 120}}\n")
    data = unpickle_stream_data(src, copy=True, copy_file="initialize_traffic_stream_data")
    assert data == {"traffic_streams": {"flow1": {"max_outage": 120}}}
    with open(rundir / "initialize_traffic_stream_data.yaml") as f:
        copied = f.read()
    assert copied == "traffic_streams:\n  flow1:\n    max_outage: 120\n"
    assert len(lines()) == 1 and "Reading traffic streams data file" in lines()[0]


@pytest.mark.parametrize("copy, copy_file", [(True, None), (True, ""), (False, "name")])
def test_stream_data_without_a_copy(copy, copy_file, tmp_path, rundir):
    src = write(tmp_path / "s.yaml", "- 1\n- 2\n")
    assert unpickle_stream_data(src, copy=copy, copy_file=copy_file) == [1, 2]
    assert os.listdir(rundir) == []


def test_stream_data_edge_files(tmp_path, rundir, lines):
    empty = write(tmp_path / "empty.yaml", "")
    assert unpickle_stream_data(empty, True, "c") is None
    with open(rundir / "c.yaml") as f:
        assert yaml.safe_load(f) is None
    target = str(tmp_path / "elsewhere")
    unpickle_stream_data(empty, copy=True, copy_file=target)
    assert os.path.isfile(target + ".yaml")
    for missing in (str(tmp_path), str(tmp_path / "none.yaml")):
        before = len(lines())
        with pytest.raises(OrvaneTgnError) as info:
            unpickle_stream_data(missing, copy=True, copy_file="x")
        assert info.value.args == ("Traffic stream data file not found",)
        assert len(lines()) == before


def test_stream_data_refuses_unsafe_tags_and_writes_no_copy(tmp_path, rundir):
    src = write(tmp_path / "evil.yaml", "a: !!python/object/apply:os.system ['true']\n")
    with pytest.raises(yaml.constructor.ConstructorError):
        unpickle_stream_data(src, copy=True, copy_file="copy")
    assert os.listdir(rundir) == []
    with pytest.raises(FileNotFoundError):
        unpickle_stream_data(write(tmp_path / "ok.yaml", "a: 1\n"), copy=True,
                             copy_file="missing/dir/copy")
