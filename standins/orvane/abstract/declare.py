"""Stand-in for how the abstraction package marks a library's modules.

A library package declares itself abstracted, with the order of its token
names, from its `__init__.py`; each token sub-package declares its token:

    declare_package(__name__, order=["os", "platform"])    # library root
    declare_token(__name__, os="velox")                    # orvane/libs/x/velox
    declare_token(__name__, legacy=True)                   # token named by its folder

The marks are the module attributes `__abstract_pkg` (whose `order` lists
the token names) and `__abstract_token` (an `AbstractToken`).
"""
import sys

from orvane.abstract.token import AbstractToken, LegacyToken


class AbstractPackage(object):
    """The record of an abstracted package: its name and token order."""

    def __init__(self, name, order):
        self.name = name
        self.order = list(order)

    def __repr__(self):
        return "AbstractPackage(%r, order=%r)" % (self.name, self.order)


def declare_package(name, order):
    """Mark the module `name` as an abstracted package with token `order`."""
    module = sys.modules[name]
    setattr(module, "__abstract_pkg", AbstractPackage(name, order))
    return module


def declare_token(name, legacy=False, **matches):
    """Mark the module `name` as a token package matching `matches`; with
    `legacy` its token is the last part of its module name instead."""
    module = sys.modules[name]
    token = AbstractToken(module, matches or None,
                          LegacyToken(name) if legacy else None)
    setattr(module, "__abstract_token", token)
    return token
