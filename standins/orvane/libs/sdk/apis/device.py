"""The SDK library's device API functions, reached as ``device.api.<name>``
(a module of the API package, so it is not shadowed by it)."""
import functools

import jinja2


def load_jinja_template(path, file, device=None, **kwargs):
    """Render the Jinja2 template `file` of the directory `path` with the
    template variables `kwargs`; an undefined variable is an error."""
    env = jinja2.Environment(loader=jinja2.FileSystemLoader(path), undefined=jinja2.StrictUndefined,
                             keep_trailing_newline=True)
    return env.get_template(file).render(**kwargs)


def running_config_has(device, lines=(), **kwargs):
    """True when every text of `lines` is a line of the device's running
    configuration (surrounding blanks ignored)."""
    held = {line.strip() for line in device.execute("show running-config").splitlines()}
    return all(str(line).strip() in held for line in lines)


class DeviceApi(object):
    """The API functions bound to one device: ``api.f(...)`` calls
    ``f(..., device=device)`` for the functions that take a device."""

    _FUNCTIONS = {"load_jinja_template": load_jinja_template,
                  "running_config_has": running_config_has}

    def __init__(self, device):
        self.device = device

    def __getattr__(self, name):
        try:
            function = self._FUNCTIONS[name]
        except KeyError:
            raise AttributeError("no device API %r" % name) from None
        return functools.partial(function, device=self.device)
