"""The hub's dashboard in headless Debian chromium driven by playwright-core (browser/dashboard_check.mjs):
the shell list, text-only rendering of shell data and URL parameters, the form actions, and a live
shell's output in the log view. The page never sees the API token: the browser context adds it as
an x-framework-key header, as a server bridging the hub would. Screenshots go to the test-artifact
folder (ZOV_TEST_ARTIFACTS, else build/test-artifacts)."""

import json
import os
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import ROOT
from test_velmor_hub import Hub, post_json, wait_for

CHROMIUM = Path("/usr/bin/chromium")
SCRIPT = ROOT / "tests" / "e2e" / "browser" / "dashboard_check.mjs"
PROTOCOL_SCRIPT = ROOT / "tests" / "e2e" / "browser" / "dashboard_protocol.mjs"
ARTIFACTS = Path(os.environ.get("ZOV_TEST_ARTIFACTS", ROOT / "build" / "test-artifacts")) / "browser"
HOSTILE_LABEL = "<img src=x onerror=window.__pwned=1>"


@pytest.fixture
def hub(server, workdir):
    assert CHROMIUM.exists(), "chromium is installed by scripts/install-deps"
    assert (ROOT / "node_modules" / "playwright-core").is_dir(), "playwright-core is installed by npm ci"
    return Hub(server, workdir)


def test_script_traffic_against_a_scripted_hub():
    """Window reads and merges, 409 retries, chunks and resets, form actions, notifications and the
    console bridge, against an npm socket.io server that answers as the hub does."""
    assert CHROMIUM.exists(), "chromium is installed by scripts/install-deps"
    out = subprocess.run([shutil.which("node") or "node", str(PROTOCOL_SCRIPT), str(ROOT / "velmor" / "dashboard"),
                          str(ROOT / "node_modules" / "socket.io-client" / "dist" / "socket.io.min.js"),
                          str(ARTIFACTS)], cwd=ROOT, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr + out.stdout
    assert out.stdout.startswith("ok ")


def run_page(hub, mode, args):
    out = subprocess.run([shutil.which("node") or "node", str(SCRIPT), hub.url, hub.token, mode, json.dumps(args),
                          str(ARTIFACTS)], cwd=ROOT, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr + out.stdout
    return json.loads(out.stdout.strip().splitlines()[-1])


def create_shell(hub, body):
    status, reply = post_json(hub, "/api/framework_shells", body)
    assert status == 200, reply
    return reply["data"]


def request_methods(requests):
    return [(message["method"], message.get("params")) for message in requests]


def test_shell_list_renders_data_as_text(hub):
    shell = create_shell(hub, {"command": ["sleep", "30"], "backend": "proc", "label": HOSTILE_LABEL})
    seen = run_page(hub, "list", {"shell_id": shell["id"]})

    assert seen["url"] == hub.url + "/zez/"
    assert hub.url.replace("http://", "ws://") + "/zez_ws/socket.io/?EIO=4&transport=websocket" in seen["sockets"]
    assert seen["list"] == {"label": HOSTILE_LABEL, "images": 0, "pwned": None,
                            "actions": [f"/zez/action/shell/{shell['id']}/terminate"],
                            "names": [f"Logs of {HOSTILE_LABEL}", f"Terminate {HOSTILE_LABEL}"]}
    # Terminate asks first, naming what it stops.
    assert seen["asked"][-1] == f"Terminate {HOSTILE_LABEL}? Its process and those it started are stopped."
    assert seen["refusal"] == "Unsupported shutdown scope: all"
    requests = seen["requests"]
    assert [message["id"] for message in requests] == [f"zez_req_{n}" for n in range(1, len(requests) + 1)]
    assert all(message["jsonrpc"] == "2.0" for message in requests)
    assert request_methods(requests) == [
        ("zez.dashboard.open", {"view": "html"}),
        ("zez.dashboard.refresh", {}),
        ("zez.shell.terminate", {"shell_id": shell["id"]}),
    ]

    assert seen["logParam"] == {"shown": "<img src=x onerror=window.__pwned=2>", "images": 0, "pwned": None}
    assert request_methods(seen["logParamRequests"])[:2] == [
        ("zez.dashboard.open", {"view": "html"}),
        ("zez.logs.open", {"shell_id": "<img src=x onerror=window.__pwned=2>", "projection": True}),
    ]
    assert seen["withoutToken"] == 403
    assert seen["errors"] == []


def test_input_typed_into_the_log_view(hub, workdir):
    target = workdir / "typed.txt"
    shell = create_shell(hub, {"command": ["sh", "-c", f"cat > {target}"], "backend": "pipe"})
    seen = run_page(hub, "input", {"shell_id": shell["id"], "text": "hello"})
    assert ("zez.shell.input", {"shell_id": shell["id"], "data": "hello", "append_newline": True}) in \
        request_methods(seen["requests"])
    wait_for(lambda: target.read_text() == "hello\n")


def test_log_view_shows_a_live_shell(hub, workdir):
    gate = workdir / "gate"
    shell = create_shell(hub, {"command": ["sh", "-c", f'echo ready; while [ ! -e {gate} ]; do sleep 0.05; done; '
                                           'for i in 1 2 3 4 5 6; do echo "line $i"; sleep 0.2; done; sleep 30'],
                               "backend": "proc"})
    seen = run_page(hub, "logs", {"shell_id": shell["id"], "gate": str(gate)})

    assert seen["url"] == hub.url + "/zez/?log=" + shell["id"]
    assert seen["stdout"].split("\n") == ["ready"] + [f"line {i}" for i in range(1, 7)]
    assert seen["stderr"] == ""
    assert seen["closedUrl"] == hub.url + "/zez/"
    assert request_methods(seen["requests"]) == [
        ("zez.dashboard.open", {"view": "html"}),
        ("zez.logs.open", {"shell_id": shell["id"], "projection": True}),
        ("zez.logs.close", {"shell_id": shell["id"]}),
    ]
    assert seen["errors"] == []
