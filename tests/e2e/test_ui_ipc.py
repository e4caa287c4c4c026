"""The UI namespaces end to end: browser-like and native clients on "/ui_ipc" and "/sidebar_ipc"
through the server's proxy, admitted, projected, answered and relayed by the real worker."""

import time

import pytest
import socketio

from pathlib import Path

from apps_support import Api, wait_for, worker_log_text
# The fixture is used by name.
from code_app_support import debug_code_server  # noqa: F401
from code_app_support import RuntimeDebug, requires_worker, start_code_app
from sio_client import NO_AUTH
from ui_ipc_support import MSGPACK, SidebarClient, UiClient, decoded

pytestmark = requires_worker

A = "client_aaaaaaaaaaaa"
B = "client_bbbbbbbbbbbb"
LIST_BROWSERS = ("from app.apps.code_zov.ui_ipc.ui_ipc_ws import list_ui_ipc_browser_clients\n"
                 "result = list_ui_ipc_browser_clients()")


@pytest.fixture
def app(debug_code_server, server_env):
    api = Api(debug_code_server)
    start_code_app(api)
    app = type("App", (), {})()
    app.url, app.api, app.home = debug_code_server.url, api, server_env["HOME"]
    app.debug = RuntimeDebug(debug_code_server, debug_code_server.runtime_dir)
    clients = []

    def client(*args, **kwargs):
        made = UiClient(app.url, *args, **kwargs)
        clients.append(made)
        return made
    app.client = client
    yield app
    for made in clients:
        try:
            made.close()
        except Exception:
            pass


REFUSALS = [
    # the worker's codec gate answers before the app does, with the app's texts
    ("auth absent", "/ui_ipc", f"client_instance_id={A}", NO_AUTH, "missing_rpc_codec"),
    ("auth a text", "/ui_ipc", f"client_instance_id={A}", "msgpack-v1", "missing_rpc_codec"),
    ("auth a list", "/ui_ipc", f"client_instance_id={A}", [MSGPACK], "missing_rpc_codec"),
    ("auth without codec", "/ui_ipc", f"client_instance_id={A}", {}, "unsupported_rpc_codec"),
    ("gzip codec", "/ui_ipc", f"client_instance_id={A}", {"rpcCodec": "msgpack-gzip-v1"}, "unsupported_rpc_codec"),
    ("no client id", "/ui_ipc", "", {"rpcCodec": "msgpack-v1"}, "client_identity_required"),
    ("upper-case source", "/ui_ipc", "source=ANDROID_NATIVE&client_id=x", {"rpcCodec": "msgpack-v1"},
     "client_identity_required"),
    ("bad presentation id", "/ui_ipc", "source=android_native&presentation_client_id=client_x",
     {"rpcCodec": "msgpack-v1"}, "invalid_native_presentation_client_id"),
    ("bad presentation id, sidebar", "/sidebar_ipc", "source=android_native&presentation_client_id=client_x", None,
     "invalid_native_presentation_client_id"),
]


@pytest.mark.parametrize("transport", ["polling", "websocket"])
def test_admission(app, transport):
    for case, namespace, query, auth, message in REFUSALS:
        with pytest.raises(socketio.exceptions.ConnectionError) as refused:
            app.client(query, auth=auth, transport=transport, namespace=namespace, wait_timeout=3)
        assert str(refused.value).endswith(f"{message}'}}"), (case, str(refused.value))
    upper = app.client(f"client_instance_id={A.upper()}", transport=transport)
    assert upper.wait("ui.adapter.state") == [{"status": "idle", "project": None, "error": None}]
    assert app.debug.eval(LIST_BROWSERS) == [A]
    long_id = app.client("source=electron_native&client_id=" + "n" * 200, transport=transport)
    routes = app.api.data(app.api.get("/api/run-targets/routes"))
    assert long_id.wait("ui.runTarget.routes.changed") == [routes]
    sidebar = app.client("", auth=None, transport=transport, namespace="/sidebar_ipc")
    time.sleep(0.5)  # nothing further may arrive
    assert sidebar.messages == [] and upper.of("ui.runTarget.routes.changed") == []
    assert len(long_id.messages) == 1
    sidebar.close()
    home = app.home
    wait_for(lambda: f"[sidebar_ipc] disconnect sid={sidebar.sid} reason=" in worker_log_text(home))
    text = worker_log_text(home)
    for client in (upper, long_id):
        assert f"[ui_ipc] connect sid={client.sid}\n" in text
    assert f"[sidebar_ipc] connect sid={sidebar.sid}\n" in text


