import pytest

from app.apps.code_zov.explorer.services import file_ops
from app.apps.code_zov.ui_ipc import sidebar_window_state
from app.apps.code_zov.ui_ipc import sidebar_ws
from app.apps.code_zov.ui_ipc.sidebar_projection_service import SidebarProjection
from app.apps.code_zov.ui_ipc.sidebar_ws import rpc
from app.tests.sidebar_ipc.support import SIDEBAR, notification, request
from app.tests.sidebar_window_state.support import TICKET


def error(message, code=-32603):
    return {"jsonrpc": "2.0", "id": None, "error": {"code": code, "message": message}}


def test_frame(sidebars, monkeypatch):
    sidebars.register("s1")
    assert sidebars.rpc("s1", request("sidebar.nope")) == error("Unhandled sidebar IPC RPC method: sidebar.nope")
    assert sidebars.rpc("s1", request("sidebar.CWD.get")) == error("Unhandled sidebar IPC RPC method: sidebar.CWD.get")
    refused = sidebars.rpc("s1", {"jsonrpc": "1.0", "method": "sidebar.cwd.get", "id": 3})
    assert refused["error"]["code"] == -32600 and refused["id"] == 3
    assert sidebars.rpc("s1", request("sidebar.cwd.get", [1]))["error"]["code"] == -32602

    seen = []

    async def notified(ns, sid, method, params):
        seen.append((sid, method, params))
        if method == "boom":
            raise ValueError("no receiver")

    async def null_request(ns, sid, method, params):
        return None

    monkeypatch.setattr(sidebar_ws.incoming, "_dispatch_sidebar_rpc_notification", notified)
    params = {"clientInstanceId": "x", "n": [1]}
    assert sidebars.rpc("s1", notification("sidebar.register", params)) is None
    assert sidebars.rpc("s1", notification("boom")) == error("no receiver")
    assert seen == [("s1", "sidebar.register", params), ("s1", "boom", {})]
    monkeypatch.setattr(rpc, "_dispatch_sidebar_rpc_request", null_request)
    assert sidebars.rpc("s1", request("anything", id=5)) == {"jsonrpc": "2.0", "id": 5, "result": None}


@pytest.mark.parametrize("reason, announced", [(None, "authoritative"), ("", "authoritative"), ("  ", "authoritative"),
                                               (" switch ", "switch")])
def test_cwd_sync_reaches_every_sidebar(sidebars, reason, announced):
    sidebars.register("s1")
    sidebars.register("s2")
    mark = sidebars.mark()
    params = {} if reason is None else {"reason": reason}
    assert sidebars.rpc("s1", request("sidebar.cwd.sync", params))["result"] == {"ok": True}
    (sent,) = sidebars.emits(mark)
    assert (sent["room"], sent["skipSid"], sent["data"]["method"]) == ("sidebar_ipc", None, "sidebar.cwd.set")
    assert sent["data"]["params"]["reason"] == announced
    assert sent["data"]["params"]["cwd"] == str(sidebars.project)


@pytest.mark.usefixtures("traces")
def test_cwd_get_and_the_working_directory(sidebars, capsys):
    sidebars.connect("s1")
    result = sidebars.rpc("s1", request("sidebar.cwd.get"))["result"]
    assert list(result) == ["cwd", "reason", "ts"] and result["reason"] == "request"
    assert result["cwd"] == str(sidebars.project) and isinstance(result["ts"], int) and len(str(result["ts"])) == 13
    assert capsys.readouterr().out.splitlines()[-1] == f"[sidebar_ipc_rpc] cwd_get from=s1 cwd={sidebars.project}"
    sidebars.history.set_active_project(None)
    assert sidebars.rpc("s1", request("sidebar.cwd.get"))["result"]["cwd"] == str(file_ops.get_project_root()).strip()


@pytest.mark.usefixtures("traces")
def test_the_global_working_directory_reaches_every_sidebar(sidebars, capsys):
    sidebars.register("s1")
    mark = sidebars.mark()
    sidebars.sockets.domain.run(sidebar_ws.emit_sidebar_cwd_set_global(reason="project_switch"))
    (sent,) = sidebars.emits(mark)
    assert (sent["namespace"], sent["room"], sent["data"]["method"]) == (SIDEBAR, "sidebar_ipc", "sidebar.cwd.set")
    assert capsys.readouterr().out.splitlines()[-1] == (
        f"[sidebar_ipc] cwd_set(global) reason=project_switch cwd={sidebars.project}")


def test_senders(sidebars):
    ns = sidebars.sockets.sidebar
    run = sidebars.sockets.domain.run
    mark = sidebars.mark()
    run(sidebar_ws._emit_rpc_notification(ns, "m.one", {}, to_sid="s1", room="r", skip_sid="s2"))
    run(sidebar_ws._emit_rpc_notification(ns, "m.two", {}, to_sid="", room="", skip_sid="s2"))
    run(sidebar_ws._emit_sidebar_control_notification(ns, "m.three", None, room="", skip_sid="s3"))
    payload = {"ts": "kept"}
    run(sidebar_ws._emit_project_opened(ns, payload, skip_sid="s4"))
    fresh = {"path": "/p"}
    run(sidebar_ws._emit_project_opened(ns, fresh))
    sent = sidebars.emits(mark)
    assert [(op["data"]["method"], op["room"], op["skipSid"]) for op in sent] == [
        ("m.one", "s1", None), ("m.two", "sidebar_ipc", "s2"), ("m.three", "sidebar_ipc", "s3"),
        ("sidebar.project.opened", "sidebar_ipc", "s4"), ("sidebar.project.opened", "sidebar_ipc", None)]
    assert sent[2]["data"]["params"] == {} and sent[3]["data"]["params"] == {"ts": "kept"}
    assert isinstance(sent[4]["data"]["params"]["ts"], int) and fresh == {"path": "/p"}


