import pytest

from app.apps.code_zov.ui_ipc import sidebar_ws
from app.apps.code_zov.ui_ipc.sidebar_ws import registry
from app.tests.sidebar_ipc.support import SIDEBAR, request
from app.tests.sidebar_window_state.support import TICKET


@pytest.fixture
def two_clients(sidebars):
    sidebars.home.stateful_app("notes", base_url="/app/notes/")
    sidebars.home.app("plain", name="Plain")
    sidebars.register("a1", client_id="A")
    sidebars.register("a2", client_id="A")
    sidebars.register("b1", client_id="B", app="notes")
    return sidebars


def ok(reply):
    assert "result" in reply, reply
    return reply["result"]


def test_create_activates_by_default_and_skips_the_requester(two_clients, facts):
    s = two_clients
    registry._client_active_shortcuts["A"] = "sc"
    mark = s.mark()
    result = ok(s.rpc("a1", request("sidebar.window.create", {"app_id": "notes", "host_id": "w1",
                                                              "token_id": TICKET[:16], "source": "  "})))
    assert result["window"]["host_id"] == "w1" and result["state"]["slots"]["w1"]["app_id"] == "notes"
    assert (registry._client_active_windows, registry._client_active_shortcuts) == ({"A": "w1"}, {"A": ""})
    assert s.sent(mark) == [(SIDEBAR, "sidebar.window.focused", "sidebar:app:notes", "a1"),
                            (SIDEBAR, "sidebar.clientState", "sidebar:client:A", "a1")]
    (fact,) = facts
    assert fact["source"] == "sidebar_window_create" and fact["slots"] == ["w1"]
    assert (fact["sidebar_scope"], fact["activated_scope"], fact["client_id"], fact["skip_sidebar_sid"]) == (
        "client", "client", "A", "a1")
    assert (fact["activated"]["host_id"], fact["activated"]["clientId"]) == ("w1", "A")


def test_create_without_activation_and_url_windows(two_clients, facts):
    s = two_clients
    mark = s.mark()
    ok(s.rpc("a1", request("sidebar.window.create", {"app_id": "plain", "host_id": "p", "activate": False})))
    assert s.emits(mark) == [] and registry._client_active_windows == {}
    assert (facts[0]["activated"], facts[0]["sidebar_scope"], facts[0]["skip_sidebar_sid"]) == (None, "client", "a1")
    ok(s.rpc("a1", request("sidebar.window.create", {"kind": "url", "url": "https://example.com/", "activate": 0})))
    assert registry._client_active_windows["A"].startswith("url:")
    assert s.sent(mark) == [(SIDEBAR, "sidebar.clientState", "sidebar:client:A", "a1")]


def test_activate_close_and_refusals(two_clients, facts):
    s = two_clients
    ok(s.rpc("a1", request("sidebar.window.create", {"app_id": "plain", "host_id": "p", "activate": False})))
    ok(s.rpc("b1", request("sidebar.window.create", {"app_id": "plain", "host_id": "q", "activate": False})))
    refused = s.rpc("a1", request("sidebar.window.activate", {"hostId": "nope"}))
    assert refused["error"]["message"] == "unknown sidebar window: nope" and registry._client_active_windows == {}
    assert ok(s.rpc("a1", request("sidebar.window.activate", {"hostId": "p"})))["host_id"] == "p"
    registry._client_active_windows["B"] = "p"
    registry._client_presentations.update({("A", "p"): "x", ("B", "p"): "y", ("A", "q"): "z"})
    mark = s.mark()
    ok(s.rpc("a2", request("sidebar.window.close", {"host_id": "q"})))
    assert s.emits(mark) == [] and registry._client_presentations == {("A", "p"): "x", ("B", "p"): "y"}
    ok(s.rpc("a2", request("sidebar.window.close", {"host_id": " p "})))
    assert s.sent(mark) == [(SIDEBAR, "sidebar.clientState", "sidebar:client:A", "a2")]
    assert registry._client_active_windows == {"A": "", "B": "p"} and registry._client_presentations == {}
    assert [(f["source"], f["sidebar_scope"], f["skip_sidebar_sid"]) for f in facts[-3:]] == [
        ("sidebar_window_activate", "client", "a1"), ("sidebar_window_close", "global", "a2"),
        ("sidebar_window_close", "global", "a2")]
    assert s.rpc("a1", request("sidebar.window.close", {}))["error"]["message"] == "host_id is required"


