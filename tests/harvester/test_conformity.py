import functools
import logging

import pytest

from orvane.harvester.util import conformity
from orvane.harvester.util.conformity import (And, Any, Default, Fallback, ListOf, Optional, Or,
                                              Path, Required, Schema, Use)
from orvane.harvester.util.exceptions import (SchemaClassError, SchemaEmptyParserError, SchemaError,
                                              SchemaFallbackError, SchemaFallbackLoopError,
                                              SchemaMissingKeyError, SchemaTypeError,
                                              SchemaUnsupportedKeyError, SchemaValueError)


def test_public_classes_in_definition_order():
    names = [n for n, v in vars(conformity).items() if isinstance(v, type) and v.__module__ == conformity.__name__]
    assert names == ["Schema", "Optional", "Required", "Any", "And", "Or", "Default", "Fallback",
                     "Use", "ListOf", "Path"]
    assert issubclass(Any, Optional) and issubclass(Default, Optional) and issubclass(Fallback, Optional)
    assert issubclass(Path, tuple)


class TestNode:
    def test_attributes_and_path_copy(self):
        p = ["a"]
        s = Schema(int, path=p, description="d", extra=1)
        assert (s.schema, s.schemaType, s.missed, s.description, s.default) == (int, type, [], "d", "n/a")
        assert s.path == ["a"] and s.path is not p
        empty = []
        assert Schema(int, path=empty).path is not empty

    def test_text_form(self):
        assert str(Schema(int)) == "Schema  (type) <class 'int'>"
        assert repr(Schema({"a": 1}, path=["x", 1])) == "Schema x.1 (dict) {'a': 1}"
        assert str(Or(int, str)) == "Or (<class 'int'>, <class 'str'>)"
        assert str(And(int)) == "And (<class 'int'>,)"
        assert str(ListOf(int)) == "ListOf  (type) <class 'int'>"

    @pytest.mark.parametrize("obj, prio", [
        (Any(), 3), (Optional("a"), 2), (Default(int, 0), 2), (Fallback(int, "a"), 2),
        (Required("a"), 1), ("a", 1), (Optional, 1), (str, 1),
    ])
    def test_priority(self, obj, prio):
        assert Schema.priority(obj) == prio

    def test_any_constructor(self):
        a = Any(description="d")
        assert a.schema == "*" and a.schemaType is str and a.description == "d"
        with pytest.raises(TypeError):
            Any(1)
        with pytest.raises(TypeError):
            Any(schema=1)


class TestDispatch:
    def test_identity_for_types_literals_wildcards(self):
        d = [1]
        assert Schema(list).validate(d) is d
        assert Schema(Any()).validate(d) is d
        t = (1, 2)
        assert Schema((1, 2)).validate(t) is t

    def test_bool_passes_int_not_float(self):
        assert Schema(int).validate(True) is True
        with pytest.raises(SchemaTypeError) as ei:
            Schema(float, path=["p"]).validate(1, command="cmd")
        assert ei.value.args[:3] == (["p"], float, 1) and ei.value.command == "cmd"

    @pytest.mark.parametrize("data, top", [({}, True), (None, True), ([], True)])
    def test_empty_output(self, data, top):
        with pytest.raises(SchemaEmptyParserError) as ei:
            Schema({"a": int}).validate(data, top, command="show x")
        assert ei.value.args == (data, "show x")

    def test_top_truthy_not_true_skips_empty_check_but_applies_defaults(self):
        assert Schema({"b": Default(int, 0)}).validate({}, 1) == {"b": 0}
        assert Schema({Optional("a"): int}).validate({}, False) == {}

    def test_callables(self):
        assert Schema(frozenset).validate([1, 2]) == frozenset({1, 2})
        assert Schema(lambda x: False).validate(3) is False

        def bad(x):
            raise ValueError("no")
        with pytest.raises(SchemaClassError) as ei:
            Schema(bad, path=["k"]).validate(3)
        assert ei.value.args[:3] == (["k"], bad, 3)
        assert isinstance(ei.value.__cause__, ValueError)

        def stop(x):
            raise KeyboardInterrupt
        with pytest.raises(KeyboardInterrupt):
            Schema(stop).validate(1)

    def test_literal(self):
        with pytest.raises(SchemaValueError) as ei:
            Schema([1, 2]).validate([1], command="c")
        assert ei.value.args == ([], [1, 2], [1], "c")

    def test_nested_node_reports_own_path(self):
        with pytest.raises(SchemaTypeError) as ei:
            Schema({"a": Optional(int)}).validate({"a": "x"})
        assert ei.value.args[0] == []

    def test_any_node_validated_directly_is_literal(self):
        # an Any node is a wildcard only when wrapped (as a key or value)
        assert Schema(Any()).validate("x") == "x"


