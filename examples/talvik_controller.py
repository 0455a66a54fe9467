"""The controller learn road: serves the recorded controller answers
(recordings/controller.json) on 127.0.0.1, writes a testbed whose device
reaches it over its REST connection, and runs the talvik subcommand.

    /usr/bin/python3 examples/talvik_controller.py [talvik arguments, default: all]
"""
import http.server
import json
import os
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path[0:1] = [ROOT, os.path.join(ROOT, "standins")]

from kestro.cli.__main__ import main as tool  # noqa: E402

with open(os.path.join(HERE, "recordings", "controller.json")) as f:
    ANSWERS = json.load(f)


class Controller(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        known = self.path in ANSWERS
        body = json.dumps(ANSWERS[self.path] if known else {"error": "not found"}).encode()
        self.send_response(200 if known else 404)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main(argv):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Controller)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        with tempfile.TemporaryDirectory() as d:
            testbed = os.path.join(d, "controller.yaml")
            with open(testbed, "w") as f:
                f.write("devices:\n  ctl:\n    os: qorvel\n    connections:\n"
                        "      rest: {class: kestro.connections.rest.RestConnection, "
                        "ip: 127.0.0.1, port: %d, protocol: http}\n" % server.server_address[1])
            return tool(["talvik"] + (argv[1:] or ["all"]) + ["--testbed-file", testbed])
    finally:
        server.shutdown()
        server.server_close()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
