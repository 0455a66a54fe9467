"""The verification section container: serial and forked runs, results
from the reporter, duplicate section ids."""
import inspect
import os
import types

import pytest

from kestro import results
from kestro.reporter import Reporter
from kestro.reporter.exceptions import DuplicateIDError
from kestro.trelvo import Testcase, executer, test
from kestro.trelvo.container import TestContainer
from orvane.harness import section_finder as sf
from orvane.harness.section_finder import Verifications, run


class Checks(Testcase):
    """Verification sections: each writes its process id to `out/<uid>`."""

    @test
    def passes(self, out):
        _mark(out, "passes")

    @test
    def fails(self, section, out):
        _mark(out, "fails")
        section.failed("not as before")

    @test
    def exits(self, out):
        _mark(out, "exits")
        os._exit(3)

    @test
    def aborts(self, out):
        os.kill(os.getpid(), 9)


def _mark(out, name):
    with open(os.path.join(out, name), "w") as f:
        f.write(str(os.getpid()))


def sections(case, *names):
    by_name = {s.uid: s for s in case}
    return [by_name[n] for n in names]


@pytest.fixture
def reporter(tmp_path):
    return Reporter(tmp_path)


@pytest.fixture
def out(tmp_path):
    path = tmp_path / "out"
    path.mkdir()
    return str(path)


def container(reporter, out, *names, **kwargs):
    c = Verifications(uid="verifications", reporter=reporter, **kwargs)
    case = Checks(uid="checks", parent=c, parameters={"out": out})
    c.verifiers.extend(sections(case, *names))
    return c


def test_module_frame():
    names = [n for n in vars(sf) if not n.startswith("__")]
    assert names == ["mp", "executer", "TestContainer", "Errored", "DuplicateIDError",
                     "multiprocessing", "Verifications", "run"]
    assert sf.multiprocessing.get_start_method() == "fork"
    assert sf.executer is executer and sf.TestContainer is TestContainer
    assert Verifications.__bases__ == (TestContainer,)
    assert [n for n in Verifications.__dict__ if not n.startswith("__") or n.endswith("__") and
            n in ("__init__", "__iter__", "__str__", "__call__")] == \
        ["__init__", "__iter__", "__str__", "__call__"]
    assert str(inspect.signature(run)) == "(section)"
    assert run.__doc__.endswith("wrap the usual executor to provide context")
    with pytest.raises(TypeError):
        run()


@pytest.mark.parametrize("kwargs, stored, context", [
    ({}, False, "Verifications"),
    ({"parallel_verifications": True}, True, "ParallelVerifications"),
    ({"parallel_verifications": 1}, 1, "ParallelVerifications"),
    ({"parallel_verifications": ""}, "", "Verifications"),
])
def test_construction(kwargs, stored, context):
    c = Verifications(uid="v", **kwargs)
    assert c.parallel_verifications == stored and type(c.parallel_verifications) is type(stored)
    assert c.__context_type__ == context and c.verifiers == []
    assert str(c) == "testcase v"


def test_every_keyword_reaches_the_base():
    seen = {}

    class Base(TestContainer):
        def __init__(self, *args, **kwargs):
            seen.update(args=args, kwargs=kwargs)
            super().__init__(*args, **kwargs)

    class V(Verifications, Base):
        pass

    V("v", parallel_verifications=True, parameters={"a": 1})
    assert seen == {"args": ("v",), "kwargs": {"parallel_verifications": True, "parameters": {"a": 1}}}


def test_iteration_reads_the_list_at_the_first_request():
    c = Verifications(uid="v")
    it = iter(c)
    c.verifiers = ["a", "b"]
    assert list(it) == ["a", "b"]
    assert list(c) == ["a", "b"]


def test_serial_run_rolls_up_and_merges_keywords(reporter, out):
    c = container(reporter, out, "passes", "fails")
    with c:
        assert c(extra=1) is None
    assert c.parameters["extra"] == 1
    assert c.result == results.Failed
    assert [s.result for s in c.verifiers] == [results.Passed, results.Failed]
    assert open(os.path.join(out, "passes")).read() == str(os.getpid())
    with pytest.raises(TypeError):
        c(1)


def test_empty_container_reads_the_reporter(reporter):
    c = Verifications(uid="v", reporter=reporter, parameters={"a": 1})
    c.result = results.Passed
    with c:
        c(b=2)
    assert c.result is None and c.parameters == {"a": 1, "b": 2}


def test_duplicate_section_id_is_errored(reporter, out):
    c = container(reporter, out, "passes", "passes")
    with c:
        c()
    first, second = c.verifiers
    assert first is second  # one section object listed twice
    assert second.result == results.Errored
    assert second.result.reason == "Duplicate Section ID: passes"


class Exiting(object):
    """A section whose exit raises or lets the execution's error through."""

    def __init__(self, uid, on_exit=None):
        self.uid = uid
        self.on_exit = on_exit
        self.result = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.on_exit:
            raise self.on_exit
        return False

    def __call__(self):
        raise KeyError(self.uid)