class TestDict:
    schema = {"a": int, Optional("b"): str}

    def test_plain_result_and_input_untouched(self):
        class D(dict):
            pass
        data = D(a=1)
        out = Schema(self.schema).validate(data)
        assert type(out) is dict and out == {"a": 1} and data == D(a=1)

    @pytest.mark.parametrize("schema", [
        {"a": list, "b": dict},
        {"a": Any(), "b": Any()},
        {Any(): Any()},
        {"a": Or(int, list), "b": And(dict)},
        {"a": list, "b": dict, "z": Default(int, 0)},
        {"a": list, "b": dict, Optional("z"): Fallback(int, "c")},
    ])
    def test_result_shares_no_container_with_input(self, schema):
        class D(dict):
            pass
        data = {"a": [1, [2], {"x": 1}], "b": D(y=[3]), "c": 7}
        if not any(isinstance(k, Any) for k in schema):
            schema = dict(schema, c=int)
        snapshot = repr(data)
        out = Schema(schema).validate(data)
        assert type(out["b"]) is dict and out["b"] == {"y": [3]}
        out["a"].append(0)
        out["a"][1].append(0)
        out["a"][2]["x"] = 0
        out["b"]["y"].append(0)
        assert repr(data) == snapshot

    def test_unsupported_raise_and_warn(self, caplog):
        with pytest.raises(SchemaUnsupportedKeyError) as ei:
            Schema(self.schema).validate({"a": 1, "c": 2}, command="cmd")
        assert ei.value.args == ([], {"c"}, "cmd")
        with caplog.at_level(logging.WARNING, logger=conformity.__name__):
            out = Schema(self.schema).validate({"a": 1, "c": 2}, warn_unsupported_keys=True)
        assert out == {"a": 1}
        assert caplog.messages == ["Unknown keys {'c'} in path []. Please verify the parser schema."]

    def test_missing_merged_across_levels(self):
        schema = {"x": {"y": {"z": int}}, "q": int, "w": {"e": int}}
        with pytest.raises(SchemaMissingKeyError) as ei:
            Schema(schema).validate({"x": {"y": {}}, "w": {}}, command="c")
        e = ei.value
        assert e.keys == ["q", "z", "e"]
        assert e.path == [[], ["x", "y"], ["w"]]
        assert e.args[2] == "c"

    def test_missing_beats_unsupported(self):
        with pytest.raises(SchemaMissingKeyError):
            Schema({"a": {"b": int}}).validate({"a": {"zz": 1}})

    def test_required_type_and_node_reported_by_text(self):
        with pytest.raises(SchemaMissingKeyError) as ei:
            Schema({str: int}).validate({1: 1}, False)
        assert ei.value.keys == ["<class 'str'>"]
        r = Required("k")
        with pytest.raises(SchemaMissingKeyError) as ei:
            Schema({r: int}).validate({"x": 1}, False)
        assert ei.value.keys == [str(r)]

    def test_lookup_before_any_key(self):
        out = Schema({"a": int, Any(): str}).validate({"a": 1, "b": "x"})
        assert out == {"a": 1, "b": "x"}

    def test_two_any_keys_are_not_alternatives(self):
        with pytest.raises(SchemaTypeError):
            Schema({Any(): int, Any(description="2"): str}).validate({"k": "x"})

    def test_missing_under_first_key_then_later_match_still_raises(self):
        schema = {Optional("k"): {"need": int}, Any(): dict}
        with pytest.raises(SchemaMissingKeyError) as ei:
            Schema(schema).validate({"k": {"other": 1}})
        assert ei.value.keys == ["need"] and ei.value.path == [["k"]]

    def test_key_conversion_collision(self):
        with pytest.raises(SchemaUnsupportedKeyError) as ei:
            Schema({Use(str.lower): int}).validate({"A": 1, "a": 2})
        assert ei.value.args[1] == {"A"}

    def test_node_validated_twice_and_thrice(self):
        node = Schema({"a": {"b": int}, Optional("c"): int})
        with pytest.raises(SchemaMissingKeyError):
            node.validate({"a": {}})
        assert node.validate({"a": {"b": 1}}) == {"a": {"b": 1}}
        assert node.validate({"a": {"b": 2}}) == {"a": {"b": 2}}

    def test_not_a_dict(self):
        with pytest.raises(SchemaTypeError) as ei:
            Schema({"a": int}).validate([1], command="c")
        assert ei.value.command == "c"

    def test_device_keys_with_pattern_characters(self):
        schema = {"groups": {Any(): {"rp": str, Optional("mtu"): Default(int, 1500)}}}
        data = {"groups": {"(*, 239.1.1.1)": {"rp": "1.1.1.1"}, "C++": {"rp": "x"}}}
        out = Schema(schema).validate(data)
        assert out["groups"]["(*, 239.1.1.1)"] == {"rp": "1.1.1.1", "mtu": 1500}
        assert out["groups"]["C++"]["mtu"] == 1500


