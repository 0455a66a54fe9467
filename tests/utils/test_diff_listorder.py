"""Order-insensitive list comparison and the canonical sort."""
from collections import OrderedDict

import pytest

from orvane.utils.diff import AddedItem, Diff, RemovedItem, recursive_sort


def compare(older, newer):
    d = Diff({}, {})
    return [(type(i).__name__, i.item, i.value) for i in d._diff_list_ignoring_index(newer, older, "p")]


R, A = "RemovedItem", "AddedItem"


@pytest.mark.parametrize("older, newer, expected", [
    ([1, 2, 3], [3, 2, 1], []),
    ([1, 2], [2, 3], [(R, "index[0]", 1), (A, "index[1]", 3)]),
    (["z", "a"], ["a"], [(R, "index[1]", "z")]),
    ([1, 1], [1], []),
    # each differing position once
    ([5, 5], [], [(R, "index[0]", 5), (R, "index[1]", 5)]),
    ([1, "a"], ["a", 1], []),
    ([{"b": 1, "a": 2}], [{"a": 2, "b": 1}], []),
    ([{"a": 1}], [{"a": 2}], [(R, "index[0]", OrderedDict(a=1)), (A, "index[0]", OrderedDict(a=2))]),
    ([(1, 2)], [(2, 1)], [(R, "index[0]", (1, 2)), (A, "index[0]", (2, 1))]),
    ([1], [1.0], []),
    ([True], [1], []),
    ([], [], []),
    ((3, 1), (1, 4), [(R, "index[0]", 3), (A, "index[1]", 4)]),
    ([[2, 1]], [[1, 2]], []),
])
def test_order_insensitive_cases(older, newer, expected):
    assert compare(older, newer) == expected


def test_items_carry_path_and_config():
    d = Diff({}, {})
    d.config = True
    items = d._diff_list_ignoring_index([2], [1], "a\nb")
    assert type(items) is list
    assert [(type(i), i.path, i.config, i.exclude) for i in items] == [(RemovedItem, "a\nb", True, []),
                                                                       (AddedItem, "a\nb", True, [])]


def test_walk_uses_it_and_sorts_callers_lists():
    old = {"v": ["z", "a", "m"], "d": {"x": 1}}
    new = {"v": ["a", "q", "m"], "d": {"x": 2}}
    d = Diff(old, new, list_order=True, mode="add")
    d.findDiff()
    assert str(d) == lines(" v:", "- index[2]: z", "+ index[2]: q")
    assert old["v"] == ["a", "m", "z"] and new["v"] == ["a", "m", "q"]
    d = Diff({"v": [1, 2]}, {"v": [2, 1]}, list_order=True)
    d.findDiff()
    assert str(d) == ""
    # dictionaries beside the lists are still walked key by key
    d = Diff({"a": [1], "b": {"c": 1}}, {"a": [1], "b": {"c": 2}}, list_order=True)
    d.findDiff()
    assert str(d) == lines(" b:", "- c: 1", "+ c: 2")


def lines(*rows):
    return "\n".join(rows)


def test_recursive_sort():
    inner = [3, 1]
    data = [{"b": inner, "a": 2}, 1, "x"]
    out = recursive_sort(data)
    assert out is data
    assert data == [1, "x", OrderedDict([("a", 2), ("b", [1, 3])])]
    assert type(data[2]) is OrderedDict and list(data[2]) == ["a", "b"]
    assert inner == [1, 3]
    assert recursive_sort((2, 1)) == (2, 1)
    src = {"b": [2, 1], "a": {"d": 1, "c": 2}}
    out = recursive_sort(src)
    assert list(out.items()) == [("a", OrderedDict([("c", 2), ("d", 1)])), ("b", [1, 2])]
    assert src["b"] == [1, 2] and type(src["a"]) is OrderedDict


@pytest.mark.parametrize("value", [[None, 1.5], [{1: 0, "a": 0}]])
def test_unorderable_values_raise(value):
    with pytest.raises(TypeError):
        recursive_sort(value)


def test_walk_hands_list_pairs_to_the_instance_method():
    calls = []

    class Tracing(Diff):
        def _diff_list_ignoring_index(self, obj1_item, obj2_item, temp_path):
            calls.append((list(obj1_item), list(obj2_item), temp_path))
            return super()._diff_list_ignoring_index(obj1_item, obj2_item, temp_path)

    d = Tracing({"a": {"t": (2, 1)}}, {"a": {"t": (1, 3)}}, list_order=True)
    d.findDiff()
    assert calls == [([1, 3], [2, 1], "a\nt")]
    assert str(d) == lines(" a:", "  t:", "-  index[0]: 2", "+  index[1]: 3")
