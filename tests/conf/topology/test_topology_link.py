import gc
import subprocess
import sys
import weakref

import pytest

import kestro.topology.link as framework_link
from kestro.topology.exceptions import DuplicateInterfaceConnectionError, LinkError
from orvane.conf.base import link as link_mod
from orvane.conf.base.base import Base
from orvane.conf.base.decorator import log_it
from orvane.conf.base.exceptions import LoopbackConnectionTypeError, SingleLoopbackConnectionError
from orvane.conf.base.link import EmulatedLink, Link, LoopbackLink, VirtualLink

from topology_helpers import BaseInterface, Device, LoopbackInterface, Recorder, topo  # noqa: F401

pytestmark = pytest.mark.filterwarnings("ignore::UserWarning")


def test_real_bases_and_compiled_members():
    assert Link.__mro__[1:3] == (Base, framework_link.Link)
    assert isinstance(Link("x"), framework_link.Link)
    for cls in (LoopbackLink, VirtualLink, EmulatedLink):
        assert cls.__bases__ == (Link,)
    # Built from C callables, not Python source.
    assert type(Link.__dict__["__init__"]).__name__ == "method_descriptor"
    assert type(Link.__dict__["testbed"]).__name__ == "method_descriptor"
    assert Link.__module__ == "orvane.conf.base.link"


def test_log_it_wraps_exactly_the_named_methods():
    wrapped = {n for n, v in vars(Link).items() if getattr(v, "__log_it__", False)}
    assert wrapped == {"connect_interface", "disconnect_interface", "find_interfaces",
                       "add_feature", "remove_feature", "find_features"}
    loop = {n for n, v in vars(LoopbackLink).items() if getattr(v, "__log_it__", False)}
    assert loop == {"connect_interface"}
    assert type(Link.__dict__["connect_interface"].__wrapped__).__name__ == "method_descriptor"


def test_log_it_is_read_when_the_class_is_made():
    # The wrapper stands in the class: replacing the module's log_it later
    # changes nothing.
    before = Link.__dict__["add_feature"]
    link_mod.log_it = lambda f: pytest.fail("log_it called after class creation")
    try:
        Link("y").add_feature(Recorder())
    finally:
        link_mod.log_it = log_it
    assert Link.__dict__["add_feature"] is before


def test_new_link_state():
    link = Link("x")
    assert link.aliases == [] and link.features == set()
    assert list(link.interfaces) == [] and link.obj_state == "active"
    assert link.devices == () and link.testbed() is None
    assert "testbed" not in vars(link)
    assert Link._name is None and Link._testbed is None and Link.interfaces is None


def test_keywords_reach_the_base_initialisation(topo):
    link = Link("x", aliases=["other"], testbed=topo.tb, colour="blue")
    assert link.aliases == ["other"] and link.colour == "blue"
    assert "testbed" not in vars(link) and isinstance(link._testbed, weakref.ref)
    assert link.testbed() is topo.tb and link in topo.tb.links


def test_interfaces_by_position_and_devices_once(topo):
    link = Link("x", [], [topo.i1, topo.i2])
    assert list(link.interfaces) == [topo.i1, topo.i2]
    assert topo.i1.link is link and topo.i2.link is link
    assert link.devices == (topo.r1,)


def test_interfaces_connect_before_features_are_added(topo):
    seen = []

    class Spy(Recorder):
        def _on_added_from_link(self, link):
            seen.append(list(link.interfaces))

    Link("x", [Spy()], [topo.i2])
    assert seen == [[topo.i2]]


def test_connect_twice_and_disconnect_unknown(topo):
    link = Link("x")
    link.connect_interface(interface=topo.i2)
    with pytest.raises(DuplicateInterfaceConnectionError) as e:
        link.connect_interface(topo.i2)
    assert e.value.args == ("i2", "x")
    assert list(link.interfaces) == [topo.i2]
    with pytest.raises(LinkError) as e:
        link.disconnect_interface(topo.j1)
    assert type(e.value) is LinkError and e.value.args == ("j1", "x")
    link.disconnect_interface(topo.i2)
    assert topo.i2.link is None and list(link.interfaces) == []


def test_constructor_with_a_repeated_interface_fails(topo):
    with pytest.raises(DuplicateInterfaceConnectionError):
        Link("x", (), [topo.i2, topo.i2])
    assert topo.i2.link is not None and topo.i2.link.name == "x"


def test_interface_on_two_links(topo):
    a, b = Link("a"), Link("b")
    a.connect_interface(topo.i2)
    b.connect_interface(topo.i2)
    assert topo.i2 in a.interfaces and topo.i2 in b.interfaces and topo.i2.link is b
    a.disconnect_interface(topo.i2)
    assert topo.i2.link is None and topo.i2 in b.interfaces


