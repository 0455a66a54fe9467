"""AttributesHelper.format, format_dict, format_list and the Formatter."""
import string
import warnings

import pytest

from orvane.conf.base.attributes import AttributesHelper, UnsupportedAttributeWarning


class Vrf:
    name = "red"
    description = "Red VRF"
    mode = "fast"
    nothing = None


@pytest.fixture
def h():
    return AttributesHelper(Vrf(), "description")


def test_classes():
    assert issubclass(AttributesHelper.Formatter, string.Formatter)
    assert AttributesHelper.Formatter.__qualname__ == "AttributesHelper.Formatter"
    assert issubclass(AttributesHelper.Formatter.ValueNotAllowed, Exception)
    assert issubclass(UnsupportedAttributeWarning, UserWarning)


def test_all_or_nothing(h):
    assert h.format("vrf context {name}") == ""
    assert h.format("vrf context {name}", force=True) == "vrf context red"
    assert h.format("description {description}") == "description Red VRF"
    h.obj.description = None
    assert h.format("description {description}") == ""


@pytest.mark.parametrize("template, kwargs, expected", [
    ("my arg {my_arg}", dict(my_arg=123), "my arg 123"),
    ("my arg 0x{my_arg:08x}", dict(my_arg=123), "my arg 0x0000007b"),
    ("v {x}", dict(x=None), "v None"),
    ("{name}", dict(name="kw wins"), "kw wins"),
    ("{force}", dict(force="f"), "f"),
    ("{name} {description}", dict(force=False, force_name=True), "red Red VRF"),
    ("{nothing}", dict(force=True, default="dflt"), "dflt"),
    ("{nothing}", dict(force=True, default="d", transform=str.upper), "D"),
    ("{description} {name}", dict(force=True, transform=str.upper, transform_name=None), "RED VRF red"),
    ("{{literal}}", {}, "{literal}"),
    ("{description:{width}}", dict(width=9), "Red VRF  "),
    ("{description:{name}}", {}, ""),
    ("{description:{description:{name}}}", {}, ""),  # the innermost field is looked up first
])
def test_format_cases(h, template, kwargs, expected):
    assert h.format(template, **kwargs) == expected


def test_positional_fields(h):
    assert h.format("first {0} then {1}", "a", "b") == "first a then b"
    assert h.format("{} and {}", "a", "b") == "a and b"
    with pytest.raises(ValueError):
        h.format("first {0} then {}", "a", "b")
    with pytest.raises(IndexError):
        h.format("{3}", "a")
    with pytest.raises(ValueError):
        h.format("{description")


def test_accessors_are_not_filtered(h):
    assert h.format("{name.upper}", force_name=True).startswith("<built-in method upper")


@pytest.mark.parametrize("transform, message_end", [
    ({"slow": 1}, "'fast'"),
    (lambda v: int(v), "invalid literal for int() with base 10: 'fast'"),
    (5, "'int' object is not callable"),
])
def test_rejecting_transforms_warn_once(transform, message_end):
    h = AttributesHelper(Vrf())
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert h.format("{mode} {mode}", transform=transform) == ""
    assert len(caught) == 1 and caught[0].category is UnsupportedAttributeWarning
    assert str(caught[0].message) == "mode = 'fast': " + message_end


def test_transform_edge_cases():
    h = AttributesHelper(Vrf())
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert h.format("{mode}", transform=lambda v: None) == ""
        assert h.format("{mode}", transform={"fast": "FAST"}) == "FAST"

    def key_error(v):
        raise KeyError(v)

    with pytest.raises(KeyError):
        h.format("{mode}", transform=key_error)
    h.obj.listed = [1]
    with pytest.raises(TypeError):  # unhashable value in a lookup table
        h.format("{listed}", transform={"x": 1})
    # explicit keyword values skip the selection and the transforms
    assert h.format("{mode}", mode=[1], transform={"x": 1}) == "[1]"


@pytest.mark.parametrize("template", ["{mode}", "x {mode} {name}", "{mode:>9}", "{0}{mode}"])
def test_value_not_allowed_raised_by_a_transform_empties_the_result(template):
    def refuse(value):
        raise AttributesHelper.Formatter.ValueNotAllowed("mode")

    h = AttributesHelper(Vrf())
    assert h.format(template, "p", transform=refuse) == ""
    assert h.format_list([template], "p", transform=refuse) == []
    assert h.format_dict({template: "v"}, "p", transform=refuse) == {}


