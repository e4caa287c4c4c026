"""Play in the real worker under zov-server, from UI clients on "/ui_ipc" through the server's
proxy, with an editor client holding the unsaved buffer: a dev server profile launched, reached
through its run-target tunnel by a relay (requests and headless Chromium) and stopped; the terminal
road; a URL that never answers."""

import hashlib
import json
import shutil
import socket
import subprocess
import urllib.parse

import pytest
import requests
import websocket

from apps_support import Api, pid_alive, wait_for
# The fixture is used by name.
from code_app_support import debug_code_server  # noqa: F401
from code_app_support import RuntimeDebug, requires_worker, start_code_app
from conftest import ROOT
from editor_channel_support import EditorClient, UiClient, make_active_project
from run_target_support import Relay
from terminal.terminal_client import TerminalClient
from test_host_requests import SnapshotAnswerer
from test_open_state_fanout import open_file, quiet
from ui_ipc_support import UiClient as PlainUiClient

pytestmark = requires_worker

A = "client_aaaaaaaaaaaa"
B = "client_bbbbbbbbbbbb"
SURFACE_SCRIPT = ROOT / "tests" / "e2e" / "browser" / "run_profile_surface.mjs"


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def refused(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
    except ConnectionRefusedError:
        return True
    return False


@pytest.fixture
def app(debug_code_server, server_env, workdir):
    project = workdir / "proj"
    project.mkdir()
    (project / "tool.py").write_text("print('on disk')\n")
    make_active_project(server_env, project)
    start_code_app(Api(debug_code_server))
    app = type("App", (), {})()
    app.url, app.project, app.clients = debug_code_server.url, project, []
    app.api = Api(debug_code_server)
    app.debug = RuntimeDebug(debug_code_server, debug_code_server.runtime_dir)
    app.port = urllib.parse.urlsplit(app.url).port
    yield app
    for client in app.clients:
        client.close()


def profiles(app, *entries):
    (app.project / ".code_zov").mkdir(exist_ok=True)
    (app.project / ".code_zov" / "run_profiles.json").write_text(json.dumps(list(entries)))


def surface_slots(app):
    return app.debug.eval(
        "from app.apps.code_zov.ui_ipc.sidebar_window_state import get_sidebar_window_state\n"
        "result = {h: s for h, s in get_sidebar_window_state()['slots'].items() if s.get('runProfileSurface')}\n")


def shell_pid(app, shell_id):
    return app.debug.eval_bound("from app.apps.code_zov import native_shells\n", """
result = (await (await native_shells.get_manager()).get_shell(s)).pid
""", s=shell_id)


def play(ui, params):
    return ui.request("ui.host.file.run", params)


def test_a_dev_server_through_its_tunnel_and_its_stop(app):
    port = free_port()
    (app.project / "site").mkdir()
    (app.project / "site" / "hello.txt").write_text("hello\n")
    url = f"http://127.0.0.1:{port}/"
    profiles(app, {"profileId": "web", "runner": "custom", "include": ["*.py"], "cwd": "site",
                   "exec": f"/usr/bin/python3 -m http.server {port} --bind 127.0.0.1", "port": port,
                   "sidebarUrl": url})
    editor = EditorClient(app.url, A)
    uis = [UiClient(app.url, A), UiClient(app.url, B)]
    native = PlainUiClient(app.url, "source=android_native&client_id=phone")
    app.clients += [editor, *uis, native]
    tool = app.project / "tool.py"
    open_file(editor, tool)
    quiet(editor, *uis, native)
    asked = play(uis[0], {"path": str(tool)})["result"]
    assert "data" in asked, asked
    asked = asked["data"]
    assert (asked["action"], asked["saveDrafts"]) == ("confirmDraftSave", "included")
    base = hashlib.sha256(tool.read_bytes()).hexdigest()
    answerer = SnapshotAnswerer(editor, str(tool), "print('saved')\n", base)
    answer = play(uis[0], {"path": str(tool), "confirmDraftSave": True,
                           "draftSaveConfirmationKey": asked["confirmationKey"]})["result"]
    answerer.thread.join(30)
    assert answer["ok"] is True, answer
    data = answer["data"]
    assert tool.read_text() == "print('saved')\n"
    assert (data["action"], data["profileId"], data["reused"], data["message"]) == (
        "runProfile", "web", False, f"Run profile 'web' started; opened {url}")
    route = data["sidebar"]["slot"]["runTargetRoute"]
    assert route["primary"]["originalUrl"] == url and route["shellId"] == data["shell_id"]
    (slot,) = surface_slots(app).values()
    assert slot["runProfileSurface"]["shellId"] == data["shell_id"] and slot["url"] == url
    listed = app.api.data(app.api.get("/api/run-targets/routes"))
    assert wait_for(lambda: native.of("ui.runTarget.routes.changed")[-1] == listed or None)
    for ui in uis:
        wait_for(lambda ui=ui: any(p.get("source") == f"{A}:run_profile_started"
                                   for p in ui.of("ui.runProfile.state.changed")) or None)

    relay = Relay(f"ws://127.0.0.1:{app.port}{route['primary']['tunnelPath']}")
    try:
        direct = requests.get(url + "hello.txt", timeout=30)
        relayed = requests.get(relay.url + "hello.txt", timeout=30)
        assert (relayed.status_code, relayed.content) == (direct.status_code, direct.content) == (200, b"hello\n")
        shown = subprocess.run([shutil.which("node") or "node", str(SURFACE_SCRIPT), relay.url], cwd=ROOT,
                               capture_output=True, text=True, timeout=120)
        assert shown.returncode == 0, shown.stderr + shown.stdout
        page = json.loads(shown.stdout.strip().splitlines()[-1])
        assert page["status"] == 200 and "hello.txt" in page["text"] and page["errors"] == []
    finally:
        relay.close()

    pid = shell_pid(app, data["shell_id"])
    stopped = uis[1].request("ui.host.runProfile.stop", {"profileId": "web"})["result"]
    assert stopped["ok"] is True and (stopped["data"]["stopped"], stopped["data"]["message"]) == (
        True, "Run profile 'web' stopped")
    wait_for(lambda: not pid_alive(pid))
    wait_for(lambda: refused(port))
    with pytest.raises(websocket.WebSocketBadStatusException) as gone:
        websocket.create_connection(f"ws://127.0.0.1:{app.port}{route['primary']['tunnelPath']}", timeout=30)
    assert gone.value.status_code == 404
    assert surface_slots(app) == {}


def test_the_terminal_road(app):
    (app.project / "scripts").mkdir()
    go = app.project / "go"
    (app.project / "scripts" / "hello.py").write_text(
        "import os, time\n"
        f"while not os.path.exists({str(go)!r}):\n    time.sleep(0.05)\nprint('played ' + 'here', flush=True)\n")
    (app.project / "notes.txt").write_text("text\n")
    editor = EditorClient(app.url, A)
    uis = [UiClient(app.url, A), UiClient(app.url, B)]
    app.clients += [editor, *uis]
    open_file(editor, app.project / "scripts" / "hello.py")
    quiet(editor, *uis)
    # nothing unsaved: the save step finds the buffer clean; the fallback prompt is answered once
    base = hashlib.sha256((app.project / "scripts" / "hello.py").read_bytes()).hexdigest()
    asked = play(uis[0], {"path": "scripts/hello.py"})["result"]["data"]
    assert asked["path"] == str(app.project / "scripts" / "hello.py")
    answerer = SnapshotAnswerer(editor, str(app.project / "scripts" / "hello.py"),
                                (app.project / "scripts" / "hello.py").read_text(), base)
    answer = play(uis[0], {"path": "scripts/hello.py", "confirmDraftSave": True,
                           "draftSaveConfirmationKey": asked["confirmationKey"], "suppressSaveWarning": True})["result"]
    answerer.thread.join(30)
    assert answer["ok"] is True, answer
    data = answer["data"]
    assert (data["action"], data["message"]) == ("terminal", "Running active file in terminal")
    assert str(app.project / "scripts" / "hello.py") in data["command_preview"]
    for ui in uis:
        assert ui.wait("ui.terminal.open") == data
    terminal = TerminalClient(app.url)
    app.clients.append(terminal)
    terminal.registered(shellId=data["shell_id"])
    go.write_text("")
    terminal.wait_output(data["shell_id"], b"played here")

    open_file(editor, app.project / "notes.txt")
    quiet(editor, *uis)
    with editor.changed:
        editor.messages.clear()  # the answerer takes the first snapshot request it finds
    SnapshotAnswerer(editor, str(app.project / "notes.txt"), "text\n",
                     hashlib.sha256(b"text\n").hexdigest())
    assert play(uis[0], {"path": str(app.project / "notes.txt")})["result"] == {
        "ok": False, "error": "No run profile or default runner for this file", "data": {"action": "none"}}


def test_a_url_that_never_answers(app):
    port = free_port()
    profiles(app, {"profileId": "mute", "runner": "custom", "include": ["*.py"], "saveDrafts": "none",
                   "exec": "/usr/bin/python3 -c 'import time; time.sleep(600)'", "port": port,
                   "sidebarUrl": f"http://127.0.0.1:{port}/"})
    editor = EditorClient(app.url, A)
    ui = UiClient(app.url, A)
    app.clients += [editor, ui]
    open_file(editor, app.project / "tool.py")
    quiet(editor, ui)
    answer = ui.request("ui.host.file.run", {"path": str(app.project / "tool.py")})["result"]
    assert answer["ok"] is False and answer["error"].startswith(
        "Run profile URL setup failed: Run profile 'mute' URL was not ready: "), answer
    state = ui.request("ui.host.runProfile.state.get", {"path": str(app.project / "tool.py")})["result"]["data"]
    assert state["running"] is False
    groups = app.api.data(app.api.get("/api/run-targets/routes"))["groups"]
    assert groups == [] and surface_slots(app) == {}