def test_readiness_catalog_and_list(two_clients, facts):
    s = two_clients
    ok(s.rpc("a1", request("sidebar.window.create", {"app_id": "plain", "host_id": "p", "activate": False})))
    result = ok(s.rpc("a1", request("sidebar.window.readiness.update", {"host_id": "p",
                                                                         "readiness": {"status": " Serving "}})))
    assert result["slot"]["readiness"]["status"] == "ready"
    assert facts[-1]["readiness"] == result and facts[-1]["skip_sidebar_sid"] == "a1"
    global_result = s.sockets.domain.run(sidebar_ws.update_sidebar_window_readiness_global(
        {"hostId": "p", "readiness": {"status": "loading"}}))
    assert global_result["slot"]["readiness"]["status"] == "starting"
    assert facts[-1]["source"] == "ui_sidebar_window_readiness_update" and "skip_sidebar_sid" not in facts[-1]
    assert [app["id"] for app in ok(s.rpc("a1", request("sidebar.launcher.catalog.get")))["apps"]] == ["notes", "plain"]
    assert list(ok(s.rpc("a1", request("sidebar.windows.list")))["slots"]) == ["p"]


def test_open_url_activates_only_on_request(two_clients, facts):
    s = two_clients
    for method, activate in (("sidebar.window.openUrl", None), ("sidebar.window.state.update", True)):
        params = {"app_id": "notes", "host_id": "n1"}
        if activate is not None:
            params["activate"] = activate
        ok(s.rpc("a1", request(method, params)))
    assert [(f["source"], f.get("client_id"), f.get("skip_sidebar_sid")) for f in facts] == [
        ("sidebar_window_state_update", None, None), ("sidebar_window_state_update", "A", "a1")]
    assert registry._client_active_windows == {"A": "n1"}


@pytest.mark.parametrize("params, message", [
    ({"host_id": "p", "presentation_id": "x" * 513}, "presentation identity is too long"),
    ({"presentation_id": "x"}, "presentation update requires client and host identity"),
    ({"host_id": "gone", "presentation_id": "x"}, "unknown sidebar window: gone"),
])
def test_presentation_refusals(two_clients, params, message):
    s = two_clients
    ok(s.rpc("a1", request("sidebar.window.create", {"app_id": "plain", "host_id": "p", "activate": False})))
    assert s.rpc("a1", request("sidebar.window.presentation.update", params))["error"]["message"] == message
    assert registry._client_presentations == {}


def test_presentations_are_recorded_by_hosts_only(two_clients):
    s = two_clients
    ok(s.rpc("a1", request("sidebar.window.create", {"app_id": "plain", "host_id": "p", "activate": False})))
    s.register("i1", client_id="A", role="iframe")
    assert s.rpc("i1", request("sidebar.window.presentation.update", {"host_id": "p", "presentation_id": "x"}))[
        "error"]["message"] == "presentation update requires a registered host client"
    recorded = ok(s.rpc("a1", request("sidebar.window.presentation.update", {"hostId": "p",
                                                                              "presentationId": "x" * 512})))
    assert recorded == {"ok": True, "client_id": "A", "host_id": "p", "presentation_id": "x" * 512,
                        "registered": True}
    assert ok(s.rpc("a1", request("sidebar.window.presentation.update", {"host_id": "zz"})))["registered"] is False
    assert registry._client_presentations == {("A", "p"): "x" * 512}


def test_ui_shortcut_and_forgetting(sidebars):
    run = sidebars.sockets.domain.run
    registry._client_active_windows.update({"main_page": "w", "C": " w2 "})
    assert run(sidebar_ws.handle_ui_sidebar_active_shortcut_set_request([])) == {
        "ok": True, "client_id": "main_page", "activeShortcutId": ""}
    assert registry._client_active_windows["main_page"] == "w"
    run(sidebar_ws.handle_ui_sidebar_active_shortcut_set_request({"clientId": "main_page", "activeShortcutId": "s"}))
    assert registry._client_active_windows["main_page"] == ""
    registry._client_presentations.update({("C", "w2"): "p", ("D", "w3"): "q"})
    sidebar_ws.forget_sidebar_window_runtime_state(["  "])
    assert len(registry._client_presentations) == 2
    with pytest.raises(TypeError):
        sidebar_ws.forget_sidebar_window_runtime_state(["w2", 3])
    sidebar_ws.forget_sidebar_window_runtime_state([" w2 "])
    assert registry._client_presentations == {("D", "w3"): "q"} and registry._client_active_windows["C"] == ""
