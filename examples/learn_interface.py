"""The learn road: the interface feature learned from a device that
replays recorded output, printed as JSON with the command summary.

    /usr/bin/python3 examples/learn_interface.py [testbed.yaml] [device]
"""
import json
import logging
import importlib.util
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
# the clone's package and stand-ins, unless installed (pip install ./standins .)
if importlib.util.find_spec("orvane") is None or importlib.util.find_spec("kestro") is None:
    sys.path[0:1] = [HERE, ROOT, os.path.join(ROOT, "standins")]

from parse_show_version import load_testbed  # noqa: E402
from orvane.libs.ops import get_ops  # noqa: E402


def main(argv):
    logging.basicConfig(level=logging.INFO, format="%(message)s", stream=sys.stderr)
    testbed_file = argv[1] if len(argv) > 1 else os.path.join(HERE, "testbed.yaml")
    testbed = load_testbed(testbed_file)
    name = argv[2] if len(argv) > 2 else next(iter(testbed.devices))
    device = testbed.devices[name]
    device.connect()
    ops = get_ops("interface", device)(device)
    ops.learn()
    print(json.dumps(ops.to_dict(), indent=2, sort_keys=True))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
