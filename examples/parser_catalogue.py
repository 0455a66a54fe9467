"""The catalogue road, parser part: the parser catalogue of the stand-in
parser library, printed as JSON.

    /usr/bin/python3 examples/parser_catalogue.py [--old-format FILE]

The catalogue module finds the libraries through their distribution records,
so their folders go on the path before anything imports `pkg_resources`.
"""
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path[0:1] = [ROOT, os.path.join(ROOT, "standins")] + [
    os.path.join(ROOT, "standins", "pkgs", kind + "-pkg", "src")
    for kind in ("parser", "sdk", "ops", "clean")]

from orvane.json import cataloger  # noqa: E402


def main(argv):
    (datafile, _), = cataloger.DATAFILES["parsers"].items()
    walker = cataloger.MakeParsers(datafile)
    walker.make()
    text = json.dumps(walker.output, indent=2, sort_keys=True, separators=(",", ": "))
    print(text)
    if argv[:1] == ["--old-format"] and len(argv) > 1:
        with open(argv[1], "w") as f:
            f.write(text)
        cataloger.convert_to_old_format(argv[1])
        print("old format:", os.path.splitext(argv[1])[0] + "_old" + os.path.splitext(argv[1])[1],
              file=sys.stderr)


if __name__ == "__main__":
    main(sys.argv[1:])
