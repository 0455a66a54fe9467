"""The command-line tool: ``python3 -m kestro.cli <subcommand> [args...]``.

Subcommands are found by their class's ``name`` in the table below
(module, class); a command group maps its sub-words the same way.
"""
import importlib
import logging
import sys

COMMANDS = {
    "learn": ("orvane.cli.commands.learn", "LearnCommand"),
    "talvik": ("orvane.cli.commands.talvik", "TalvikCommand"),
    "develop": ("orvane.cli.commands.develop", "DevelopCommand"),
    "revert": ("orvane.cli.commands.revert", "RevertCommand"),
}
GROUPS = {
    "create": {
        "parser": ("orvane.cli.commands.templater", "Templater"),
        "testbed": ("orvane.cli.commands.benchwriter", "Benchwriter"),
    },
}


def _usage():
    words = sorted(list(COMMANDS) + list(GROUPS))
    return "usage: kestro <%s> [options]" % "|".join(words)


def main(argv=None):
    argv = list(sys.argv[1:] if argv is None else argv)
    if not argv:
        print(_usage(), file=sys.stderr)
        return 2
    word, rest = argv[0], argv[1:]
    prog = "kestro " + word
    if word in GROUPS:
        if not rest or rest[0] not in GROUPS[word]:
            print("usage: kestro %s <%s>" % (word, "|".join(GROUPS[word])), file=sys.stderr)
            return 2
        target = GROUPS[word][rest[0]]
        prog += " " + rest[0]
        rest = rest[1:]
    elif word in COMMANDS:
        target = COMMANDS[word]
    else:
        print("kestro: unknown subcommand '%s'\n%s" % (word, _usage()), file=sys.stderr)
        return 2
    # the commands report through logging: messages at INFO and above on stderr
    logging.basicConfig(level=logging.INFO, format="%(message)s")
    cls = getattr(importlib.import_module(target[0]), target[1])
    command = cls(prog=prog)
    args = command.parse_args(rest)
    result = command.run(args)
    return result if isinstance(result, int) else 0


if __name__ == "__main__":
    sys.exit(main())