class TestCombinators:
    def test_and(self):
        assert And().validate(3) == 3
        assert And(str, Use(int)).validate("5") == 5
        with pytest.raises(SchemaTypeError):
            And(int, str).validate(1)

    def test_or(self):
        assert Or(int, str).validate(5) == 5
        with pytest.raises(SchemaError) as ei:
            Or(int, str).validate(5.0)
        assert str(ei.value) == ("Schema  (type) <class 'int'> does not match 5.0 and "
                                 "Schema  (type) <class 'str'> does not match 5.0")
        assert ei.value.__cause__ is None
        with pytest.raises(SchemaError) as ei:
            Or().validate(1)
        assert str(ei.value) == ""

    def test_or_does_not_swallow_keyboard_interrupt(self):
        def stop(x):
            raise KeyboardInterrupt
        with pytest.raises(KeyboardInterrupt):
            Or(Use(stop), int).validate(1)

    def test_use(self):
        assert Use(int).validate("12") == 12
        with pytest.raises(SchemaError) as ei:
            Use(int).validate("twelve")
        assert str(ei.value).startswith("int('twelve') raised ValueError(")
        assert isinstance(ei.value.__cause__, ValueError)
        inner = SchemaValueError([], 1, 2, "")

        def raiser(x):
            raise inner
        with pytest.raises(SchemaValueError) as ei:
            Use(raiser).validate(1)
        assert ei.value is inner

    def test_use_name_of_callable_object(self):
        p = functools.partial(int, base=2)
        with pytest.raises(SchemaError) as ei:
            Use(p).validate("9")
        assert str(ei.value).startswith(repr(p) + "('9') raised ValueError(")

    def test_listof(self):
        with pytest.raises(SchemaError) as ei:
            ListOf(int).validate((1,))
        assert ei.value.args == ([], "list", (1,))
        data = []
        assert ListOf(int).validate(data) == [] and ListOf(int).validate(data) is not data

        class L(list):
            pass
        out = ListOf(Use(int)).validate(L(["1", "2"]))
        assert type(out) is list and out == [1, 2]

    def test_listof_gathers_errors(self):
        node = ListOf(int)
        texts = []
        for _ in range(2):
            with pytest.raises(SchemaError) as ei:
                node.validate([1, "a", 2, "b"])
            texts.append(str(ei.value))
        assert texts[0] == texts[1]
        lines = texts[0].split("\n")
        assert lines[0] == "Bad elements in list:" and len(lines) == 3
        assert str(SchemaTypeError([1], int, "a")) == lines[1]
        assert str(SchemaTypeError([3], int, "b")) == lines[2]

    def test_command_reaches_and_or_members_not_listof_elements(self):
        with pytest.raises(SchemaTypeError) as ei:
            Schema({"a": And(int)}).validate({"a": "x"}, command="cmd")
        assert ei.value.command == "cmd"
        with pytest.raises(SchemaError) as ei:
            Schema({"a": ListOf({"b": int})}).validate({"a": [{"b": "x"}]}, command="cmd")
        assert "Bad elements" in str(ei.value)

    def test_listof_non_schema_error_propagates(self):
        seen = []

        def f(x):
            seen.append(x)
            raise RuntimeError
        with pytest.raises(SchemaError):
            ListOf(Use(f)).validate([1, 2])  # wrapped by Use
        seen.clear()
        with pytest.raises(KeyboardInterrupt):
            ListOf(Use(lambda x: (_ for _ in ()).throw(KeyboardInterrupt))).validate([1, 2])


