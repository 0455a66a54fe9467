"""Fixtures of the learn subcommands: replayed testbeds, small fake devices
and testbeds, the summary box lines of a log capture, a local JSON server."""
import http.server
import json
import logging
import os
import shutil
import ssl
import subprocess
import sys
import threading

import pytest
import yaml

from childenv import child_env

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PE1_RECORDING = os.path.join(ROOT, "tests", "ops", "data", "PE1.yaml")

SHOW_VERSION = """\
Velox Network OS, version 4.2.1 (build 1187, release)
Hostname: PE1
Platform: VX-4400, 1RU chassis
Serial number: VX123
System uptime: 3 days
"""
RUNNING_CONFIG = """\
hostname PE1
interface ge-0/0/0
 description uplink \u00e9
!
"""


def python_env():
    return child_env()


def run_tool(args, cwd):
    """`python3 -m kestro.cli <args>` in `cwd`."""
    return subprocess.run([sys.executable, "-m", "kestro.cli"] + list(args), cwd=cwd,
                          capture_output=True, text=True, env=python_env(), timeout=120)


@pytest.fixture
def velox_testbed(tmp_path):
    """A testbed file with the replayed velox device PE1 (alias uut) and PE2,
    whose recording is missing (its connection fails)."""
    with open(PE1_RECORDING) as f:
        rec = yaml.safe_load(f)
    rec["show version"] = SHOW_VERSION
    rec["show running-config"] = RUNNING_CONFIG
    (tmp_path / "PE1.yaml").write_text(yaml.safe_dump(rec))
    replay = "kestro.connections.replay.ReplayConnection"
    tb = {
        "testbed": {"name": "lab"},
        "devices": {
            "PE1": {"os": "velox", "alias": "uut", "connections": {
                "defaults": {"class": replay, "via": "cli"},
                "cli": {"recording": str(tmp_path / "PE1.yaml")}}},
            "PE2": {"os": "generic", "connections": {
                "defaults": {"class": replay, "via": "cli"},
                "cli": {"recording": str(tmp_path / "missing.yaml")}}},
        },
    }
    path = tmp_path / "testbed.yaml"
    path.write_text(yaml.safe_dump(tb))
    return str(path)


class FakeApi(object):
    def __init__(self, config):
        self.config = config

    def get_running_config_dict(self):
        logging.getLogger("fake.api").info("reading the running configuration")
        return self.config


class FakeDevice(object):
    """A device that records its connects; `fail` is raised by `connect`."""

    def __init__(self, name, os="vexa", alias=None, fail=None, config=Ellipsis):
        self.name = name
        self.os = os
        self.alias = alias if alias is not None else name
        self.fail = fail
        self.connects = []
        self.api = FakeApi(config if config is not Ellipsis else {"hostname R": {}})
        self.log = logging.getLogger("fake.device.%s.%d" % (name, id(self)))
        self.log.propagate = False

    def connect(self, **kwargs):
        self.connects.append(kwargs)
        if self.fail is not None:
            raise self.fail


class AliasDict(dict):
    """Devices by name, answering membership and look-up by alias too."""

    def _by_alias(self, key):
        for dev in self.values():
            if getattr(dev, "alias", None) == key:
                return dev
        return None

    def __contains__(self, key):
        return dict.__contains__(self, key) or self._by_alias(key) is not None

    def __missing__(self, key):
        dev = self._by_alias(key)
        if dev is None:
            raise KeyError(key)
        return dev


class FakeTestbed(object):
    def __init__(self, *devices):
        self.devices = AliasDict((d.name, d) for d in devices)


def box_lines(records, logger="orvane.utils.summary"):
    """The box lines of the captured records: rulers as "=", "-", "+=", inner
    texts with the right padding removed."""
    out = []
    for r in records:
        if r.name != logger:
            continue
        line = r.getMessage()
        if line.startswith("+="):
            out.append("+=")
        elif line.startswith("|=") or line.startswith("|-"):
            out.append(line[1])
        else:
            assert line.startswith("| ") and line.endswith("|") and len(line) == 80, line
            out.append(line[2:-1].rstrip())
    return out


# ------------------------------------------------------------ JSON server

class _Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        routes = self.server.routes
        status, body = routes.get(self.path, (404, {"error": "no route"}))
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.server.seen.append(self.path)
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


class JsonServer(object):
    """Serves `routes` (path -> (status, JSON body or bytes)) on 127.0.0.1."""

    def __init__(self, routes, context=None):
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self.httpd.timeout = 5
        self.httpd.routes = routes
        self.httpd.seen = []
        if context is not None:
            self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, kwargs={"poll_interval": 0.05},
                                       daemon=True)
        self.thread.start()

    @property
    def seen(self):
        return self.httpd.seen

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join(5)


@pytest.fixture
def json_server():
    servers = []

    def start(routes, context=None):
        srv = JsonServer(routes, context)
        servers.append(srv)
        return srv

    yield start
    for srv in servers:
        srv.close()


@pytest.fixture(scope="session")
def self_signed(tmp_path_factory):
    """(certificate file, key file) of a self-signed certificate for 127.0.0.1."""
    if shutil.which("openssl") is None:
        pytest.skip("openssl is not installed")
    d = tmp_path_factory.mktemp("tls")
    cert, key = str(d / "cert.pem"), str(d / "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                    "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True, timeout=60)
    return cert, key


def server_context(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    return ctx