def test_format_dict_and_list(h):
    assert h.format_dict({"d {description}": "{description}", "x": "{description}!"}) == {
        "d Red VRF": "Red VRF", "x": "Red VRF!"}
    assert h.format_dict({"a": "{description}", "b": "{name}"}) == {}
    assert h.format_dict({"{k}": "1", "{k2}": "2"}, k="same", k2="same") == {"same": "2"}
    assert h.format_list(["{description}", "plain"]) == ["Red VRF", "plain"]
    assert h.format_list(["{description}", "{name}"]) == [] and h.format_list([]) == []
    with pytest.raises(AttributeError):
        h.format_dict(["not a mapping"])


def test_formatter_directly(h):
    f = AttributesHelper.Formatter(h)
    assert f.attributes is h
    with pytest.raises(AttributesHelper.Formatter.ValueNotAllowed) as err:
        f.get_value("name", (), {})
    assert err.value.args == ("name",)
    assert f.get_value(0, ("p",), {}) == "p"


def test_subclass_formatter_is_used():
    class Loud(AttributesHelper):
        class Formatter(AttributesHelper.Formatter):
            def format_field(self, value, spec):
                return str(value).upper()

    assert Loud(Vrf()).format("{name}") == "RED"


@pytest.mark.parametrize("template", [
    "plain", "", "{{}}", "a {{b}} {name}", "}}{name}{{", "{name}{description}", "ünï {name} ☃",
    "{name:>6}|{description!r}", "{name.upper.__name__}", "{missing_kw}", "{ name}",
])
def test_same_text_as_str_format(template):
    values = {"name": "red", "description": "Red VRF", "missing_kw": 7, " name": 1}
    obj = Vrf()
    setattr(obj, " name", 1)
    setattr(obj, "missing_kw", 7)
    assert AttributesHelper(obj).format(template) == template.format(**values)


@pytest.mark.parametrize("template", ["{", "}", "{name", "a } b", "{name!x}"])
def test_malformed_templates_raise_like_str_format(template):
    with pytest.raises(ValueError):
        template.format(name="red")
    with pytest.raises(ValueError):
        AttributesHelper(Vrf()).format(template)


def test_fields_nested_too_deep():
    with pytest.raises(ValueError, match="^Max string recursion exceeded$"):
        AttributesHelper(Vrf()).format("{name:{name:{w}}}", w=3)


def test_template_that_is_not_a_string():
    with pytest.raises(TypeError):
        AttributesHelper(Vrf()).format(5)


def test_format_asks_the_helpers_own_value_generator():
    class Upper(AttributesHelper):
        def value_generator(self, name, **kwargs):
            for value in super().value_generator(name, **kwargs):
                yield str(value).upper()

    h = Upper(Vrf())
    assert h.format("vrf {name}") == "vrf RED" and h.format("{name:>4}") == " RED"
    assert h.value("name") == "RED"


@pytest.mark.parametrize("kwargs, controls", [
    ({}, {}),
    (dict(force=True), dict(force=True)),
    (dict(force=False, force_name=True, default_name="d", inherited=False),
     dict(force=True, default="d", inherited=False)),
    (dict(default="g", default_description="other field"), dict(default="g")),
    (dict(transform=str.upper), {}),
])
def test_replaced_value_generator_gets_the_fields_controls(kwargs, controls):
    seen = []

    class Recording(AttributesHelper):
        def value_generator(self, name, **given):
            seen.append((name, given))
            yield "v"

    assert Recording(Vrf()).format("{name}", **kwargs) == ("V" if "transform" in kwargs else "v")
    assert seen == [("name", controls)]


def test_format_arguments():
    h = AttributesHelper(Vrf())
    assert h.format(format_string="{name}", force=True) == "red"
    assert h.format("{0}-{x}", "p", x="k") == "p-k"
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'format_string'"):
        h.format()
    with pytest.raises(TypeError, match="got multiple values for argument 'format_string'"):
        h.format("a", format_string="b")


def test_result_is_a_plain_str():
    class Fancy(str):
        def __format__(self, spec):
            return Fancy("F")

    v = Vrf()
    v.name = Fancy("x")
    for template in ("{name}", "a {name}", "{name}{name}"):
        out = AttributesHelper(v).format(template)
        assert type(out) is str and out == template.format(name=v.name)
