import pytest

from orvane.harvester.util import merge_dict
from orvane.harvester.util import exceptions as exc


@pytest.mark.parametrize("ignore, expect", [
    (False, {"a": {"b": 3, "c": 2}, "x": 1, "y": 9}),
    (True, {"a": {"b": 1, "c": 2}, "x": 1, "y": 9}),
])
def test_merge_dict(ignore, expect):
    a = {"a": {"b": 1}, "x": 1}
    out = merge_dict(a, {"a": {"b": 3, "c": 2}, "y": 9}, ignore_update=ignore)
    assert out is a and a == expect


def test_schema_errors_hierarchy_and_arguments():
    for cls in (exc.SchemaTypeError, exc.SchemaValueError, exc.SchemaClassError, exc.SchemaMissingKeyError):
        assert issubclass(cls, exc.SchemaError)
    path, keys = [["a"]], ["b"]
    e = exc.SchemaMissingKeyError(path, keys, "cmd")
    assert e.path is path and e.keys is keys and e.args == (path, keys, "cmd")
    e.parser = object()
    assert exc.SchemaTypeError([], int, "x", command="c").command == "c"
    assert exc.InvalidCommandError().args == ()
    assert exc.ParseSelectedKeysException().args == ()
    assert exc.SchemaFallbackError(("a",), {}).args == (("a",), {})
    assert "list" in str(exc.SchemaError([], "list", (1,)))
