"""Stand-in for the framework's file-transfer utilities.

`copyfile` copies to a device whose connection keeps its state on disk
(`kestro.connections.replay`). The source is a local path, or a file on a
testbed server: "<protocol>://<address>/<file>", "<user>@<address>:/<file>"
or "<address>:/<file>", found under the 'path' directory of the server of
that address. The destination "running-config" (or '') merges the file into
the running configuration; "<fs>:" or "<fs>:<file>" puts it on a file
system. Each copy leaves a JSON line of its keywords in ``copies.log``.
"""
import json
import os
import re
import shutil

_URL = re.compile(r"^(?P<proto>[A-Za-z][\w+.-]*)://(?P<address>[^/]+)/(?P<file>.+)$")
_SCP = re.compile(r"^(?:(?P<user>[^@/]+)@)?(?P<address>[^:/@]+):/(?P<file>.+)$")


class FileUtils(object):
    """File operations against one device."""

    def __init__(self, device=None, **kwargs):
        self.device = device
        for key, value in kwargs.items():
            setattr(self, key, value)

    @classmethod
    def from_device(cls, device, **kwargs):
        """The file-transfer object for `device`."""
        return cls(device=device, **kwargs)

    def _server_path(self, device, address, source):
        servers = getattr(getattr(device, "testbed", None), "servers", None) or {}
        for name, server in servers.items():
            if str(server.get("address")) == address:
                root = server.get("path")
                if not root:
                    raise FileNotFoundError("%s: server %r has no 'path'" % (source, name))
                return root
        raise FileNotFoundError("%s: no testbed server has the address %s" % (source, address))

    def local_source(self, source, device=None):
        """The local file behind `source`."""
        device = device if device is not None else self.device
        source = os.fspath(source)
        m = _URL.match(source) or _SCP.match(source)
        if m is None:
            return source
        root = self._server_path(device, m.group("address"), source)
        parts = m.group("file").split("/")
        if ".." in parts:
            raise FileNotFoundError("%s: leaves the server's directory" % source)
        return os.path.join(root, *parts)

    def copyfile(self, source, destination, device=None, **kwargs):
        """Copy `source` to `destination` on the device; other keywords
        (`invalid`, `vrf`, ...) are accepted and recorded."""
        device = device if device is not None else self.device
        conn = device._connection("default")
        local = self.local_source(source, device)
        with open(local, "rb") as f:
            data = f.read()
        if destination in ("", "running-config"):
            with open(conn.location("running-config"), "ab") as f:
                f.write(data if not data or data.endswith(b"\n") else data + b"\n")
        else:
            if destination.endswith(":"):
                destination += os.path.basename(local)
            target = conn.location(destination)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copyfile(local, target)
        record = dict(kwargs, source=source, destination=destination)
        with open(os.path.join(conn.state, "copies.log"), "a", encoding="utf-8") as f:
            f.write(json.dumps(record, default=str, sort_keys=True) + "\n")
        return True
