"""Sidebar connections of the real code app: registration and its connect-time notifications,
presence, registrations whose connection leaves at once, and the window methods' audiences, through
zov-server and the code app's worker."""

import time

from sio_client import OrderedClient
# The fixture is used by name.
from code_app_support import debug_code_server  # noqa: F401
from code_app_support import RuntimeDebug, requires_worker, start_code_app
from ui_ipc_support import SIO_PATH, WAIT, SidebarClient, UiClient

pytestmark = requires_worker

REGISTRY = """
from app.apps.code_zov.ui_ipc.sidebar_ws import registry
result = {'hosts': sorted(registry._registered_hosts), 'iframes': sorted(registry._registered_iframes),
          'peers': sorted(registry._agent_edit_peer_sids), 'clients': registry._client_ids_by_sid,
          'apps': registry._app_ids_by_sid, 'in_flight': sorted(registry._registrations_in_flight)}
"""


def sidebar(url: str) -> SidebarClient:
    return SidebarClient(url)


def test_registration_announces_presence_and_snapshots_then_answers(debug_code_server):
    start_code_app(_api(debug_code_server))
    debug = RuntimeDebug(debug_code_server, debug_code_server.runtime_dir)
    url = debug_code_server.url
    clients = [sidebar(url) for _ in range(4)]
    try:
        h1, h2, frame, plain = clients
        cases = [
            (h1, {"client_id": " c1 ", "clientId": "ignored", "app": "file_editor"}, "host", "c1", "file_editor"),
            (h2, {"role": "viewer", "client_id": "   ", "clientId": "c2", "app": "YQH"}, "host", h2.sid, "YQH"),
            (frame, {"role": " IFRAME ", "client_id": "", "clientId": "c1", "agentEdits": "true"}, "iframe", "c1",
             None),
        ]
        for client, params, role, client_id, app in cases:
            reply = client.request("sidebar.register", params)
            assert reply.get("result") == {"ok": True}, reply
            methods = [m["method"] for m in client.messages]
            assert methods[-4:] == ["sidebar.presence", "sidebar.cwd.set", "sidebar.clientState",
                                    "sidebar.windows.changed"], methods
            assert client.of("sidebar.cwd.set")[-1]["reason"] == "register"
            assert client.of("sidebar.clientState")[-1]["clientId"] == client_id
        assert h1.wait("sidebar.presence", 3)[-1] == {"hosts": 2, "iframes": 1}
        assert plain.wait("sidebar.presence", 3)[-1] == {"hosts": 2, "iframes": 1}
        registry = debug.eval(REGISTRY)
        assert registry["clients"] == {h1.sid: "c1", h2.sid: h2.sid, frame.sid: "c1"}
        assert registry["apps"] == {h1.sid: "file_editor", h2.sid: "YQH"}
        assert registry["peers"] == [h2.sid]
        assert sorted(registry["hosts"]) == sorted([h1.sid, h2.sid]) and registry["iframes"] == [frame.sid]

        h2.close()
        assert plain.wait("sidebar.presence", 4)[-1] == {"hosts": 1, "iframes": 1}
        assert h2.sid not in debug.eval(REGISTRY)["clients"]
    finally:
        for client in clients:
            client.close()


def _api(server):
    from apps_support import Api

    return Api(server)


def test_registrations_whose_connection_leaves_at_once_leave_nothing(debug_code_server):
    start_code_app(_api(debug_code_server))
    debug = RuntimeDebug(debug_code_server, debug_code_server.runtime_dir)
    url = debug_code_server.url
    leaving = []
    for index in range(60):
        sio = OrderedClient(reconnection=False)
        sio.connect(url, namespaces=["/sidebar_ipc"], socketio_path=SIO_PATH, transports=["websocket"])
        sio.emit("rpc", {"jsonrpc": "2.0", "id": index, "method": "sidebar.register",
                         "params": {"client_id": f"gone{index}", "agentEdits": True}}, namespace="/sidebar_ipc")
        leaving.append(sio)
    for sio in leaving:
        sio.disconnect()
    deadline = time.monotonic() + 30
    while True:
        registry = debug.eval(REGISTRY)
        if not registry["clients"] and not registry["in_flight"] or time.monotonic() > deadline:
            break
        time.sleep(0.2)
    assert registry == {"hosts": [], "iframes": [], "peers": [], "clients": {}, "apps": {}, "in_flight": []}
    fresh = sidebar(url)
    try:
        assert fresh.request("sidebar.register", {})["result"] == {"ok": True}
        assert fresh.of("sidebar.presence")[-1] == {"hosts": 1, "iframes": 0}
    finally:
        fresh.close()


def test_window_methods_reach_the_right_clients(debug_code_server):
    start_code_app(_api(debug_code_server))
    url = debug_code_server.url
    a1, a2, b1 = sidebar(url), sidebar(url), sidebar(url)
    ui = UiClient(url, "client_instance_id=client_sidebaripc01")
    try:
        for client, client_id in ((a1, "A"), (a2, "A"), (b1, "B")):
            assert client.request("sidebar.register", {"client_id": client_id})["result"] == {"ok": True}
        baseline = {client: len(client.messages) for client in (a1, a2, b1)}
        created = a1.request("sidebar.window.create", {"kind": "url", "url": "http://127.0.0.1:5173",
                                                       "host_id": "url:e2e"})["result"]
        assert created["window"]["host_id"] == "url:e2e"
        state = a2.wait("sidebar.clientState", 2)[-1]
        assert state["clientId"] == "A"
        assert "url:e2e" in a2.wait("sidebar.windows.changed", 2)[-1]["slots"]
        # one snapshot for each registration, then the fact of the creation
        assert "url:e2e" in ui.wait("ui.sidebar.windows.changed", 4)[3]["slots"]
        closed = b1.request("sidebar.window.close", {"host_id": "url:e2e"})["result"]
        assert closed["closed"] == "url:e2e"
        a1.wait("sidebar.windows.changed", 2)
        assert [m["method"] for m in a1.messages[baseline[a1]:]].count("sidebar.clientState") == 0
        assert [m["method"] for m in b1.messages[baseline[b1]:]].count("sidebar.windows.changed") == 0
        refused = a1.request("sidebar.window.activate", {"host_id": "url:e2e"})
        assert refused["error"]["message"] == "unknown sidebar window: url:e2e"

        made = ui.request("ui.sidebar.window.create", {"kind": "url", "url": "http://127.0.0.1:5174",
                                                       "host_id": "url:ui", "client_id": "A"})["result"]
        assert made["window"]["host_id"] == "url:ui"
        assert "url:ui" in b1.wait("sidebar.windows.changed", 2)[-1]["slots"]
        assert b1.of("sidebar.window.activated") == []
        for client in (a1, a2):  # after the activation of url:e2e at its creation, url:ui's
            with client.changed:
                assert client.changed.wait_for(
                    lambda: any(p["hostId"] == "url:ui" for p in client.of("sidebar.window.activated")), WAIT)
            assert client.of("sidebar.window.activated")[-1]["hostId"] == "url:ui"
        assert ui.wait("ui.sidebar.window.activated")[-1]["clientId"] == "A"
    finally:
        for client in (a1, a2, b1, ui):
            client.close()
