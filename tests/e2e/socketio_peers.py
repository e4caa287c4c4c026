"""Helpers for the socket.io tests: the library's test server and the node client scenarios."""

import json
import os
import subprocess
from pathlib import Path

from conftest import ROOT, SERVER_BIN

BUILD = SERVER_BIN.resolve().parents[1]
TEST_SERVER_BIN = Path(os.environ.get("ZOV_SOCKETIO_TEST_SERVER_BIN",
                                      BUILD / "libs" / "socketio" / "socketio_test_server"))
SCENARIOS = ROOT / "libs" / "socketio" / "tests" / "client_scenarios.js"

TRANSPORTS = {
    "polling": ["polling"],
    "websocket": ["websocket"],
    "upgrade": ["polling", "websocket"],
}


class SioTestServer:
    def __init__(self, *flags):
        self.proc = subprocess.Popen([str(TEST_SERVER_BIN), *flags], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("listening "):
            self.proc.kill()
            raise AssertionError("socket.io test server did not start: " + self.proc.stderr.read())
        self.port = int(line.split()[1])
        self.url = f"http://127.0.0.1:{self.port}"

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.communicate(timeout=15)
        return self.proc.returncode


def node_scenario(name, url, transports, env=None):
    full_env = dict(os.environ, NODE_PATH=str(ROOT / "node_modules"), **(env or {}))
    done = subprocess.run(["node", str(SCENARIOS), name, url, json.dumps(transports)], capture_output=True,
                          text=True, timeout=30, env=full_env, cwd=ROOT)
    assert done.returncode == 0, done.stdout + done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])