def test_requests_and_relay(app):
    browser = app.client(f"client_instance_id={A}")
    other = app.client(f"client_instance_id={B}")
    native = app.client("source=android_native&client_id=phone")
    second_native = app.client("source=electron_native&client_id=desk")
    assert native.wait("ui.runTarget.routes.changed") and second_native.wait("ui.runTarget.routes.changed")
    assert len(native.of("ui.runTarget.routes.changed")) == 1
    themes = browser.request("ui.host.themes.list", {"clientInstanceId": B})
    assert "result" in themes and themes["result"]["themes"], themes
    forged = browser.request("ui.host.history.open", {"clientInstanceId": B, "clientRole": "secondary",
                                                      "ticket": "t"})
    # the session says primary, whatever the request claimed
    assert forged == {"jsonrpc": "2.0", "id": None, "error": {
        "code": -32603, "message": "Secondary identity and History ticket are required"}}
    refused = browser.call({"jsonrpc": "1.0", "id": 5, "method": "ui.host.themes.list"})
    assert refused["error"]["code"] == -32600
    unknown = browser.request("ui.host.Themes.list")
    assert unknown["id"] is None and unknown["error"]["code"] == -32603
    assert browser.notify("ui.custom.ping", {"n": 1}) is None
    for receiver in (other, native, second_native):
        assert receiver.wait("ui.custom.ping") == [{"n": 1}]
    time.sleep(0.3)
    assert browser.of("ui.custom.ping") == []


def test_a_webview_reset_is_checked_before_the_adapter_is_asked(app):
    """A browser's request carries its own client instance, so its reset reaches the adapter (none runs
    here); a native caller that names none is refused without the adapter."""
    browser = app.client(f"client_instance_id={A}")
    native = app.client("source=android_native&client_id=phone")
    reset = "ui.host.extensionWebview.clientState.reset"
    for params in ({}, {"clientInstanceId": "  "}):
        assert native.request(reset, params)["error"] == {"code": -32603, "message": "clientInstanceId is required"}
        assert browser.request(reset, params)["error"] == {
            "code": -32603, "message": "Adapter pipe not available — shell not started"}
    assert native.request("ui.host.extensionWebview.dispose", {"surfaceId": ""})["error"]["message"] == \
        "surfaceId is required"


def test_an_rpc_without_data_is_answered_and_keeps_the_connection(app):
    browser = app.client(f"client_instance_id={A}")
    answer = decoded(browser.sio.call("rpc", namespace="/ui_ipc", timeout=30))
    assert answer == {"jsonrpc": "2.0", "id": None,
                      "error": {"code": -32700, "message": "binary_rpc_payload_required"}}
    sidebar = SidebarClient(app.url)
    try:
        answer = sidebar.sio.call("rpc", namespace="/sidebar_ipc", timeout=30)
        assert answer["id"] is None and answer["error"]["code"] == -32600, answer
        assert sidebar.request("ui.sidebar.nope")["jsonrpc"] == "2.0"  # still connected
    finally:
        sidebar.close()
    assert browser.request("ui.host.themes.list")["result"]["themes"]


@pytest.mark.long  # a killed polling client is noticed at its ping timeout
@pytest.mark.parametrize("transport", ["polling", "websocket"])
def test_killed_browsers_leave_the_list(app, transport, tmp_path):
    import subprocess
    import sys

    kept = app.client(f"client_instance_id={A}", transport=transport)
    script = (
        "import sys, time\nsys.path.insert(0, sys.argv[3])\nfrom ui_ipc_support import UiClient\n"
        "UiClient(sys.argv[1], 'client_instance_id=' + sys.argv[2], transport=sys.argv[4])\n"
        "print('up', flush=True)\ntime.sleep(600)\n")
    import os
    children = []
    for client_id in (A, B):
        child = subprocess.Popen([sys.executable, "-c", script, app.url, client_id, os.path.dirname(__file__),
                                  transport], stdout=subprocess.PIPE, text=True)
        assert child.stdout.readline().strip() == "up"
        children.append(child)
    assert app.debug.eval(LIST_BROWSERS) == [A, B]
    for child in children:
        child.kill()
        child.wait()
    assert wait_for(lambda: app.debug.eval(LIST_BROWSERS) == [A] or None, timeout=90)
    assert kept.request("ui.host.themes.list")["result"]