def test_interfaces_are_held_weakly():
    dev = Device("d")
    link = Link("x")
    intf = BaseInterface(name="e0", device=dev)
    link.connect_interface(intf)
    del dev.interfaces["e0"], intf
    gc.collect()
    assert list(link.interfaces) == [] and not link.interfaces


def test_name_property():
    link = Link("x")
    link.name = ["anything"]
    assert link._name == ["anything"] and link.name == ["anything"]
    with pytest.raises(AttributeError):
        del link.name


def test_ordering_and_hash():
    a, b, c = Link("a"), VirtualLink("b"), EmulatedLink("c")
    assert sorted([c, a, b]) == [a, b, c]
    assert a < b and b > a and a <= a and b >= a and not a >= b
    assert a != Link("a") and a == a
    for op in ("__lt__", "__gt__", "__le__", "__ge__"):
        assert getattr(a, op)("a") is NotImplemented
    with pytest.raises(TypeError):
        a < "b"
    with pytest.raises(TypeError):
        a >= "b"
    assert hash(a) == hash("a") and hash(Link("a")) == hash(a)
    nameless = Link.__new__(Link)
    assert hash(nameless) == hash(None)
    assert Link(1) < Link(2)
    with pytest.raises(TypeError):
        Link(1) < Link("x")


def test_testbed_found_through_devices_then_remembered(topo):
    link = Link("x", (), [topo.i2])
    assert link._testbed is None
    assert link.testbed() is topo.tb
    assert isinstance(link._testbed, weakref.ref) and link._testbed() is topo.tb
    link.disconnect_interface(topo.i2)
    assert link.testbed() is topo.tb


def test_dead_testbed_is_not_searched_again(topo):
    from orvane.conf.base.testbed import Testbed
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        gone = Testbed("gone")
    link = Link("x", (), [topo.i2])
    link._testbed = weakref.ref(gone)
    del gone
    gc.collect()
    assert link.testbed() is None
    assert link._testbed is not None and link._testbed() is None


def test_testbed_search_stops_at_first_device_with_a_testbed():
    class NoTb:
        pass

    class Holder:
        def __init__(self, *devices):
            self.devices = devices
            self.name = "h"

    link = Link("x")
    none_tb = Device("n")  # has `testbed`, which is None
    link.interfaces.append(h := Holder(NoTb(), none_tb))
    assert link.testbed() is None and link._testbed is None
    link.interfaces.remove(h)
    link.interfaces.append(h2 := Holder(object()))
    assert link.testbed() is None
    bare = type("Bare", (), {})()
    link.interfaces.append(bare)
    with pytest.raises(AttributeError):
        link.testbed()
    del h2, bare


def test_testbed_assignment_shadows_the_method():
    link = Link("x")
    link.testbed = "assigned"
    assert link.testbed == "assigned"
    assert Link("y").testbed() is None


def test_loopback_construction(topo):
    for empty in ((), None, []):
        assert list(LoopbackLink("lo", interfaces=empty).interfaces) == []
    lb = LoopbackLink("lo", interfaces=[topo.lo0])
    assert list(lb.interfaces) == [topo.lo0] and topo.lo0.link is lb
    lb2 = LoopbackLink("lo2", interfaces={0: topo.lo0})  # indexed as given
    assert list(lb2.interfaces) == [topo.lo0] and topo.lo0.link is lb2
    other = LoopbackInterface(name="lo1", device=topo.r1)
    with pytest.raises(Exception) as e:
        LoopbackLink("lo", interfaces=[other, LoopbackInterface(name="lo2", device=topo.r1)])
    assert type(e.value) is Exception and e.value.args == ()
    with pytest.raises(LoopbackConnectionTypeError) as e:
        LoopbackLink("lo", interfaces=[topo.i2])
    assert e.value.args == ()
    with pytest.raises(TypeError):
        LoopbackLink("lo", interfaces=(x for x in [other]))


def test_loopback_features_keyword_reaches_link():
    f = Recorder()
    lb = LoopbackLink("lo", features=[f])
    assert lb.features == {f} and f.calls == [("added", lb)]


def test_loopback_connect_rules(topo):
    lb = LoopbackLink("lo", interfaces=[topo.lo0])
    with pytest.raises(SingleLoopbackConnectionError) as e:
        lb.connect_interface(topo.i2)  # full comes before the type test
    assert e.value.args == ()
    lb.disconnect_interface(topo.lo0)
    with pytest.raises(LoopbackConnectionTypeError):
        lb.connect_interface(topo.i2)
    lo1 = LoopbackInterface(name="lo1", device=topo.r1)
    lb.connect_interface(lo1)
    assert list(lb.interfaces) == [lo1] and lo1.link is lb


