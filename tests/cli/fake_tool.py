#!/usr/bin/python3
"""Fake `pip` and `kestro` programs for the command-line tests.

Linked into a directory first on PATH under the program's name; answers from
the JSON state file named by $FAKE_TOOLS_STATE and records every call there.

State keys:
  packages  list of {"name", "version", "location", "editable"}
  outdated  text that `pip list --outdated -e` prints
  notice    true: pip writes its "[notice]" lines to stderr
  fail      {"<program> <args prefix>": {"stderr": text, "status": n}}
  kestro_outdated  true: `kestro version check --outdated` fails
  calls     [[program, arg, ...], ...] (appended by every call)
"""
import json
import os
import sys

NOTICE = ("\n[notice] A new release of pip is available: 23.0.1 -> 24.0\n"
          "[notice] To update, run: pip install --upgrade pip\n")


def load(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def save(path, state):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(state, f)
    os.replace(tmp, path)


def pip_list(state, args):
    records = state.get("packages", [])
    if "--outdated" in args:
        sys.stdout.write(state.get("outdated", ""))
        return 0
    if "-e" in args:
        records = [r for r in records if r.get("editable")]
    if "--format" in args and args[args.index("--format") + 1] == "json":
        rows = []
        for r in records:
            row = {"name": r["name"], "version": r["version"]}
            if "-v" in args:
                row["location"] = r["location"]
                row["installer"] = "pip"
            if r.get("editable"):
                row["editable_project_location"] = r["location"]
            rows.append(row)
        sys.stdout.write(json.dumps(rows) + "\n")
        return 0
    sys.stdout.write("Package Version\n------- -------\n")
    for r in records:
        sys.stdout.write("%s %s\n" % (r["name"], r["version"]))
    return 0


def pip_install(state, args):
    names = []
    skip = False
    for word in args:
        if skip:
            skip = False
        elif word in ("--index-url", "-i"):
            skip = True
        elif not word.startswith("-"):
            names.append(word)
    packages = state.setdefault("packages", [])
    for name in names:
        for r in packages:
            if r["name"] == name:
                r["editable"] = False
                break
        else:
            packages.append({"name": name, "version": "1.0", "location": "/site", "editable": False})
    sys.stdout.write("Successfully installed %s\n" % " ".join(names))
    return 0


def pip(state, args):
    if args[:1] == ["list"]:
        return pip_list(state, args[1:])
    if args[:1] == ["install"]:
        return pip_install(state, args[1:])
    sys.stderr.write("ERROR: unknown command %r\n" % (args[:1],))
    return 1


def kestro(state, args):
    if args[:2] == ["version", "check"]:
        if state.get("kestro_outdated"):
            sys.stdout.write("Package  Installed  Latest\ntarno    1.0        2.0\n")
            return 1
        sys.stdout.write("All packages are up to date\n")
        return 0
    sys.stderr.write("kestro: unknown command %r\n" % (args,))
    return 1


def main():
    prog = os.path.basename(sys.argv[0])
    args = sys.argv[1:]
    path = os.environ["FAKE_TOOLS_STATE"]
    state = load(path)
    state.setdefault("calls", []).append([prog] + args)
    line = " ".join([prog] + args)
    failure = None
    for prefix, spec in state.get("fail", {}).items():
        if line == prefix or line.startswith(prefix + " "):
            failure = spec
            break
    if failure is not None:
        save(path, state)
        sys.stderr.write(failure.get("stderr", "ERROR: failed on request\n"))
        return failure.get("status", 1)
    status = {"pip": pip, "kestro": kestro}[prog](state, args)
    save(path, state)
    if prog == "pip" and state.get("notice"):
        sys.stderr.write(NOTICE)
    return status


if __name__ == "__main__":
    sys.exit(main())
