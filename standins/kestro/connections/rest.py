"""A REST connection to a controller over HTTP(S), with urllib3.

As a testbed connection class it takes the framework's ``device=, alias=,
via=`` keywords and the connection's settings::

    rest:
      class: kestro.connections.rest.RestConnection
      ip: 127.0.0.1
      port: 8443
      protocol: https          # or http
      ca_certs: /path/ca.pem   # HTTPS: the CA file; default: the system bundle
      verify: true             # false turns certificate checks off (logged once)
      timeout: 10

Certificates are verified unless the testbed says ``verify: false``.
"""
import json
import logging

import urllib3

from vantor.core.errors import ConnectionError

log = logging.getLogger(__name__)


class RestError(Exception):
    """A request the controller answered with an error status."""


class RestResponse(object):
    """What `get` returns: status, headers, body bytes and `json()`."""

    def __init__(self, status, headers, data):
        self.status_code = self.status = status
        self.headers = headers
        self.content = data

    @property
    def text(self):
        return self.content.decode("utf-8", "replace")

    def json(self):
        return json.loads(self.content.decode("utf-8"))


class RestConnection(object):

    def __init__(self, device=None, alias=None, via=None, ip=None, host=None, port=None,
                 protocol="https", ca_certs=None, verify=True, timeout=10, probe="/", **kwargs):
        self.device = device
        self.alias = alias
        self.via = via
        self.host = str(host or ip or "")
        if not self.host:
            raise ValueError("REST connection %r needs an ip or host" % (via,))
        if protocol not in ("http", "https"):
            raise ValueError("REST protocol must be http or https, not %r" % (protocol,))
        self.protocol = protocol
        self.port = int(port) if port is not None else (443 if protocol == "https" else 80)
        self.ca_certs = ca_certs
        if not isinstance(verify, bool):
            raise ValueError("REST 'verify' must be true or false, not %r" % (verify,))
        self.verify = verify
        self.timeout = urllib3.Timeout(total=float(timeout))
        self.probe = probe
        self.pool = None
        self.connected = False

    def _device_log(self):
        return getattr(self.device, "log", log)

    def connect(self):
        if self.protocol == "https":
            if self.verify:
                kw = {"cert_reqs": "CERT_REQUIRED", "ca_certs": self.ca_certs}
            else:
                self._device_log().warning(
                    "%s: certificate verification of %s:%s is off ('verify: false' in the "
                    "testbed)", getattr(self.device, "name", self.via), self.host, self.port)
                kw = {"cert_reqs": "CERT_NONE"}
            self.pool = urllib3.HTTPSConnectionPool(self.host, self.port, timeout=self.timeout,
                                                    retries=False, **kw)
        else:
            self.pool = urllib3.HTTPConnectionPool(self.host, self.port, timeout=self.timeout,
                                                   retries=False)
        if self.probe is not None:
            try:
                self.pool.request("GET", self.probe)
            except urllib3.exceptions.HTTPError as exc:
                self.pool.close()
                self.pool = None
                raise ConnectionError("cannot reach %s://%s:%s: %s"
                                      % (self.protocol, self.host, self.port, exc)) from exc
        self.connected = True

    def get(self, path, headers=None):
        """GET `path` (a path of this controller, beginning with "/"); an
        error status raises `RestError`."""
        if not self.connected:
            raise ConnectionError("REST connection %r is not connected" % (self.alias,))
        if not isinstance(path, str) or not path.startswith("/") or path.startswith("//"):
            raise ValueError("REST path must begin with a single '/': %r" % (path,))
        resp = self.pool.request("GET", path, headers=headers or {"Accept": "application/json"},
                                 assert_same_host=True, redirect=False)
        if resp.status >= 400:
            raise RestError("GET %s: HTTP %d" % (path, resp.status))
        return RestResponse(resp.status, dict(resp.headers), resp.data)

    def disconnect(self):
        if self.pool is not None:
            self.pool.close()
            self.pool = None
        self.connected = False