class TestDefaults:
    def test_basic(self):
        s = {"a": int, "b": Default(int, 0)}
        assert Schema(s).apply_defaults({"a": 1}) == {"a": 1, "b": 0}
        assert Schema(s).apply_defaults({"a": 1, "b": 5}) == {"a": 1, "b": 5}
        assert Schema(s).apply_defaults(None) == {"b": 0}
        assert Schema({"a": int}).apply_defaults(None) == {}
        assert Schema(s).validate({"a": 1, "b": None}) == {"a": 1, "b": 0}

    def test_rebuilt_not_same(self):
        data = {"a": 1}
        out = Schema({"a": int}).apply_defaults(data)
        assert out == data and out is not data

    def test_nested_and_wildcard(self):
        assert Schema({"x": {"y": Default(str, "none"), "z": int}}).validate({"x": {"z": 1}}) == \
            {"x": {"z": 1, "y": "none"}}
        s = {Any(): {"mtu": Default(int, 1500), Optional("speed"): int}}
        out = Schema(s).validate({"Gi1": {"speed": 1}, "Gi2": {"mtu": 9000}})
        assert out == {"Gi1": {"speed": 1, "mtu": 1500}, "Gi2": {"mtu": 9000}}

    def test_default_node_as_schema(self):
        node = Schema(Default(int, 5))
        assert node.collect_defaults() == 5
        assert node.apply_defaults(None) == 5 and node.apply_defaults(3) == 3
        assert Schema(int).collect_defaults() is None and Schema(int).apply_defaults(None) is None

    def test_default_validate(self):
        obj = object()
        d = Default(object, obj, description="d")
        assert d.validate(None) is obj and d.default is obj and d.description == "d"
        assert Default(int, 7).validate(3) == 3
        with pytest.raises(SchemaTypeError):
            Default(int, 7).validate("x")

    def test_dict_default_merges_leafwise(self):
        s = Schema({"a": Default(dict, {"x": 1})})
        assert s.apply_defaults({"a": {"y": 2}}) == {"a": {"y": 2, "x": 1}}
        assert s.apply_defaults({"a": {"x": 5}}) == {"a": {"x": 5}}

    @pytest.mark.parametrize("data", [{"a": [1, 2]}, {"a": {"k": 1}}, {"a": 0}])
    def test_default_never_beside_data_value(self, data):
        out = Schema({"a": Default(Any(), [])}).validate(data)
        assert out == data

    def test_round_trip(self):
        data = {"a": [{"b": 1}, {"b": 2}], "c": {}, "d": {"e": [1, [2]]}}
        snapshot = repr(data)
        out = Schema({"a": list, "c": dict, "d": {"e": list}, "z": Default(int, 0)}).validate(data)
        assert out == dict(data, z=0) and repr(data) == snapshot
        rebuilt = Schema({"a": list}).apply_defaults(data)
        assert rebuilt == data and rebuilt["a"] is not data["a"] and rebuilt["c"] is data["c"]

    @pytest.mark.parametrize("apply", [
        lambda s, d: s.validate(d),
        lambda s, d: s.apply_defaults(d),
    ])
    def test_list_default_not_shared_with_result(self, apply):
        stored = [1, [2]]
        s = Schema({"a": Default(list, stored), Optional("b"): int})
        out = apply(s, {"b": 1})
        assert out["a"] == [1, [2]]
        out["a"].append(0)
        out["a"][1].append(0)
        assert stored == [1, [2]] and s.schema["a"].validate(None) is stored

    def test_list_default_placed_once_per_place(self):
        s = Schema({Any(): {"m": int, "l": Default(list, [1])}})
        out = s.apply_defaults({"x": {"m": 1}, "y": {"m": 2}})
        assert out["x"]["l"] == out["y"]["l"] == [1] and out["x"]["l"] is not out["y"]["l"]

    def test_prefix_key_is_not_present(self):
        out = Schema({"ab": Default(int, 1), Optional("a"): int}).validate({"a": 5})
        assert out == {"a": 5, "ab": 1}


