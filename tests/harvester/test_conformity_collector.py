"""The cyclic collector around Schema.validate: held off while the result of a
schema of plain pieces is built, and left alone whenever someone could see it
(gc callbacks or debug flags, a collector already off, code of the caller's
running on the way, an error being made)."""
import gc
import logging

import pytest

from orvane.harvester.util import conformity
from orvane.harvester.util.conformity import Any, Default, Fallback, Optional, Schema, Use
from orvane.harvester.util.exceptions import SchemaTypeError
from collectors import collections_during, collector_on, counts_collections_in_c  # noqa: F401

PLAIN = {
    "default_mtu": int,
    "interfaces": {
        Any(): {
            "counters": {Any(): int},
            "oper_status": str,
            Optional("mtu"): Fallback(int, "default_mtu"),
            Optional("bandwidth"): Default(int, 0),
        }
    },
}


def data(n=400):
    intfs = {"E%d" % i: {"counters": {"c%d" % j: i + j for j in range(4)}, "oper_status": "up"}
             for i in range(n)}
    for i in range(0, n, 2):
        intfs["E%d" % i]["mtu"] = 9000
    return {"default_mtu": 1500, "interfaces": intfs}


def expected(d):
    return {"default_mtu": d["default_mtu"],
            "interfaces": {k: {"counters": dict(v["counters"]), "oper_status": "up", "mtu": v.get("mtu", d["default_mtu"]),
                               "bandwidth": 0}
                           for k, v in d["interfaces"].items()}}


@counts_collections_in_c
def test_no_collection_while_a_plain_schema_builds_its_result(collector_on):
    d = data()
    n, got = collections_during(lambda: Schema(PLAIN).validate(d))
    # at most the one the collector runs when it is back on, however big
    assert n <= 1
    assert got == expected(d)
    assert gc.isenabled()
    # the same answer as with the collector running throughout
    seen = []
    gc.callbacks.append(lambda phase, info: seen.append(phase))
    try:
        m, watched = collections_during(lambda: Schema(PLAIN).validate(d))
    finally:
        gc.callbacks.pop()
    assert m >= 10 and seen
    assert watched == got


def test_collector_left_off_when_it_was_off(collector_on):
    gc.disable()
    Schema(PLAIN).validate(data(50))
    assert not gc.isenabled()


def test_debug_flags_see_every_collection(collector_on):
    gc.set_debug(gc.DEBUG_SAVEALL)
    try:
        n, _ = collections_during(lambda: Schema(PLAIN).validate(data()))
    finally:
        gc.set_debug(0)
        gc.garbage.clear()
    assert n > 0


@pytest.mark.parametrize("leaf", [Use(lambda v: (seen_on.append(gc.isenabled()), v)[1]),
                                  lambda v: seen_on.append(gc.isenabled()) or True],
                         ids=["Use", "callable"])
def test_caller_code_on_the_way_runs_with_the_collector_on(collector_on, leaf):
    seen_on.clear()
    d = data(30)
    schema = dict(PLAIN, default_mtu=leaf)
    n, got = collections_during(lambda: Schema(schema).validate(d))
    assert seen_on == [True]
    assert n > 0
    assert got["interfaces"] == expected(d)["interfaces"]


seen_on = []


def test_error_made_with_the_collector_on_and_left_on(collector_on, monkeypatch):
    made_on = []

    class Recording(SchemaTypeError):
        def __init__(self, *a, **kw):
            made_on.append(gc.isenabled())
            super().__init__(*a, **kw)

    monkeypatch.setattr(conformity, "SchemaTypeError", Recording)
    d = data(30)
    d["interfaces"]["E7"]["counters"]["c2"] = "many"
    with pytest.raises(Recording):
        Schema(PLAIN).validate(d)
    assert made_on == [True]
    assert gc.isenabled()


def test_warnings_logged_with_the_collector_on(collector_on):
    logged_on = []

    class Handler(logging.Handler):
        def emit(self, record):
            logged_on.append(gc.isenabled())

    h = Handler()
    conformity.log.addHandler(h)
    try:
        d = data(30)
        d["extra"] = 1
        out = Schema(PLAIN).validate(d, warn_unsupported_keys=True)
    finally:
        conformity.log.removeHandler(h)
    assert logged_on and all(logged_on)
    assert "extra" not in out
    assert gc.isenabled()
