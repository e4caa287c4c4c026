import pytest

from app.apps.code_zov.ui_ipc import sidebar_ws
from app.apps.code_zov.ui_ipc.sidebar_ws import registry
from app.tests.sidebar_ipc.support import SIDEBAR
from app.tests.sidebar_window_state.support import TICKET


@pytest.fixture
def ui(sidebars):
    sidebars.home.stateful_app("notes", base_url="/app/notes/")
    sidebars.home.app("plain", name="Plain")
    sidebars.register("n1", app="notes", client_id="X")

    def call(handler, params):
        return sidebars.sockets.domain.run(getattr(sidebar_ws, handler)(params))
    sidebars.call = call
    return sidebars


@pytest.mark.parametrize("activate", [None, 0, "", "false", "missing"])
def test_create_activates_unless_exactly_false(ui, facts, activate):
    params = {"app_id": "notes", "token_id": TICKET[:16], "client_id": "   ", "clientId": "ignored",
              "source": "  "}
    if activate != "missing":
        params["activate"] = activate
    registry._client_active_shortcuts["main_page"] = "sc"
    mark = ui.mark()
    result = ui.call("handle_ui_sidebar_window_create_request", params)
    host = result["window"]["host_id"]
    assert (registry._client_active_windows, registry._client_active_shortcuts) == ({"main_page": host},
                                                                                    {"main_page": ""})
    assert ui.sent(mark) == [(SIDEBAR, "sidebar.window.focused", "sidebar:app:notes", None)]
    assert ui.emits(mark)[0]["data"]["params"]["source"] == ""
    (fact,) = facts
    assert (fact["source"], fact["sidebar_scope"], fact["activated_scope"], fact["client_id"]) == (
        "ui_sidebar_window_create", "global", "client", "main_page")
    assert "revealSidebar" not in fact["activated"] and "skip_sidebar_sid" not in fact


def test_create_without_activation_and_reveal(ui, facts):
    mark = ui.mark()
    ui.call("handle_ui_sidebar_window_create_request", {"app_id": "plain", "host_id": "p", "activate": False,
                                                        "reveal_sidebar": True})
    assert ui.emits(mark) == [] and registry._client_active_windows == {}
    assert set(facts[-1]) == {"slots", "source", "sidebar_scope"}
    for reveal, carried in ((True, True), ("true", False), (1, False)):
        ui.call("handle_ui_sidebar_window_create_request", {"kind": "url", "url": "https://example.com/",
                                                            "clientId": "C", "reveal_sidebar": reveal})
        assert facts[-1]["activated"].get("revealSidebar", False) is carried
        assert facts[-1]["client_id"] == "C"
    assert ui.emits(mark) == [], "URL windows are never focused"


def test_activate_and_close(ui, facts):
    ui.call("handle_ui_sidebar_window_create_request", {"app_id": "plain", "host_id": "p", "activate": False})
    with pytest.raises(ValueError, match="^unknown sidebar window: zz$"):
        ui.call("handle_ui_sidebar_window_activate_request", {"hostId": "zz"})
    assert len(facts) == 1
    registry._client_active_shortcuts["A"] = "sc"
    result = ui.call("handle_ui_sidebar_window_activate_request", {"hostId": "p", "clientId": "A"})
    assert result["host_id"] == "p" and registry._client_active_shortcuts["A"] == ""
    assert facts[-1]["activated"]["hostId"] == "p" and facts[-1]["source"] == "ui_sidebar_window_activate"
    registry._client_active_windows["B"] = "q"
    registry._client_presentations.update({("A", "p"): "1", ("B", "p"): "2", ("B", "q"): "3"})
    closed = ui.call("handle_ui_sidebar_window_close_request", {"host_id": "p", "client_id": "B"})
    assert closed["closed"] == "p" and "p" not in closed["state"]["slots"]
    assert registry._client_active_windows == {"A": "p", "B": "q"}
    assert registry._client_presentations == {("B", "q"): "3"}
    ui.call("handle_ui_sidebar_window_close_request", {"host_id": "q", "client_id": "B"})
    assert registry._client_active_windows == {"A": "p", "B": ""}
    assert [f["source"] for f in facts[-2:]] == ["ui_sidebar_window_close"] * 2
    assert all(f["sidebar_scope"] == "global" and "client_id" not in f for f in facts[-2:])


def test_app_windows_close_forgets_their_runtime_state(ui, facts):
    for host in ("a", "b"):
        ui.call("handle_ui_sidebar_window_create_request", {"app_id": "plain", "host_id": host, "clientId": host})
    ui.call("handle_ui_sidebar_window_create_request", {"app_id": "notes", "host_id": "n", "activate": False})
    registry._client_presentations.update({("a", "a"): "1", ("x", "n"): "2"})
    result = ui.call("handle_ui_sidebar_app_windows_close_request", {"host_id": "a"})
    assert (result["app_id"], result["closed"]) == ("plain", ["a", "b"])
    assert registry._client_active_windows == {"a": "", "b": ""}
    assert registry._client_presentations == {("x", "n"): "2"}
    assert (facts[-1]["source"], facts[-1]["slots"]) == ("ui_sidebar_app_windows_close", ["n"])
    with pytest.raises(ValueError, match="^unknown app dock slot: a$"):
        ui.call("handle_ui_sidebar_app_windows_close_request", {"host_id": "a"})