class TestFallbacks:
    def test_basic(self):
        s = {"a": str, "b": Fallback(str, "a")}
        assert Schema(s).validate({"a": "x"}) == {"a": "x", "b": "x"}
        assert Schema(s).validate({"a": "x", "b": "y"}) == {"a": "x", "b": "y"}

    def test_missing_source(self):
        with pytest.raises(SchemaFallbackError) as ei:
            Schema({"a": str, "b": Fallback(str, "c")}).validate({"a": "x", "b": "y"})
        assert ei.value.args == (("c",), {"a": "x", "b": "y"})
        with pytest.raises(SchemaFallbackError) as ei:
            Schema({"x": {"y": int}, "b": Fallback(dict, "x")}).validate({"x": {"y": 5}})
        assert ei.value.args[0] == ("x",)

    @pytest.mark.parametrize("schema", [
        {"a": str, "b": Fallback(str, "c"), "l": list, "n": {"m": list}},
        {"a": str, "z": Default(int, 1), "b": Fallback(str, "c"), "l": list, "n": {"m": list}},
    ])
    def test_missing_source_reports_a_rebuilt_copy(self, schema):
        data = {"a": "x", "l": [1], "n": {"m": [2]}}
        with pytest.raises(SchemaFallbackError) as ei:
            Schema(schema).validate(data)
        filled = ei.value.args[1]
        assert filled is not data and filled["l"] is not data["l"]
        assert filled["n"] is not data["n"] and filled["n"]["m"] is not data["n"]["m"]

    def test_nested_source(self):
        out = Schema({"x": {"y": int}, "b": Fallback(int, "x.y")}).validate({"x": {"y": 5}})
        assert out["b"] == 5
        assert Fallback(str, "a.b.c").fallback == ("a", "b", "c")

    def test_loops(self):
        with pytest.raises(SchemaFallbackLoopError) as ei:
            Schema({"a": Fallback(str, "a")}).collect_fallbacks()
        assert ei.value.args == (("a",), ("a",))
        s = {"a": Fallback(str, "b"), "b": Fallback(str, "a")}
        with pytest.raises(SchemaFallbackLoopError) as ei:
            Schema(s).collect_fallbacks()
        assert ei.value.args == (("a",), ("b",))
        assert s["a"].fallback == ("a",)

    def test_chain_collapses_and_persists(self):
        s = {"a": Fallback(str, "b"), "b": Fallback(str, "c"), "c": str}
        Schema(s).collect_fallbacks()
        assert s["a"].fallback == ("c",) and s["b"].fallback == ("c",)
        assert Schema(s).validate({"c": "z"}) == {"c": "z", "a": "z", "b": "z"}
        assert Schema(s).validate({"b": "y", "c": "z"}) == {"b": "y", "c": "z", "a": "z"}
        with pytest.raises(SchemaFallbackError) as ei:
            Schema(s).validate({"b": "y"})
        assert ei.value.args[0] == ("c",)

    def test_no_fallback_same_object(self):
        data = {"a": 1}
        assert Schema({"a": int}).apply_fallback(data) is data
        assert Schema(str).collect_fallbacks() is None and Schema(str).apply_fallback(data) is data

    def test_wildcard(self):
        s = {"default_mtu": int,
             "intf": {Any(): {Optional("speed"): int, Optional("mtu"): Fallback(int, "default_mtu")}}}
        out = Schema(s).validate({"default_mtu": 1500, "intf": {"Gi1": {"speed": 1}, "Gi2": {"mtu": 9000}}})
        assert out["intf"] == {"Gi1": {"speed": 1, "mtu": 1500}, "Gi2": {"mtu": 9000}}


class TestPath:
    def test_equality(self):
        a = Any()
        assert Path((1, a, 3)) == Path((1, 2, 3)) and Path((1, 2, 3)) == Path((1, a, 3))
        assert not (Path((1, 2)) == (1, 2)) and not ((1, 2) == Path((1, 2)))
        assert not Path((a,)) == Path((a, a))
        assert Path(()) == Path(()) and not Path(()).is_dynamic()
        assert hash(Path((1, "a"))) == hash((1, "a"))

    def test_patterns_left_only(self):
        assert Path(("kick",)) == Path(("kickstart",))
        assert not Path(("kickstart",)) == Path(("kick",))
        assert Path((".*", "b$")) == Path(("x", "b")) and not Path(("b$",)) == Path(("bc",))

        class S(str):
            pass
        assert not Path((S("k"),)) == Path(("kick",))

    def test_unwrapping(self):
        assert Path((Optional("a"),)) == Path(("a",))
        assert not Path((Default(str, "a"),)) == Path(("a",))
        assert Path((Optional(Any()),)) == Path(("zz",))
        assert not Path((Optional(Any()),)).is_dynamic()
        assert Path((1, Any())).is_dynamic()

    def test_bad_pattern(self):
        import re
        with pytest.raises(re.error):
            Path(("(",)) == Path(("x",))

    def test_missing_from(self):
        a = Any()
        known = [(1, 2, 3), (2, 3, 4)]
        assert Path((1, a, 2)).missing_from(known) == [(1, 2, 2)]
        assert known == [(1, 2, 3), (2, 3, 4)]
        assert Path((1, 2, 3)).missing_from(known) == []
        assert Path((1, 2, 3)).missing_from([Path((1, 2, 3))]) == []
        assert Path((9, 9, 9)).missing_from(known) == [(9, 9, 9)]
        assert Path((1, 2)).missing_from(known) == [(1, 2)]
        o = Optional("x")
        assert Path((a, o)).missing_from([("p", "y")]) == [("p", "x")]
        assert Path((o,)).missing_from([]) == [(o,)]

    def test_missing_from_does_not_use_patterns(self):
        assert Path((Any(), "x")).missing_from([("C++", "y")]) == [("C++", "x")]
        assert Path(("a",)).missing_from([("ab",)]) == [("a",)]