def test_direct_projections_choose_their_audience(sidebars):
    ns = sidebars.sockets.sidebar
    mark = sidebars.mark()
    for projection in (SidebarProjection("ui", "ui.x", {}, "connection", "s1", "s2"),
                       SidebarProjection("sidebar", "a", {}, "client", None, "s2"),
                       SidebarProjection("sidebar", "b", {}, "client", " c ", None),
                       SidebarProjection("sidebar", "c", {}, "connection", "s1", "s2"),
                       SidebarProjection("sidebar", "d", {}, "global", "s9", "s2")):
        sidebars.sockets.domain.run(sidebar_ws._deliver_direct_projection(ns, projection))
    assert sidebars.sent(mark) == [("/ui_ipc", "ui.x", "ui_ipc", None),
                                   (SIDEBAR, "a", "sidebar:client:unknown", "s2"),
                                   (SIDEBAR, "b", "sidebar:client:c", None),
                                   (SIDEBAR, "c", "s1", None),
                                   (SIDEBAR, "d", "sidebar_ipc", "s2")]


def test_client_state_and_window_snapshot_scopes(sidebars):
    ns = sidebars.sockets.sidebar
    run = sidebars.sockets.domain.run
    mark = sidebars.mark()
    run(sidebar_ws._emit_client_state(ns, "c", to_sid="s1", skip_sid="s1"))
    run(sidebar_ws._emit_client_state(ns, " c ", skip_sid="s1"))
    run(sidebar_ws._emit_sidebar_windows_changed(ns, skip_sid="s2"))
    run(sidebar_ws._emit_sidebar_windows_changed(ns, client_id="c", skip_sid="s2"))
    assert sidebars.sent(mark) == [
        (SIDEBAR, "sidebar.clientState", "s1", None), (SIDEBAR, "sidebar.clientState", "sidebar:client:c", "s1"),
        ("/ui_ipc", "ui.sidebar.windows.changed", "ui_ipc", None), (SIDEBAR, "sidebar.windows.changed", "sidebar_ipc", "s2"),
        ("/ui_ipc", "ui.sidebar.windows.changed", "ui_ipc", None),
        (SIDEBAR, "sidebar.windows.changed", "sidebar:client:c", "s2")]
    assert sidebars.emits(mark)[0]["data"]["params"]["activeShortcutId"] == ""


def test_focus_goes_to_the_sidebars_of_a_stateful_window_app(sidebars):
    home = sidebars.home
    home.stateful_app("notes-app", base_url="/app/notes-app/")
    home.app("plain", name="Plain")
    stateful = sidebar_window_state.create_sidebar_window({"app_id": "notes-app", "host_id": "w1",
                                                           "token_id": TICKET[:16]})["slot"]
    sidebar_window_state.create_sidebar_window({"app_id": "plain", "host_id": "w2"})
    sidebar_window_state.create_sidebar_window({"kind": "url", "url": "https://example.com/", "host_id": "w3"})
    sidebars.register("a1", app="notes_app", client_id="c9")
    sidebars.register("a2", app="notes-app")
    run = sidebars.sockets.domain.run
    mark = sidebars.mark()
    for host in ("", "missing", "w2", "w3"):
        assert sidebar_ws._sidebar_window_focus_payload("c", host) == {}
        assert run(sidebar_ws._emit_sidebar_window_focused_global("c", host)) == {}
    assert sidebars.emits(mark) == []
    record = run(sidebar_ws._emit_sidebar_window_focused_global(" c ", " w1 ", skip_sid="a2"))
    assert sidebars.sent(mark) == [(SIDEBAR, "sidebar.window.focused", "sidebar:app:notes-app", "a2")]
    assert "a1" not in sidebars.joins("a2") and "sidebar:app:notes-app" in sidebars.joins("a1")
    assert list(record) == ["app_id", "appId", "client_id", "clientId", "host_id", "hostId", "state_kind",
                            "stateKind", "query_state", "queryState", "url", "restore_url", "restoreUrl", "token_id",
                            "tokenId", "console_worker_id", "consoleWorkerId", "focused", "source", "ts"]
    assert (record["app_id"], record["client_id"], record["host_id"], record["source"]) == ("notes-app", "c", "w1", "")
    assert record["url"] == stateful.get("url", "") and record["restore_url"] == (
        stateful.get("restore_url") or stateful.get("restoreUrl") or stateful.get("url") or "")
    assert sidebars.emits(mark)[0]["data"]["params"] == record


def test_activation_record():
    record = sidebar_ws._sidebar_window_activated_payload(" c ", None)
    assert list(record) == ["client_id", "clientId", "host_id", "hostId", "ts"]
    assert (record["client_id"], record["clientId"], record["host_id"], record["hostId"]) == ("c", "c", "", "")
