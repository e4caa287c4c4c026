import pytest

from app.apps.code_zov.ui_ipc import sidebar_window_state, sidebar_ws
from app.apps.code_zov.ui_ipc.sidebar_ws import registry
from app.tests.sidebar_ipc.support import request

BROWSER = "client_abcdef123456"


@pytest.fixture
def presented(sidebars):
    sidebars.home.app("file_editor", name="Files")
    sidebar_window_state.create_sidebar_window({"app_id": "file_editor", "host_id": "w1"})
    (sidebars.project / "notes.txt").write_text("hello\n", encoding="utf-8")
    for sid, client in (("h1", BROWSER), ("h2", "main_page")):
        sidebars.register(sid, client_id=client)
        reply = sidebars.rpc(sid, request("sidebar.window.presentation.update",
                                          {"host_id": "w1", "presentation_id": f"p-{client}"}))
        assert reply["result"]["registered"] is True
    sidebars.register("i1", client_id="frames-only", role="iframe")
    return sidebars


def intent(client, presentation, path="notes.txt", host="w1"):
    return {"path": path, "target": {"clientId": client, "hostId": host, "presentationId": presentation},
            "request_id": "op-1"}


def open_document(sidebars, params, app="file-editor"):
    return sidebars.sockets.domain.run(sidebar_ws.handle_sidebar_document_open(
        params, require_presentation=True, requester_app_id=app))


def test_an_open_for_a_presented_window_reaches_the_editor_then_closes_the_drawer(presented):
    mark = presented.mark()
    params = intent(BROWSER, f"p-{BROWSER}")
    assert open_document(presented, params) == {"ok": True}
    assert params["focus"] is False
    sent = presented.emits(mark)
    assert sent and sent[0]["namespace"] != "/ui_ipc", "the editor is asked first"
    assert [(op["namespace"], op["room"], op["data"]["params"]) for op in sent
            if op["data"].get("method") == "ui.sidebar.drawer.close"] == [
        ("/ui_ipc", f"code_zov:client:{BROWSER}", {"mobileOnly": True, "message": "Opening in code editor"})]


@pytest.mark.parametrize("params, app, message", [
    (intent("frames-only", "p"), "file_editor", "Sidebar target client is not connected"),
    (intent("gone", "p"), "file_editor", "Sidebar target client is not connected"),
    (intent(BROWSER, "p-main_page"), "file_editor", "Sidebar target window is not presented by the requesting app"),
    (intent(BROWSER, f"p-{BROWSER}"), "other_app", "Sidebar target window is not presented by the requesting app"),
    (intent(BROWSER, f"p-{BROWSER}", host="w9"), "file_editor",
     "Sidebar target window is not presented by the requesting app"),
    ({"path": "notes.txt"}, "file_editor", "Sidebar target client is required"),
], ids=["iframe-only", "unknown", "other-presentation", "other-app", "other-window", "no-target"])
def test_refusals_open_nothing(presented, params, app, message):
    mark = presented.mark()
    with pytest.raises(ValueError, match=f"^{message}$"):
        open_document(presented, params, app)
    assert presented.emits(mark) == []


def test_a_missing_file_is_refused_before_any_drawer_close(presented):
    mark = presented.mark()
    with pytest.raises(FileNotFoundError):
        open_document(presented, intent(BROWSER, f"p-{BROWSER}", path="missing.txt"))
    assert presented.emits(mark) == []


def test_withdrawn_and_disconnected_presentations_stop_routing(presented):
    presented.rpc("h1", request("sidebar.window.presentation.update", {"host_id": "w1"}))
    with pytest.raises(ValueError, match="not presented"):
        open_document(presented, intent(BROWSER, f"p-{BROWSER}"))
    presented.disconnect("h2")
    assert ("main_page", "w1") not in registry._client_presentations
    with pytest.raises(ValueError, match="not connected"):
        open_document(presented, intent("main_page", "p-main_page"))


@pytest.mark.usefixtures("traces")
def test_the_backend_open_for_agent_signals(presented, capsys):
    data = {"path": "notes.txt"}
    opened = presented.sockets.domain.run(sidebar_ws.route_backend_open_request(
        None, data, source_name=BROWSER, log_prefix="[sidebar_ipc_rpc] file_edit", request_prefix="sidebar_rpc"))
    assert opened["ok"] is True and opened["rel"] == "notes.txt" and opened["request_id"].startswith("sidebar_rpc_")
    assert data == {"path": "notes.txt"}
    assert "[sidebar_ipc_rpc] file_edit routing via host file_ops backend" in capsys.readouterr().out.splitlines()


@pytest.mark.parametrize("client", [None, "main_page"], ids=["registered-under-its-sid", "main_page"])
def test_a_host_without_a_page_of_its_own_gets_its_document_opened(sidebars, client):
    from app.apps.code_zov.open_state_backend import read_sidecar_open_state

    (sidebars.project / "notes.txt").write_text("hello\n", encoding="utf-8")
    sidebars.register("h9", **({"client_id": client} if client else {}))
    before = read_sidecar_open_state(str(sidebars.project), reason="t")
    mark = sidebars.mark()
    reply = sidebars.rpc("h9", request("sidebar.file.open", {"path": "notes.txt", "client_id": client or "h9"}))
    assert reply["result"] == {"ok": True}
    sent = [(op["namespace"], op["room"], op["data"].get("method")) for op in sidebars.emits(mark)]
    assert ("/rpc/editor", "code_zov", "editor.file.opened") in sent, "every editor is told"
    assert not [entry for entry in sent if entry[2] == "ui.sidebar.drawer.close"]
    after = read_sidecar_open_state(str(sidebars.project), reason="t")
    assert after["revision"] > before["revision"]
    assert str(sidebars.project / "notes.txt") in {entry.get("path") for entry in after["recents"]}


def test_an_app_intent_opens_the_app_window_for_its_client(presented):
    from app.apps.code_zov.host import sidebar_app_backend

    presented.home.app("notes", name="Notes")
    run = presented.sockets.domain.run
    registry._client_active_shortcuts[BROWSER] = "sc"
    mark = presented.mark()
    answer = run(sidebar_app_backend.open_sidebar_app(
        app_id="notes", params={"query_state": {"q": 1}, "host_id": "w1", "kind": "url", "client_id": "other"},
        client_id=BROWSER, operation_id="op", source_context=None, requester_app_id="file_editor"))
    window = answer["window"]
    assert answer["ok"] is True and window["app_id"] == "notes" and window["host_id"] != "w1"
    assert set(answer["state"]["slots"]) == {"w1", window["host_id"]}, "another app's window stays"
    assert registry._client_active_windows[BROWSER] == window["host_id"]
    assert registry._client_active_shortcuts[BROWSER] == ""
    sent = presented.sent(mark)
    assert ("/sidebar_ipc", "sidebar.clientState", f"sidebar:client:{BROWSER}", "") in sent
    with pytest.raises(ValueError, match="unknown app: nope"):
        run(sidebar_app_backend.open_sidebar_app(app_id="nope", params={}, client_id=BROWSER, operation_id="op",
                                                 source_context=None, requester_app_id="file_editor"))