@pytest.mark.parametrize("schema, data, expect", [
    ({Optional("a"): int, Any(): str}, {"a": 1, "b": "x"}, {"a": 1, "b": "x"}),
    ({"a": int, Any(): str}, {"b": "x", "a": 2}, {"b": "x", "a": 2}),
    ({str: int, Any(): str}, {"b": 1}, {"b": 1}),
    ({Optional("a"): {"x": int}, Optional("a", description="2"): dict}, {"a": {}}, None),
])
def test_key_matching_order(schema, data, expect):
    if expect is None:
        # the first marker's value misses a key, the second accepts it: still missing
        with pytest.raises(SchemaMissingKeyError):
            Schema(schema).validate(data)
        return
    out = Schema(schema).validate(data)
    assert out == expect and list(out) == list(expect)


@pytest.mark.parametrize("schema", [
    {Optional("a"): int, Optional("a", description="2"): str},
    {Optional(str): int, Any(): str},
])
def test_first_matching_key_with_bad_value_ends_the_run(schema):
    with pytest.raises(SchemaTypeError):
        Schema(schema).validate({"a": "x"})


def test_schema_dict_changed_between_validations():
    schema = {"a": int}
    assert Schema(schema).validate({"a": 1}) == {"a": 1}
    schema[Optional("b")] = str
    assert Schema(schema).validate({"a": 1, "b": "x"}) == {"a": 1, "b": "x"}


def test_missed_mirrors_the_last_run():
    node = Schema({"x": {"y": int}})
    with pytest.raises(SchemaMissingKeyError):
        node.validate({"x": {}})
    assert node.missed == [["x"]]
    node.validate({"x": {"y": 1}})
    assert node.missed == []


def test_two_wildcards_fill_only_existing_pairs():
    schema = {Any(): {Any(): {"x": Default(int, 0), Optional("z"): int}}}
    data = {"a": {"p": {"z": 1}}, "b": {"q": {"x": 5}}}
    assert Schema(schema).validate(data) == {"a": {"p": {"z": 1, "x": 0}}, "b": {"q": {"x": 5}}}


def test_marker_key_changed_after_use():
    marker = Optional("a")
    schema = {marker: int}
    assert Schema(schema).validate({"a": 1}) == {"a": 1}
    marker.schema = "b"
    assert Schema(schema).validate({"b": 1}) == {"b": 1}
    with pytest.raises(SchemaUnsupportedKeyError):
        Schema(schema).validate({"a": 1})


class TestHostileSchemas:
    @pytest.mark.parametrize("combinator", [Or, And])
    def test_validators_emptying_the_list_being_walked(self, combinator):
        schemas = []

        def first(x):
            schemas.clear()  # drops the validators after this one
            if combinator is Or:
                raise ValueError("no")
            return x + 1

        node = combinator(int)
        node.schemas = schemas
        schemas.extend([Use(first), Use(lambda x: x * 10), str])
        if combinator is Or:
            with pytest.raises(SchemaError, match="does not match 5$"):
                node.validate(5)
        else:
            assert node.validate(5) == 6

    def test_fallback_path_longer_than_it_yields(self):
        class Path(tuple):
            def __len__(self):
                return 9

        f = Fallback(str, "a")
        f.fallback = Path(("a", "c"))
        assert Schema({"a": {"c": str}, "b": f}).validate({"a": {"c": "x"}}) == {"a": {"c": "x"}, "b": "x"}

    def test_missing_key_error_keys_longer_than_they_yield(self):
        class Keys(list):
            def __len__(self):
                return 50

        def raising(x):
            raise SchemaMissingKeyError([["p"]], Keys(["k"]))

        with pytest.raises(SchemaMissingKeyError) as ei:
            Schema({"a": Use(raising), "b": int}).validate({"a": 1})
        assert ei.value.args[:2] == ([[], ["p"]], ["b", "k"])