def test_importing_link_does_not_load_interface_module():
    code = ("import sys; import orvane.conf.base.link as l; "
            "assert 'orvane.conf.base.interface' not in sys.modules, 'loaded'; "
            "l.Link('x'); print('ok')")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         cwd=_root(), env=_env())
    assert out.stdout.strip() == "ok", out.stderr


def _root():
    import os
    return os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(
        os.path.abspath(__file__)))))


def _env():
    from childenv import child_env
    return child_env()


# ---------------------------------------------------------------- features


def test_add_and_remove_feature_runs_hooks_each_time():
    link = Link("x")
    f = Recorder()
    link.add_feature(f)
    link.add_feature(feature=f)
    assert link.features == {f} and f.calls == [("added", link), ("added", link)]
    link.remove_feature(f)
    assert link.features == set() and f.calls[-1] == ("removed", link)
    with pytest.raises(KeyError):
        link.remove_feature(f)
    assert len(f.calls) == 3


def test_add_feature_type_check():
    link = Link("x")
    with pytest.raises(AssertionError) as e:
        link.add_feature(object())
    assert e.value.args == () and link.features == set()
    with pytest.raises(TypeError):
        link.add_feature(type("Unhashable", (Recorder,), {"__hash__": None})())


def test_add_feature_without_assertions_puts_anything_in():
    code = ("import orvane.conf.base.link as l\n"
            "k = l.Link('x'); o = object()\n"
            "try:\n    k.add_feature(o)\nexcept AttributeError:\n    pass\n"
            "else:\n    raise SystemExit('no AttributeError')\n"
            "assert k.features == {o}\nprint('ok')\n")
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True,
                         cwd=_root(), env=_env())
    assert out.stdout.strip() == "ok", out.stderr


def test_register_name_propagation(topo):
    link = Link("x", (), [topo.i1, topo.j1])
    link.table = {"k1": topo.i1, "k2": topo.j1}
    f = Recorder(register_name={"devices": "bridge", "missing": "nope",
                                "table": "on_values", "interfaces": "on_each"})
    link.add_feature(f)
    assert topo.r1.bridge is f and topo.r2.bridge is f
    assert topo.i1.on_values is f and topo.j1.on_values is f
    assert not hasattr(link.table, "on_values")
    assert topo.i1.on_each is f and topo.j1.on_each is f
    link.remove_feature(f)
    assert topo.r1.bridge is None and topo.r2.bridge is None and topo.i1.on_values is None


def test_last_feature_added_wins_and_removal_clears(topo):
    link = Link("x", (), [topo.i1, topo.j1])
    f, g = Recorder(register_name={"devices": "bd"}), Recorder(register_name={"devices": "bd"})
    link.add_feature(f)
    link.add_feature(g)
    assert topo.r1.bd is g
    link.remove_feature(f)
    assert topo.r1.bd is None and topo.r2.bd is None


def test_propagation_discards_errors_but_not_base_exceptions(topo):
    class Slotted:
        __slots__ = ()

    link = Link("x", (), [topo.i1])
    link.items = [topo.r1, Slotted(), topo.r2]
    f = Recorder(register_name={"items": "n", "devices": "m"})
    link.add_feature(f)
    assert topo.r1.n is f and not hasattr(topo.r2, "n") and topo.r1.m is f

    class Boom:
        def __setattr__(self, k, v):
            raise KeyboardInterrupt

    link.boom = Boom()
    with pytest.raises(KeyboardInterrupt):
        link.add_feature(Recorder(register_name={"boom": "z"}))


def test_register_name_without_items_and_failing_hook():
    link = Link("x")
    f = Recorder()
    f.register_name = None
    with pytest.raises(AttributeError):
        link.add_feature(f)
    assert link.features == {f} and f.calls == [("added", link)]

    class Failing(Recorder):
        def _on_added_from_link(self, link):
            raise RuntimeError("hook")

    g = Failing(register_name={"devices": "q"})
    with pytest.raises(RuntimeError, match="hook"):
        link.add_feature(g)
    assert g in link.features



def test_log_it_traces_names_only(topo, caplog):
    import logging
    from kestro.topology.credentials import Credentials

    topo.i2.credentials = Credentials(default={"username": "u", "password": "hidden-pw"})
    link = Link("x")
    with caplog.at_level(logging.DEBUG, logger="orvane.conf.base.decorator"):
        link.connect_interface(topo.i2)
    assert caplog.messages == ["Calling Link.connect_interface"]
    assert "hidden-pw" not in caplog.text and "hidden-pw" not in repr(topo.i2.credentials)