@pytest.mark.long  # a killed polling client is noticed at its ping timeout
@pytest.mark.parametrize("transport", ["polling", "websocket"])
def test_a_node_client_speaks_msgpack_and_is_forgotten_when_killed(app, transport):
    import json
    import os
    import subprocess

    from conftest import ROOT

    listener = app.client(f"client_instance_id={B}", transport=transport)
    node = subprocess.Popen(["node", str(Path(__file__).parent / "ui_ipc_node.js"), app.url,
                             "/api/app/code_zov/socket.io", transport, f"client_instance_id={A}"],
                            stdout=subprocess.PIPE, text=True, env=dict(os.environ, NODE_PATH=str(ROOT / "node_modules")))
    try:
        first = json.loads(node.stdout.readline())
        assert [m["method"] for m in first["notifications"]] == ["ui.adapter.state"], first
        assert first["reply"]["id"] == 1 and first["reply"]["result"]["themes"], first
        assert listener.wait("ui.node.ping") == [{"from": "node"}]
        assert listener.notify("ui.py.ping", {"n": 2}) is None
        assert json.loads(node.stdout.readline()) == {"jsonrpc": "2.0", "method": "ui.py.ping", "params": {"n": 2}}
        assert app.debug.eval(LIST_BROWSERS) == [A, B]
    finally:
        node.kill()
        node.wait()
    assert wait_for(lambda: app.debug.eval(LIST_BROWSERS) == [B] or None, timeout=90)


def test_a_page_in_chromium_connects_with_its_identity(app):
    import json
    import subprocess

    from conftest import ROOT

    out = subprocess.run(["node", str(Path(__file__).parent / "browser" / "ui_ipc_page.mjs"), app.url + "/app/code_zov",
                          "/api/app/code_zov/socket.io", A], cwd=ROOT, capture_output=True, text=True, timeout=180)
    assert out.returncode == 0, out.stderr + out.stdout
    seen = json.loads(out.stdout.strip().splitlines()[-1])
    assert seen["status"] == 200 and seen["errors"] == []
    for transport in ("websocket", "polling"):
        connect = seen["connects"][transport]
        assert connect.get("sid") and connect["transport"] == transport, (transport, connect)
        assert connect["adapter"] == {"status": "idle", "project": None, "error": None}
        assert connect["reply"]["id"] == "page-1" and connect["reply"]["result"]["themes"], connect


SWITCH = """
import importlib
switch = importlib.import_module("app.apps.code_zov.explorer.services.project_switch").switch_project_connection
await switch(None, project, display_path=project)
result = None
"""


def test_a_window_bound_to_its_project_is_refused_on_ui_ipc_once_the_project_moved_on(app, workdir):
    first, second = workdir / "first", workdir / "second"
    for folder in (first, second):
        folder.mkdir()
    app.debug.eval_bound("", SWITCH, project=str(first))
    bound = app.client(f"client_instance_id={A}", auth={**MSGPACK, "projectBound": True})
    free = app.client(f"client_instance_id={B}")
    listener = app.client("source=android_native&client_id=listener")
    assert bound.request("ui.host.themes.list")["result"]["themes"]
    app.debug.eval_bound("", SWITCH, project=str(second))
    refusal = bound.call({"jsonrpc": "2.0", "id": "late", "method": "ui.host.themes.list", "params": {}})
    assert refusal == {"jsonrpc": "2.0", "id": "late", "error": {"code": -32001, "message": "the project changed"}}
    # A notification of the old project is not relayed; a connection that is not bound follows the switch.
    assert bound.notify("ui.custom.stale", {"n": 1}) is None
    assert free.request("ui.host.themes.list")["result"]["themes"]
    assert free.notify("ui.custom.fresh", {"n": 2}) is None
    assert listener.wait("ui.custom.fresh") == [{"n": 2}] and listener.of("ui.custom.stale") == []
    # A window connected after the switch is bound to the new project.
    again = app.client(f"client_instance_id={A}", auth={**MSGPACK, "projectBound": True})
    assert again.request("ui.host.themes.list")["result"]["themes"]
