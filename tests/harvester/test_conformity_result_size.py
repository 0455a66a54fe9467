import sys

import pytest

from orvane.harvester.util.conformity import Any, Default, Optional, Schema


def inserted(d):
    # the same keys put one by one into a new dictionary, as Python code builds it
    out = {}
    for k, v in d.items():
        out[k] = v
    return out


@pytest.mark.parametrize("n", [1, 5, 6, 10, 11, 13, 22, 43, 100, 1000])
def test_result_levels_are_no_larger_than_dictionaries_built_by_insertion(n):
    data = {"rows": {"r%d" % i: {"a": i, "b": "x"} for i in range(n)},
            "flat": {"k%d" % i: i for i in range(n)}}
    schema = {"rows": {Any(): {"a": int, Optional("b"): str, Optional("c"): Default(int, 0)}},
              "flat": {Any(): int}}
    got = Schema(schema).validate(data)
    assert got == {"rows": {"r%d" % i: {"a": i, "b": "x", "c": 0} for i in range(n)},
                   "flat": data["flat"]}
    levels = [got, got["rows"], got["flat"], got["rows"]["r0"]]
    for level in levels:
        assert sys.getsizeof(level) <= sys.getsizeof(inserted(level))
