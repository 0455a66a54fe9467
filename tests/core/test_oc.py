"""The shared helpers: argument parsing, descriptors, chaining, globals."""
import inspect
import pickle
import signal
import time
import weakref

import pytest

import _octest as t


def test_positional_keyword_and_var_parts():
    assert t.echo(1, d=2) == [1, None, 1, 2, "x", (), {}]
    assert t.echo(1, 2, 3, 4, 5, d=6, z=7) == [1, 2, 3, 6, "x", (4, 5), {"z": 7}]
    # a positional-only name given by keyword lands in **kw, as in Python
    assert t.echo(1, d=0, a=9)[-1] == {"a": 9}


def _py_given(a=None, b=None):
    pass


@pytest.mark.parametrize("call, message", [
    (lambda f: f(1, 2, 3), "takes from 0 to 2 positional arguments but 3 were given"),
    (lambda f: f(1, a=2), "got multiple values for argument 'a'"),
    (lambda f: f(c=1), "got an unexpected keyword argument 'c'"),
])
def test_error_texts_match_python(call, message):
    with pytest.raises(TypeError) as py_err:
        call(_py_given)
    with pytest.raises(TypeError) as c_err:
        call(t.given)
    assert str(py_err.value) == "_py_given() " + message
    assert str(c_err.value) == "given() " + message


def test_missing_arguments_and_method_counts():
    with pytest.raises(TypeError, match=r"^echo\(\) missing 1 required positional argument: 'a'$"):
        t.echo()
    with pytest.raises(TypeError, match=r"^echo\(\) missing 1 required keyword-only argument: 'd'$"):
        t.echo(1)
    with pytest.raises(TypeError, match=r"^Box\.m\(\) takes from 2 to 3 positional arguments but 4 were given$"):
        t.Box().m(1, 2, 3)


def test_given_tracks_explicit_arguments():
    assert t.given(b=None) == [False, True]


def test_signatures_for_inspect():
    assert str(inspect.signature(t.echo)) == "(a, b=None, /, c=1, *args, d, e='x', **kw)"
    sig = inspect.signature(t.Box.m)
    assert list(sig.parameters) == ["self", "key", "default", "flag"]
    assert sig.parameters["flag"].kind is inspect.Parameter.KEYWORD_ONLY


@pytest.mark.parametrize("how, cause, suppress", [("from", KeyError, True), ("none", None, True), ("ctx", None, False)])
def test_chaining(how, cause, suppress):
    with pytest.raises(ValueError) as err:
        t.chain(how)
    exc = err.value
    assert (type(exc.__cause__) if exc.__cause__ else None) is cause
    assert exc.__suppress_context__ is suppress
    if how != "none":
        assert isinstance(exc.__context__, KeyError)


def test_globals_read_at_call_time(monkeypatch):
    assert t.call_global([1]) == "[1]"
    monkeypatch.setattr(t, "target", len)
    assert t.call_global([1]) == 1
    monkeypatch.delattr(t, "target")
    with pytest.raises(NameError, match="name 'target' is not defined"):
        t.call_global(1)


def test_cxx_exception_becomes_runtime_error():
    with pytest.raises(RuntimeError, match="boom"):
        t.cxx_throw()


def test_class_is_ordinary():
    b = t.Box(3)
    assert type(t.Box) is type and t.Box.__bases__ == (dict,)
    assert t.Box.__module__ == "_octest" and t.Box.__doc__ == "A box."
    assert b.x == 3 and b.__dict__ == {"_x": 3}
    assert list(t.Box.__dict__)[:5] == ["__module__", "__doc__", "__init__", "m", "x"]
    b["k"] = 1
    copy = pickle.loads(pickle.dumps(b))
    assert copy.__dict__ == {"_x": 3} and dict(copy) == {"k": 1}
    assert weakref.ref(b)() is b
    del b.x
    assert b.__dict__ == {}

    class Sub(t.Box):
        def m(self, *a, **k):
            return ("sub", super().m(*a, **k))

    s = Sub(4)
    assert s.x == 4 and s.m(1)[0] == "sub" and s.m(1)[1][1] == [1, None, False]


def test_interned_literal_is_one_object():
    class A:
        name = "x"

    assert t.read_name(A()) == "x" and t.read_name(A) == "x"
    with pytest.raises(AttributeError):
        t.read_name(1)


def test_one_body_serves_one_callable_unless_tagged():
    with pytest.raises(RuntimeError, match="one C body registered for two callables: echo and Twice.a"):
        t.register_twice()
    cls = t.register_tagged()
    for name in ("a", "b"):
        with pytest.raises(TypeError, match=r"^Tagged\.%s\(\) missing 1 required positional argument: 'x'$" % name):
            getattr(cls(), name)()


def test_write_whole_replaces_atomically(tmp_path):
    import os, stat
    target = tmp_path / "out.json"
    t.write_whole(target, "caf\u00e9")
    assert target.read_bytes() == "caf\u00e9".encode()
    umask = os.umask(0o022)
    os.umask(umask)
    assert stat.S_IMODE(target.stat().st_mode) == 0o666 & ~umask
    target.chmod(0o600)
    t.write_whole(str(target), b"\x00raw")
    assert target.read_bytes() == b"\x00raw" and stat.S_IMODE(target.stat().st_mode) == 0o600
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.json"]


