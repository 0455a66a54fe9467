"""Old-format flattening of orvane.json.cataloger: _convert_format and
convert_to_old_format."""
import copy
import json
import os

import pytest

from orvane.json import cataloger as c


def node(tokens, folders=None, **fields):
    n = {"tokens": tokens}
    n.update(fields)
    if folders is not None:
        n["folders"] = folders
    return n


@pytest.mark.parametrize("d, flat", [
    ({}, {}),
    ({"a": node({"os": "a"})}, {"a": {}}),
    ({"a": node({}, {"p": node({}, uid="x")}, uid="top")}, {"a": {"uid": "top"}, "p": {"uid": "x"}}),
    # a before b, b holding an a: the deeper a is written last
    ({"a": node({}, uid="top"), "b": node({}, {"a": node({}, uid="deep")})},
     {"a": {"uid": "deep"}, "b": {}}),
    # b before a: the top-level a is written last, in the first place of a
    ({"b": node({}, {"a": node({}, uid="deep")}), "a": node({}, uid="top")},
     {"b": {}, "a": {"uid": "top"}}),
])
def test_convert_format_cases(d, flat):
    before = copy.deepcopy(d)
    result = c._convert_format(d)
    assert result == flat and list(result) == list(flat)
    assert d == before


def test_convert_format_keeps_the_values_and_the_first_position():
    doc = ["shared"]
    d = {"A": node({}, {"P": node({}, doc=doc), "Q": node({}, uid="q")}),
         "B": node({}, {"P": node({}, uid="p2")})}
    result = c._convert_format(d)
    assert list(result) == ["A", "P", "Q", "B"]
    assert result == {"A": {}, "P": {"uid": "p2"}, "Q": {"uid": "q"}, "B": {}}
    d["A"]["folders"]["P"]["doc"] = doc
    assert c._convert_format({"A": node({}, doc=doc)})["A"]["doc"] is doc


@pytest.mark.parametrize("d, error", [
    ({"a": node({}, {"b": node({}, {"c": {"folders": {}}})})}, ValueError),
    ({"a": {"uid": "x"}}, ValueError),
    ({"a": 3}, TypeError),
    ({"a": node({}, [1])}, AttributeError),
])
def test_convert_format_errors(d, error):
    with pytest.raises(error) as err:
        c._convert_format(d)
    if error is ValueError:
        assert str(err.value) == 'No "tokens" in data'


def tree_catalogue():
    return {
        "tokens": {"os": ["a", "b"], "platform": ["p"]},
        "token_order": ["os", "platform"],
        "S": {"folders": {
            "A": node({"os": "a"}, {"P": node({"platform": "p"}, uid="pa", doc="\u00e9"),
                                    "Q": node({"platform": "q"}, uid="qa")}),
            "B": node({"os": "b"}, {"P": node({"platform": "p"}, uid="pb")})}},
        "T": {"folders": {}, "uid": "t", "doc": None},
    }


def test_convert_to_old_format_writes_the_flat_file(tmp_path):
    src = tmp_path / "github_clean.json"
    src.write_text(json.dumps(tree_catalogue()))
    assert c.convert_to_old_format(str(src)) is None
    out = tmp_path / "github_clean_old.json"
    text = out.read_text()
    expected = {"tokens": {"os": ["a", "b"], "platform": ["p"]},
                "S": {"A": {}, "P": {"uid": "pb"}, "Q": {"uid": "qa"}, "B": {}}, "T": {}}
    assert json.loads(text) == expected
    assert text == json.dumps(expected, indent=2, sort_keys=True, separators=(",", ": "))
    assert not text.endswith("\n") and "\\u00e9" not in text
    assert (os.stat(out).st_mode & 0o777) == (0o666 & ~_umask())
    c.convert_to_old_format(str(src))  # a second run replaces the file with the same text
    assert out.read_text() == text
    assert sorted(os.listdir(tmp_path)) == ["github_clean.json", "github_clean_old.json"]


def _umask():
    old = os.umask(0)
    os.umask(old)
    return old


@pytest.mark.parametrize("name, old", [("a.b.json", "a.b_old.json"), ("catalogue", "catalogue_old"),
                                       (".hidden", ".hidden_old")])
def test_old_file_name(tmp_path, name, old):
    (tmp_path / name).write_text('{"tokens": {}}')
    c.convert_to_old_format(str(tmp_path / name))
    assert (tmp_path / old).read_text() == '{\n  "tokens": {}\n}'


@pytest.mark.parametrize("data, error", [
    ({"tokens": {}, "S": {"folders": {"A": {"uid": 1}}}}, ValueError),
    ({"S": {"folders": {}}}, KeyError),
    ({"tokens": {}, "S": {"uid": 1}}, KeyError),
    ({"tokens": {}, "extend_info": ["x"]}, TypeError),
])
def test_a_failing_conversion_leaves_the_files_alone(tmp_path, data, error):
    src = tmp_path / "c.json"
    src.write_text(json.dumps(data))
    old = tmp_path / "c_old.json"
    old.write_text("previous")
    with pytest.raises(error):
        c.convert_to_old_format(str(src))
    assert old.read_text() == "previous"
    assert sorted(os.listdir(tmp_path)) == ["c.json", "c_old.json"]
    with pytest.raises(FileNotFoundError):
        c.convert_to_old_format(str(tmp_path / "missing.json"))
    (tmp_path / "bad.json").write_text("{")
    with pytest.raises(json.JSONDecodeError):
        c.convert_to_old_format(str(tmp_path / "bad.json"))
    assert not (tmp_path / "bad_old.json").exists()


def test_convert_to_old_format_uses_the_module_flattening(tmp_path, monkeypatch):
    src = tmp_path / "c.json"
    src.write_text(json.dumps(tree_catalogue()))
    seen = []
    monkeypatch.setattr(c, "_convert_format", lambda d: seen.append(sorted(d)) or {"n": len(d)})
    c.convert_to_old_format(str(src))
    assert seen == [["A", "B"], []]
    assert json.loads((tmp_path / "c_old.json").read_text())["S"] == {"n": 2}
