import copy
import pickle

import pytest

import kestro.datastructures as kds
from kestro.datastructures.listdict import IndexMarker, ListDict


def M(i):
    return IndexMarker(i)


NESTED = {
    "a": {"b": 1, "c": [1, 2], "e": {}, "f": []},
    "l": [[1, {"x": 2}], []],
    "t": (1, 2),
}


def test_entries_depth_first_in_insertion_order():
    ld = ListDict(NESTED)
    assert [e.path for e in ld] == [
        ("a", "b"),
        ("a", "c", M(0)),
        ("a", "c", M(1)),
        ("a", "e"),
        ("a", "f"),
        ("l", M(0), M(0)),
        ("l", M(0), M(1), "x"),
        ("l", M(1)),
        ("t",),
    ]
    assert [e.value for e in ld] == [1, 1, 2, {}, [], 1, 2, [], (1, 2)]
    # empty containers and tuples are leaves, kept as the very objects
    assert ld[3].value is NESTED["a"]["e"]
    assert ld[8].value is NESTED["t"]


def test_entry_reads_as_pair_and_by_name():
    e = ListDict({"a": {"b": 7}})[0]
    path, value = e
    assert (path, value) == (("a", "b"), 7)
    assert e[0] is e.path and e[1] is e.value
    assert e == (("a", "b"), 7)
    assert isinstance(e.path, tuple)


@pytest.mark.parametrize("arg", [None, {}])
def test_empty(arg):
    ld = ListDict(arg)
    assert len(ld) == 0 and not ld
    assert ld.reconstruct() == {}


@pytest.mark.parametrize("bad", [5, "ab", [1, 2]])
def test_non_dictionary_refused(bad):
    with pytest.raises(TypeError, match="ListDict needs a dictionary"):
        ListDict(bad)


def test_dict_subclass_entered():
    from collections import OrderedDict

    ld = ListDict(OrderedDict(a=OrderedDict(b=1)))
    assert [tuple(e) for e in ld] == [(("a", "b"), 1)]


def test_round_trip_is_exact():
    r = ListDict(NESTED).reconstruct()
    assert r == NESTED and r is not NESTED
    assert r["a"]["e"] is NESTED["a"]["e"]  # leaves are not copied
    assert type(r["l"]) is list and type(r["a"]) is dict


def test_reconstruct_compacts_lists_in_marker_order():
    src = ListDict({"k": [10, 20, 30, 40], "v": {"w": 1}})
    ld = ListDict()
    for i in (3, 1):  # appended out of order
        ld.append(src[i])
    assert ld.reconstruct() == {"k": [20, 40]}
    one = ListDict()
    one.append(src[2])
    assert one.reconstruct() == {"k": [30]}


def test_reconstruct_nested_lists_and_dicts_in_lists():
    d = {"a": [{"x": [1, 2]}, {"x": [3]}], "b": [[1], [2, [3]]]}
    assert ListDict(d).reconstruct() == d


def test_append_entry_or_pair():
    src = ListDict({"a": {"b": 1}})
    ld = ListDict()
    ld.append(src[0])
    assert ld[0] is src[0]
    ld.append((["s", M(2)], 3.5))  # any pair; path becomes a tuple
    assert ld[1].path == ("s", M(2)) and ld[1].value == 3.5
    assert ld.reconstruct() == {"a": {"b": 1}, "s": [3.5]}
    with pytest.raises((TypeError, ValueError)):
        ld.append(5)


def test_later_entry_replaces_conflicting_leaf():
    ld = ListDict()
    ld.append((("a",), 1))
    ld.append((("a", "b"), 2))
    assert ld.reconstruct() == {"a": {"b": 2}}
    leaf = {}
    ld = ListDict({"a": leaf})
    ld.append((("a", "b"), 2))
    assert ld.reconstruct() == {"a": {"b": 2}}
    assert leaf == {}  # the caller's leaf is never filled in


@pytest.mark.parametrize("other, equal", [
    (IndexMarker(1), True),
    (IndexMarker(2), False),
    (1, False),
    (1.0, False),
    (True, False),
    ("1", False),
])
def test_marker_equality(other, equal):
    m = IndexMarker(1)
    assert (m == other) is equal and (other == m) is equal
    assert (m != other) is (not equal)


def test_marker_hash_text_and_membership():
    assert hash(IndexMarker(3)) == hash(IndexMarker(3))
    assert len({IndexMarker(3), IndexMarker(3), IndexMarker(4)}) == 2
    assert "3" in repr(IndexMarker(3)) and str(IndexMarker(3)) == repr(IndexMarker(3))
    assert IndexMarker(3).index == 3
    path = ("a", IndexMarker(1))
    assert 1 not in path and path.index(IndexMarker(1)) == 1


def test_list_protocol_and_text():
    ld = ListDict({"a": 1, "b": [2]})
    assert len(ld) == 2
    assert ld == ListDict({"a": 1, "b": [2]})
    assert ld != ListDict({"a": 1, "b": [3]})
    assert ld[-1].path == ("b", M(0))
    assert repr(ld).startswith("ListDict(") and "IndexMarker(0)" in str(ld)


def test_copy_and_pickle_keep_entries():
    ld = ListDict({"a": [1, {"b": 2}]})
    for other in (copy.copy(ld), copy.deepcopy(ld), pickle.loads(pickle.dumps(ld))):
        assert type(other) is ListDict and other == ld
        assert other.reconstruct() == {"a": [1, {"b": 2}]}
        assert all(hasattr(e, "path") for e in other)


def test_reexported_from_package():
    assert kds.ListDict is ListDict and kds.IndexMarker is IndexMarker
