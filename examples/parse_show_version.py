"""The parse road: a library parser run against a device that replays
recorded command output, printing the validated dictionary.

    /usr/bin/python3 examples/parse_show_version.py [testbed.yaml] [device]
"""
import json
import importlib.util
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
# the clone's package and stand-ins, unless installed (pip install ./standins .)
if importlib.util.find_spec("orvane") is None or importlib.util.find_spec("kestro") is None:
    sys.path[0:1] = [ROOT, os.path.join(ROOT, "standins")]

import yaml  # noqa: E402

from kestro.topology import load  # noqa: E402
from orvane.libs.parser.show_version import ShowVersion  # noqa: E402


def load_testbed(path):
    """The testbed of `path`; recording files are relative to the testbed file."""
    with open(path) as f:
        data = yaml.safe_load(f)
    base = os.path.dirname(os.path.abspath(path))
    for dev in (data.get("devices") or {}).values():
        for name, conn in (dev.get("connections") or {}).items():
            if isinstance(conn, dict) and "recording" in conn:
                conn["recording"] = os.path.join(base, conn["recording"])
    return load(data)


def main(argv):
    testbed_file = argv[1] if len(argv) > 1 else os.path.join(HERE, "testbed.yaml")
    testbed = load_testbed(testbed_file)
    name = argv[2] if len(argv) > 2 else next(iter(testbed.devices))
    device = testbed.devices[name]
    device.connect()
    parser = ShowVersion(device=device)
    parsed = parser.parse(raw_data=True)
    print(json.dumps(parsed, indent=2, sort_keys=True))
    for rec in parser.raw_output:
        print("# ran %r: %d lines of output" % (rec["command"], len(rec["output"].splitlines())),
              file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
