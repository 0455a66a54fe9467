"""The cyclic collector around the copy into the ops attribute: held off while
the nodes are made (no collection then), switched back on afterwards, and
left alone whenever someone could see the collections."""
import gc

import pytest

import orvane.ops.base.maker as mk
from collectors import collections_during, collector_on, counts_collections_in_c  # noqa: F401
from test_maker import Ops, parser_returning

FIELDS = ["f%d" % i for i in range(6)]


def output(n):
    return {"intf": {"E%d" % i: {f: i for f in FIELDS} for i in range(n)}}


def shape(tree):
    if not isinstance(tree, dict):
        return tree
    return ({k: shape(v) for k, v in tree.items()}, dict(getattr(tree, "leaf_dict", {})),
            type(tree).__name__)


PARSERS = {}


def prepared(fields, n=600):
    """An ops object and a Maker copying `fields` of n records, not made yet
    (one parser per size, so that the tags compare equal)."""
    parser = PARSERS.get(n) or PARSERS.setdefault(n, parser_returning(output(n)))
    ops = Ops()
    m = mk.Maker(ops)
    for f in fields:
        m.add_leaf(cmd=parser, device=None, src="[intf][(?P<i>.*)][%s]" % f,
                   dest="info[(?P<i>.*)][%s]" % f)
    return ops, m


# one field (a leaf alone) and all of them (alike leaves merged together)
@pytest.mark.parametrize("fields", [FIELDS[:1], FIELDS], ids=["one", "alike"])
@counts_collections_in_c
def test_no_collection_while_the_nodes_are_made(collector_on, fields):
    ops, m = prepared(fields)
    paused, _ = collections_during(m.make)
    assert gc.isenabled()
    seen = []
    gc.callbacks.append(lambda phase, info: seen.append(phase))
    try:
        ops2, m2 = prepared(fields)
        running, _ = collections_during(m2.make)
    finally:
        gc.callbacks.pop()
    assert gc.isenabled()
    # 600 nodes of two dicts each: a dozen collections at least when running
    assert running >= 12 and seen
    assert paused <= running // 3
    assert shape(ops.info) == shape(ops2.info)


def test_collector_left_off_when_it_was_off(collector_on):
    ops, m = prepared(FIELDS)
    gc.disable()
    try:
        m.make()
        assert not gc.isenabled()
    finally:
        gc.enable()
    assert set(ops.info) == {"E%d" % i for i in range(600)}


def test_debug_flags_see_every_collection(collector_on):
    ops, m = prepared(FIELDS)
    old = gc.get_debug()
    gc.set_debug(gc.DEBUG_SAVEALL)
    try:
        running, _ = collections_during(m.make)
    finally:
        gc.set_debug(old)
        del gc.garbage[:]
    assert running >= 12 and gc.isenabled()


def _clashing(ops):
    ops.info = mk.CmdDict({"E1": mk.CmdDict({"f0": "other"})})
    ops.info["E1"].leaf_dict = {}


def _make(m):
    try:
        m.make()
    except Exception as e:  # whatever the general path gives
        return type(e), str(e)
    return None


def test_collector_back_on_after_a_merge_that_falls_back(collector_on, monkeypatch):
    # the stored attribute disagrees with a copied value: the merge rolls back
    # and the general path takes over
    ops, m = prepared(FIELDS, n=50)
    _clashing(ops)
    error = _make(m)
    assert gc.isenabled()
    plain = mk._merge_dict
    monkeypatch.setattr(mk, "_merge_dict", lambda a, b, path=None: plain(a, b, path))
    general_ops, general_m = prepared(FIELDS, n=50)
    _clashing(general_ops)
    assert _make(general_m) == error
    assert shape(ops.info) == shape(general_ops.info)
