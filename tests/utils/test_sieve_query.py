import pytest

from orvane.utils import sieve as mod
from orvane.utils.sieve import Sieve

D = {"intf": {"Gi1": {"mtu": 1500}, "Gi2": {"mtu": 9000}}}
run = Sieve.str_to_sieve_query
valid = Sieve.query_validator
split = Sieve._splitted_query_list


@pytest.mark.parametrize("query, expected", [
    ("contains('Gi1').get_values('mtu')", ["contains('Gi1')", "get_values('mtu')"]),
    ("contains('Gi1');get_values('mtu')", ["contains('Gi1')", "get_values('mtu')"]),
    ("contains('10.1.1.1').count()", ["contains('10.1.1.1')", "count()"]),
    ("contains('a')._subdict(1)", ["contains('a')._subdict(1)"]),
    ("contains('a').1x()", ["contains('a').1x()"]),
    ("contains('Gi1'). get_values('mtu')", ["contains('Gi1'). get_values('mtu')"]),
    ("contains('x').été()", ["contains('x')", "été()"]),
    ("contains('a;b')", ["contains('a", "b')"]),
    ("contains('x).y')", ["contains('x)", "y')"]),
    ("count();;count()", ["count()", "", "count()"]),
    ("", [""]),
    (5, ["5"]),
    (["count()", "count()"], []),
])
def test_splitting(query, expected):
    assert split(query) == expected
    assert Sieve().__class__._splitted_query_list(query) == expected


@pytest.mark.parametrize("query, expected", [
    ("contains('Gi1').get_values('mtu')", True),
    ("get_values('mtu').count()", True),
    ("contains('Gi1').bogus(1)", False),
    ("contains", False),
    ("", False),
    (["count()"], False),
    (5, False),
    ("_subdict(1)", True),
    ("__len__()", True),
    ("count( )", True),
    ("count() trailing", True),
    ("count();;count()", False),
])
def test_validation(query, expected):
    assert valid(query) is expected


@pytest.mark.parametrize("query, expected", [
    ("contains('Gi1').get_values('mtu')", [1500]),
    ("contains('Gi1');get_values('mtu')", [1500]),
    ("contains('Gi1')", {"intf": {"Gi1": {"mtu": 1500}}}),
    ("contains('Gi1').count()", 1),
    ("count( )", 2),
    ("count() and more", 2),
    ("get_values('mtu', index=0)", 1500),
    ("get_values('mtu', conditions_key_value={'mtu': 9000})", [9000]),
    ("value_operator('mtu', '>', -1).count()", 2),
    ("not_contains('Gi1')", {"intf": {"Gi2": {"mtu": 9000}}}),
    ("not_contains('Gi1', level=2)", {}),
    ("contains_key_value('intf', 'Gi.*', value_regex=True).get_values('[1]')", ["Gi1", "Gi2"]),
    ("contains('Gi1'). get_values('mtu')", D),  # one call: contains('mtu')
    (["contains('Gi1')"], D),
])
def test_running(query, expected):
    assert run(D, query) == expected


def test_running_leaves_output_alone_and_empty_output():
    before = repr(D)
    run(D, "contains('Gi1').get_values('mtu')")
    assert repr(D) == before
    assert run(None, "contains('x')") == {}
    assert run({}, "get_values('mtu')") == []


def test_broken_chain():
    with pytest.raises(Exception) as e:
        run(D, "get_values('mtu').count()")
    assert type(e.value) is Exception
    assert str(e.value) == ("The output of the previous function does not provide the "
                            "appropriate input for the next function ==> get_values('mtu')")


def test_bad_output():
    with pytest.raises(Exception) as e:
        run(5, "count()")
    assert type(e.value) is Exception
    assert str(e.value).startswith(
        "Issue creating filtering object, as the output is not as expected, ")
    assert isinstance(e.value.__context__, TypeError)
    assert str(e.value.__context__) in str(e.value)


@pytest.mark.parametrize("query, error", [
    ("bogus()", AttributeError),
    ("contains(Gi1)", ValueError),
    ("contains(__import__('os'))", ValueError),
    ("contains(__import__('os').getcwd())", SyntaxError),  # split after ")"
    ("contains('a'", AttributeError),  # no match
    ("contains('a');;count()", AttributeError),
    ("contains(1) + (2)", AttributeError),
    ("contains('a',,)", SyntaxError),
    ("count(5)", TypeError),
    ("contains('a;b')", AttributeError),
])
def test_run_failures(query, error):
    with pytest.raises(error):
        run(D, query)


def test_literals_only_are_evaluated(monkeypatch):
    calls = []
    monkeypatch.setattr(Sieve, "probe", lambda self, *a, **k: calls.append((a, k)) or self,
                        raising=False)
    run(D, "probe(-1, 2.5, 'x', None, True, (1, 2), [3], {'k': {4}}, key='v')")
    assert calls == [((-1, 2.5, "x", None, True, (1, 2), [3], {"k": {4}}), {"key": "v"})]


def test_class_is_reached_through_module_name(monkeypatch):
    class Other(Sieve):
        def count(self):
            return "other"

    monkeypatch.setattr(mod, "Sieve", Other)
    assert Sieve.str_to_sieve_query(D, "count()") == "other"
    assert Sieve.query_validator("count()") is True
