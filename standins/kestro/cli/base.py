"""Command bases of the command-line tool.

The tool builds a subcommand object (passing ``prog``), calls its
``parse_args`` with the words after the subcommand and then ``run`` with
the parsed arguments.
"""
import argparse


class Command:
    """Base of a subcommand: ``name``, ``help``, ``description``, ``usage``."""

    name = None
    help = None
    description = None
    usage = None

    def __init__(self, *args, **kwargs):
        prog = kwargs.get("prog") or "kestro %s" % (self.name or "")
        self.prog = prog
        description = self.description
        usage = self.usage
        if description:
            description = description.format(prog=prog)
        if usage:
            usage = usage.format(prog=prog)
        self.parser = argparse.ArgumentParser(
            prog=prog,
            description=description,
            usage=usage,
            formatter_class=argparse.RawDescriptionHelpFormatter,
            add_help=True,
        )

    def add_general_opts(self, parser):
        """The tool's general options."""
        group = parser.add_argument_group("General Options")
        group.add_argument("-v", "--verbose", action="count", default=0,
                           help="Give more output, additive up to 3 times.")
        group.add_argument("-q", "--quiet", action="count", default=0,
                           help="Give less output, additive up to 3 times.")
        return group

    def parse_args(self, argv):
        return self.parser.parse_args(argv)

    def run(self, args):
        raise NotImplementedError("%s.run is not implemented" % type(self).__name__)


class Subcommand(Command):
    """A subcommand of a command group (``kestro create parser``)."""
