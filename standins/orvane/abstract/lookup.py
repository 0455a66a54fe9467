"""Stand-in for the abstraction package's `Lookup`.

An abstraction package holds implementations per device token: a module
`pkg/kolu/kx9/ha.py` serves devices whose os is 'kolu' and platform is
'kx9', `pkg/kolu/ha.py` any 'kolu' device and `pkg/ha.py` every device.
Walking a lookup by attribute access picks the most specific module that
defines each name for the lookup's device.
"""
import importlib
import types

# device attributes that make up its token path, outermost first
TOKEN_ATTRIBUTES = ("os", "platform", "model")


def _tokens(device):
    tokens = []
    for attr in TOKEN_ATTRIBUTES:
        value = getattr(device, attr, None)
        if not value:
            break
        tokens.append(str(value))
    return tokens


def _child(module, name):
    """Attribute `name` of `module`, importing a submodule of that name."""
    try:
        return getattr(module, name)
    except AttributeError:
        pass
    if not hasattr(module, "__path__"):
        raise AttributeError(name)
    full = "%s.%s" % (module.__name__, name)
    try:
        return importlib.import_module(full)
    except ModuleNotFoundError as exc:
        if exc.name != full:
            raise
        raise AttributeError(name) from None


class _Node(object):
    """A place in an abstraction package, resolved for one device."""

    def __init__(self, path, modules, tokens, device):
        self._path = path
        self._modules = modules  # most specific first
        self._tokens = tokens
        self._device = device

    def _expand(self, module):
        """`module` and its token submodules, most specific first."""
        chain = [module]
        for token in self._tokens:
            try:
                nxt = _child(chain[-1], token)
            except AttributeError:
                break
            if not isinstance(nxt, types.ModuleType):
                break
            chain.append(nxt)
        return chain[::-1]

    def __getattr__(self, name):
        if name.startswith("__") and name.endswith("__"):
            raise AttributeError(name)
        found = []
        for module in self._modules:
            try:
                found.append(_child(module, name))
            except AttributeError:
                continue
        path = "%s.%s" % (self._path, name)
        if not found:
            raise LookupError(
                "Could not find '%s' in abstraction package for device '%s' (tokens %s)"
                % (path, getattr(self._device, "name", self._device), self._tokens))
        if not isinstance(found[0], types.ModuleType):
            return found[0]
        modules = []
        for value in found:
            if isinstance(value, types.ModuleType):
                modules.extend(m for m in self._expand(value) if m not in modules)
        return _Node(path, modules, self._tokens, self._device)

    def __repr__(self):
        return "<Lookup node %s for %s>" % (self._path, self._tokens)


class Lookup(object):
    """Attribute access to abstraction packages, resolved for a device."""

    def __init__(self, *tokens, packages=None, device=None):
        self._tokens = [str(t) for t in tokens]
        self._device = device
        self._packages = dict(packages or {})

    @classmethod
    def from_device(cls, device, packages=None, **kwargs):
        return cls(*_tokens(device), packages=packages, device=device)

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        try:
            package = self._packages[name]
        except KeyError:
            raise AttributeError("Lookup has no package %r" % name) from None
        node = _Node(name, [], self._tokens, self._device)
        node._modules = node._expand(package)
        return node
