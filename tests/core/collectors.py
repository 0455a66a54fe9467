"""Watching the cyclic collector from tests of code that holds it off."""
import gc
import sys

import pytest

# from 3.12 a collection waits for the interpreter loop, so none runs inside C code
counts_collections_in_c = pytest.mark.skipif(
    sys.version_info >= (3, 12), reason="from 3.12 a collection waits for the interpreter loop")


def collections_during(fn):
    """(gc's generation-0 collections while fn runs, its result), with a low
    threshold so that building a few hundred containers would run several."""
    old = gc.get_threshold()
    gc.set_threshold(50, *old[1:])
    try:
        before = gc.get_stats()[0]["collections"]
        out = fn()
        return gc.get_stats()[0]["collections"] - before, out
    finally:
        gc.set_threshold(*old)


@pytest.fixture
def collector_on():
    was = gc.isenabled()
    gc.enable()
    yield
    # the test may have switched it either way: leave it as it was found
    (gc.enable if was else gc.disable)()