def test_write_whole_failures_keep_the_old_file(tmp_path):
    target = tmp_path / "keep.txt"
    target.write_text("old")
    with pytest.raises(UnicodeEncodeError):
        t.write_whole(target, "\u00e9", "ascii")
    with pytest.raises(TypeError, match="data must be str or bytes, not int"):
        t.write_whole(target, 5)
    with pytest.raises(FileNotFoundError):
        t.write_whole(tmp_path / "missing" / "x.txt", "new")
    (tmp_path / "adir").mkdir()
    with pytest.raises(IsADirectoryError):
        t.write_whole(tmp_path / "adir", "new")
    assert target.read_text() == "old"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["adir", "keep.txt"]


def _collect(*args, **kwargs):
    return args, kwargs


def test_calls_pass_positionals_then_keywords_at_any_length():
    assert t.call_short(_collect) == ((1, 2), {"c": 3})
    assert t.call_long(_collect) == (tuple(range(10)), {"j": 10, "k": 11})

    class Obj:
        def m(self, *args, **kwargs):
            return self, args, kwargs

    o = Obj()
    assert t.call_method_long(o) == (o, tuple(range(10)), {"k": 10})
    with pytest.raises(SystemError, match="more keyword names than arguments"):
        t.call_too_many_names(_collect)


class _Broken:
    def __bool__(self):
        raise ZeroDivisionError("bool")

    @property
    def odd(self):
        raise ZeroDivisionError("odd")


def test_truth_and_attr_or_none_let_other_errors_through():
    assert [t.truth(v) for v in (True, False, None, 0, [1], "")] == [True, False, False, False, True, False]
    with pytest.raises(ZeroDivisionError):
        t.truth(_Broken())
    assert t.attr_or_none(_Broken(), "missing") is None
    assert t.attr_or_none(_Broken(), "__class__") is _Broken
    with pytest.raises(ZeroDivisionError):
        t.attr_or_none(_Broken(), "odd")


class _AlwaysEqual:
    def __eq__(self, other):
        return True

    __hash__ = object.__hash__


class _Text(str):
    # equal to the text of its own upper case too
    def __eq__(self, other):
        return isinstance(other, str) and other in (str(self), self.upper())

    __hash__ = str.__hash__


_NAN = float("nan")
_SCALARS = list(range(40)) + ["a", "b", None, 2.5, -0.0, _NAN, 2 ** 70]


@pytest.mark.parametrize("seq, probes", [
    # builtin scalars: answered from a set once asked often enough
    (_SCALARS, [0, False, True, 1.0, 0.0, "a", "c", None, 2.5, 2 ** 70, float(2 ** 70), _NAN, float("nan"), 41]),
    (tuple(_SCALARS), ["b", 3, 3.0, "3", None, 99] * 3),
    # an item or a probe whose == is its own, or no hash: the sequence's own test
    (_SCALARS + [[]], [0, "a", "zz", 2.5, 99] * 3),
    (_SCALARS + [_AlwaysEqual()], [0, "zz", 99, None] * 3),
    ([_Text("x")] + _SCALARS, ["X", "x", "y"] * 3),
    (_SCALARS, [_AlwaysEqual(), 0, _Text("A"), "A"] * 3),
    ({i: i for i in range(30)}, [1, 40, "a"] * 3),
    (set(range(30)), [1, 40, "a"] * 3),
])
def test_members_answer_as_the_sequence_does(seq, probes):
    assert t.members(seq, probes) == [p in seq for p in probes]


def test_members_follow_a_list_changed_between_probes():
    seq = list(range(100))
    changes = {3: lambda: seq.append("new"), 5: lambda: seq.remove(7), 7: lambda: seq.__setitem__(0, "zero"),
               9: lambda: seq.__setitem__(slice(None), ["only"] * 20)}
    probes = ["new", 7, 0, "zero", "only"] * 3
    expected = []

    def between(i):
        changes.get(i, lambda: None)()

    for i, p in enumerate(probes):
        expected.append(p in seq)
        between(i)
    seq[:] = list(range(100))
    assert t.members(seq, probes, between) == expected


def test_members_follow_a_change_made_by_a_probe():
    seq = list(range(100))

    class Grows:
        def __eq__(self, other):
            if "late" not in seq:
                seq.append("late")
            return False

        __hash__ = object.__hash__

    probes = ["late"] * 6 + [Grows()] + ["late"] * 6
    assert t.members(seq, probes) == [False] * 7 + [True] * 6


def test_members_follow_a_change_made_by_a_signal_handler():
    seq = list(range(100))
    probes = [-1] * 3_000_000
    old = signal.signal(signal.SIGALRM, lambda *_: seq.append(-1))
    signal.setitimer(signal.ITIMER_REAL, 0.01)
    try:
        got = t.members(seq, probes)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    assert seq[-1] == -1, "the alarm came after the probes: make them more"
    # answered as the list was at each probe: absent until the handler ran
    assert got == sorted(got) and got[-1] and not got[0]


def test_members_of_many_scalars_take_the_set():
    seq = list(range(200_000))
    start = time.monotonic()
    assert t.members(seq, seq[::-1]) == [True] * len(seq)
    # the scan would compare 2e10 pairs
    assert time.monotonic() - start < 5


def test_poll_signals_polls_at_a_bounded_interval():
    # at most every 4096 steps, and at every step that counts as many
    assert t.polls(4096 * 5) == 5
    assert t.polls(7, 4096) == 7
    assert t.polls(3, 10 ** 6) == 3
