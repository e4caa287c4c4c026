import pytest

from app.apps.code_zov.ui_ipc.sidebar_ws import registry
from app.tests.sidebar_ipc.support import SIDEBAR, notification, request


@pytest.fixture
def three(sidebars):
    """s1 and s2 under client "c1", s3 under "c2"."""
    sidebars.register("s1", client_id="c1")
    sidebars.register("s2", client_id="c1")
    sidebars.register("s3", client_id="c2")
    return sidebars


@pytest.mark.parametrize("method", ["sidebar.drawer.state", "sidebar.drawer.open", "sidebar.drawer.close",
                                    "sidebar.drawer.toggle"])
@pytest.mark.parametrize("params", [{}, {"open": True, "nested": {"a": [1]}}])
def test_drawer_notifications_reach_every_other_sidebar(three, method, params):
    mark = three.mark()
    assert three.rpc("s1", notification(method, params)) is None
    (sent,) = three.emits(mark)
    assert (sent["namespace"], sent["room"], sent["skipSid"]) == (SIDEBAR, "sidebar_ipc", "s1")
    assert sent["data"] == {"jsonrpc": "2.0", "method": method, "params": params}


@pytest.mark.parametrize("method", ["sidebar.drawer.open", "sidebar.drawer.close", "sidebar.drawer.toggle"])
def test_drawer_requests_relay_and_answer(three, method):
    mark = three.mark()
    assert three.rpc("s3", request(method, {"x": 1}))["result"] == {"ok": True}
    assert three.sent(mark) == [(SIDEBAR, method, "sidebar_ipc", "s3")]
    assert three.emits(mark)[0]["data"]["params"] == {"x": 1}


@pytest.mark.parametrize("method", ["sidebar.presence", "sidebar.Drawer.open", "SIDEBAR.CWD.SET", "sidebar.register",
                                    "sidebar.drafts.list"])
def test_other_notifications_are_ignored(three, method):
    mark = three.mark()
    assert three.rpc("s1", notification(method, {"client_id": "c2"})) is None
    assert three.emits(mark) == [] and registry._client_ids_by_sid == {"s1": "c1", "s2": "c1", "s3": "c2"}


@pytest.mark.parametrize("sender, params, room", [
    ("s1", {}, "sidebar:client:c1"),
    ("s3", {"client_id": " c1 "}, "sidebar:client:c1"),
    ("s1", {"clientId": "c2"}, "sidebar:client:c1"),
    ("lone", {}, "sidebar:client:lone"),
], ids=["own-client", "named-client", "camel-case-not-read", "unregistered"])
@pytest.mark.parametrize("form", ["notification", "request"])
def test_shortcut_refresh_goes_to_one_client_sender_included(three, sender, params, room, form):
    if sender == "lone":
        three.connect("lone")
    mark = three.mark()
    reply = three.rpc(sender, notification("sidebar.activeShortcut.refresh", params) if form == "notification"
                      else request("sidebar.activeShortcut.refresh", params))
    assert reply is None if form == "notification" else reply["result"] == {"ok": True}
    assert three.sent(mark) == [(SIDEBAR, "sidebar.activeShortcut.refresh", room, None)]
    assert three.emits(mark)[0]["data"]["params"] == params


@pytest.mark.parametrize("reason, announced", [(None, "authoritative"), ("   ", "authoritative"), (" x ", "x"),
                                               (7, "7")])
def test_cwd_notification_announces_the_apps_own_directory(three, reason, announced):
    params = {"cwd": "/somewhere/else"} | ({} if reason is None else {"reason": reason})
    mark = three.mark()
    assert three.rpc("s2", notification("sidebar.cwd.set", params)) is None
    (sent,) = three.emits(mark)
    assert (sent["room"], sent["skipSid"]) == ("sidebar_ipc", None)
    assert sent["data"]["params"]["cwd"] == str(three.project) and sent["data"]["params"]["reason"] == announced


def test_a_failing_notification_is_answered_with_the_error(three):
    reply = three.rpc("s1", notification("sidebar.mention", {}))
    assert reply == {"jsonrpc": "2.0", "id": None, "error": {"code": -32603, "message": "missing mention payload"}}


def test_active_shortcut_set(three):
    registry._client_active_windows["c1"] = "w1"
    registry._client_active_windows["c2"] = "w2"
    mark = three.mark()
    assert three.rpc("s1", request("sidebar.activeShortcut.set", {"activeShortcutId": " sc "}))["result"] == {
        "ok": True, "client_id": "c1", "activeShortcutId": "sc"}
    assert registry._client_active_windows["c1"] == "" and registry._client_active_shortcuts["c1"] == "sc"
    assert three.sent(mark) == [(SIDEBAR, "sidebar.clientState", "sidebar:client:c1", "s1")]
    assert three.emits(mark)[0]["data"]["params"]["activeShortcutId"] == "sc"

    mark = three.mark()
    assert three.rpc("s1", request("sidebar.activeShortcut.set", {"client_id": "c2"}))["result"] == {
        "ok": True, "client_id": "c2", "activeShortcutId": ""}
    assert registry._client_active_windows["c2"] == "w2" and registry._client_active_shortcuts["c2"] == ""
    assert three.sent(mark) == [(SIDEBAR, "sidebar.clientState", "sidebar:client:c2", "s1")]

    three.rpc("s2", request("sidebar.activeShortcut.set", {"shortcutId": "a", "activeShortcutId": "b"}))
    assert registry._client_active_shortcuts["c1"] == "a"