def test_duplicate_id_on_exit_and_from_execution(monkeypatch):
    on_exit = Exiting(7, on_exit=DuplicateIDError("again"))
    monkeypatch.setattr(sf, "executer", type("E", (), {"execute": staticmethod(lambda s: None)}))
    run(on_exit)
    assert on_exit.result.reason == "Duplicate Section ID: 7"

    def raise_duplicate(section):
        raise DuplicateIDError("x")
    monkeypatch.setattr(sf.executer, "execute", staticmethod(raise_duplicate))
    plain = Exiting("p")
    run(plain)
    assert plain.result == results.Errored and plain.result.reason == "Duplicate Section ID: p"


def test_serial_error_ends_the_call(monkeypatch, reporter):
    monkeypatch.setattr(sf, "executer", type("E", (), {"execute": staticmethod(lambda s: s())}))
    c = Verifications(uid="v", reporter=reporter)
    c.verifiers = [Exiting("a"), Exiting("b")]
    c.result = "kept"
    ran = []
    monkeypatch.setattr(sf, "run", lambda s: (ran.append(s.uid), sf.executer.execute(s)))
    with pytest.raises(KeyError):
        c()
    assert ran == ["a"] and c.result == "kept"


class Plain(object):
    """A section that enters, runs and exits without a report."""

    def __init__(self, uid):
        self.uid = uid

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


def executer_of(kind, execute):
    """An executer giving execute[0] at each read of its `execute`: a module
    holding it, a module serving it through its __getattr__, a module class
    whose property shadows the module's own entry, or a plain object."""
    if kind == "object":
        return type("E", (), {"execute": property(lambda self: execute[0])})()
    if kind == "module subclass":
        m = type("M", (types.ModuleType,), {"execute": property(lambda self: execute[0])})("ex")
        m.__dict__["execute"] = "shadowed by the property"
        return m
    m = types.ModuleType("ex")
    if kind == "module __getattr__":
        m.__getattr__ = lambda name: execute[0]
    return m


@pytest.mark.parametrize("kind", ["module", "module __getattr__", "module subclass", "object"])
def test_executer_execute_read_for_each_section(monkeypatch, kind):
    seen = []
    execute = [None]
    ex = executer_of(kind, execute)

    def second(section):
        seen.append(("second", section.uid))

    def first(section):
        seen.append(("first", section.uid))
        execute[0] = second
        if kind == "module":
            ex.execute = second

    execute[0] = first
    if kind == "module":
        ex.execute = first
    monkeypatch.setattr(sf, "executer", ex)
    c = Verifications(uid="v", reporter=type("R", (), {"get_section": lambda self: {}})())
    c.verifiers = [Plain("a"), Plain("b")]
    c()
    assert seen == [("first", "a"), ("second", "b")] and c.result is None


class Recording(object):
    """The fork context, recording when each process starts and is joined."""

    def __init__(self, events):
        self.events = events
        self.real = sf.mp.get_context("fork")

    def Process(self, name, target, args):
        real = self.real.Process(name=name, target=target, args=args)
        events = self.events

        class Watched(object):
            exitcode = property(lambda self: real.exitcode)

            def __init__(self):
                self.name = real.name

            def start(self):
                events.append(("start", name))
                real.start()

            def join(self):
                events.append(("join", name))
                real.join()
        return Watched()


def test_parallel_forks_every_section_before_joining(monkeypatch, reporter, out):
    events = []
    monkeypatch.setattr(sf, "multiprocessing", Recording(events))
    c = container(reporter, out, "passes", "fails", parallel_verifications=True)
    with c:
        c()
    assert events == [("start", "passes"), ("start", "fails"), ("join", "passes"), ("join", "fails")]
    # the children ran the sections; their results reach the parent only
    # through the reporter
    pids = {open(os.path.join(out, n)).read() for n in ("passes", "fails")}
    assert str(os.getpid()) not in pids and len(pids) == 2
    assert [s.result for s in c.verifiers] == [None, None]
    assert c.result == results.Failed


def test_parallel_mode_is_read_per_call(reporter, out):
    c = container(reporter, out, "passes")
    c.parallel_verifications = True
    with c:
        c()
    assert c.__context_type__ == "Verifications"
    assert open(os.path.join(out, "passes")).read() != str(os.getpid())
    assert c.verifiers[0].result is None


def test_child_exit_codes_make_the_result_errored(reporter, out):
    c = container(reporter, out, "exits", "passes", "aborts", parallel_verifications=True)
    with c:
        c()
    assert c.result == results.Errored
    assert c.result.reason == ("Verification section 'exits' process ended with exit code 3; "
                               "Verification section 'aborts' process ended with exit code -9")


def test_run_is_read_per_section(monkeypatch, reporter, out):
    seen = []
    monkeypatch.setattr(sf, "run", lambda section: seen.append(section.uid))
    c = container(reporter, out, "passes", "fails")
    with c:
        c()
    assert seen == ["passes", "fails"]


def test_the_call_walks_an_overriding_iteration(monkeypatch, reporter):
    seen = []
    monkeypatch.setattr(sf, "run", seen.append)

    class Reversed(Verifications):
        def __iter__(self):
            return reversed(self.verifiers)
    c = Reversed(uid="r", reporter=reporter)
    c.verifiers = ["a", "b"]
    with c:
        c()
    assert seen == ["b", "a"]
