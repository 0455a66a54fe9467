import random

import pytest

from orvane.harvester.util.keytrail import KeyTrail
from test_keytrail_no_entry_reads import Name

FIELDS = ["f%d" % i for i in range(6)]

def test_leaf_reads_of_one_trail_search_the_record_once():
    name = Name("tests.Cache")
    KeyTrail.tracer[name] = set()
    try:
        t = KeyTrail.convert({"r": {f: i for i, f in enumerate(FIELDS)}}, name)
        row = t["r"]
        assert [row[f] for f in FIELDS] == list(range(len(FIELDS)))
        hashed = name.hashes
        assert [row[f] for f in FIELDS] == list(range(len(FIELDS)))
        assert row.get("f0") == 0 and row.get("zz") is None
        # every later read took the remembered record set
        assert name.hashes == hashed
        assert KeyTrail.tracer[name] == {("r", f) for f in FIELDS}
    finally:
        KeyTrail.tracer.pop(name, None)

def expected_read(trail, key):
    """What a traced read of a leaf `key` adds, from the trail's state now."""
    km, name = trail.key_map, trail.dictname
    path = km.get(key)
    if name not in KeyTrail.tracer:
        return ("KeyError", (name,)) if path is not None else ("value", None)
    return ("value", path)

@pytest.mark.parametrize("seed", range(6))
def test_random_reads_and_changes_record_as_the_general_path(seed):
    rnd = random.Random(seed)
    names = ["tests.Fz%d" % i for i in range(3)]
    for n in names:
        KeyTrail.tracer[n] = set()
    data = {"r%d" % i: {f: (i, f) for f in FIELDS} for i in range(3)}
    root = KeyTrail.convert(data, names[0])
    rows = [dict.__getitem__(root, k) for k in data]
    try:
        row = rows[0]
        for _ in range(400):
            if rnd.random() < 0.15:  # mostly the same trail again, as a sweep reads
                row = rnd.choice(rows)
            op = rnd.random()
            if op < 0.7:
                key = rnd.choice(FIELDS + ["absent"])
                if key == "absent":
                    with pytest.raises(KeyError):
                        row[key]
                    continue
                want = expected_read(row, key)
                name = row.dictname
                before = set(KeyTrail.tracer.get(name, ()))
                try:
                    got = ("value", row[key])
                except KeyError as e:
                    got = ("KeyError", e.args)
                if want[0] == "KeyError":
                    assert got == want
                else:
                    assert got == ("value", dict.__getitem__(row, key))
                    after = KeyTrail.tracer.get(name, set())
                    assert after == before | ({want[1]} if want[1] is not None else set())
            elif op < 0.78:
                row.key_map[rnd.choice(FIELDS)] = ("moved", rnd.randrange(5))
            elif op < 0.82:
                row.key_map.pop(rnd.choice(FIELDS), None)
            elif op < 0.86:
                row.key_map = {f: ("new", f) for f in FIELDS}
            elif op < 0.9:
                row.dictname = rnd.choice(names + ["tests.FzNone"])
            elif op < 0.95:
                KeyTrail.tracer[rnd.choice(names)] = set()
            else:
                KeyTrail.tracer.pop(rnd.choice(names), None)
    finally:
        for n in names + ["tests.FzNone"]:
            KeyTrail.tracer.pop(n, None)
