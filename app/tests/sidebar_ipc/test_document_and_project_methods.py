import pytest

from app.apps.code_zov.host import project_backend
from app.apps.code_zov.ui_ipc import sidebar_window_state
from app.tests.sidebar_ipc.support import SIDEBAR, request

BROWSER = "client_abcdef123456"


def test_file_open_passes_the_registered_app(sidebars):
    (sidebars.project / "a.txt").write_text("a\n", encoding="utf-8")
    sidebars.register("h1", client_id=BROWSER)
    assert sidebars.rpc("h1", request("sidebar.file.open", {"path": "a.txt"}))["result"] == {"ok": True}
    sidebars.home.app("chat", name="Chat")
    sidebar_window_state.create_sidebar_window({"app_id": "chat", "host_id": "w1"})
    sidebars.register("f1", client_id=BROWSER, app="chat", role="iframe")
    missing = sidebars.rpc("f1", request("sidebar.file.open", {"path": "gone.txt"}))
    assert missing["error"]["message"] == "target does not exist"


def test_mention_request_reaches_the_others_of_its_app(sidebars):
    sidebars.register("f1", app="chat", role="iframe")
    sidebars.register("f2", app="chat", role="iframe")
    mark = sidebars.mark()
    reply = sidebars.rpc("f1", request("sidebar.mention", {"path": "/x", "target": {"appId": "chat"}}))
    assert reply["result"]["app_id"] == "chat"
    assert sidebars.sent(mark) == [(SIDEBAR, "sidebar.mention", "sidebar:app:chat", "f1")]
    assert sidebars.rpc("f1", request("sidebar.mention", {}))["error"]["message"] == "missing mention payload"


@pytest.mark.parametrize("method, answer, announced", [
    ("sidebar.project.open", {"ok": True, "path": "/p"}, True),
    ("sidebar.project.open", {"ok": 1}, False),
    ("sidebar.project.create", {"ok": True, "resolved_path": "/p"}, True),
    ("sidebar.project.create", {"ok": True}, False),
])
def test_project_announcements(sidebars, monkeypatch, method, answer, announced):
    name = {"sidebar.project.open": "handle_sidebar_project_open_request",
            "sidebar.project.create": "handle_sidebar_project_create_request"}[method]

    async def delegate(params, *, source_name):
        assert source_name == "sidebar_ipc_rpc"
        return answer

    monkeypatch.setattr(project_backend, name, delegate)
    sidebars.register("s1")
    mark = sidebars.mark()
    assert sidebars.rpc("s1", request(method, {"path": "/p"}))["result"] == answer
    sent = sidebars.emits(mark)
    assert [(op["room"], op["skipSid"]) for op in sent] == ([("sidebar_ipc", None)] if announced else [])
    if announced:
        assert sent[0]["data"]["params"]["ts"] > 0 and "ts" not in answer


def test_project_lookup_needs_a_path(sidebars):
    sidebars.connect("s1")
    assert sidebars.rpc("s1", request("sidebar.project.lookup", {"path": " "}))["error"]["message"] == (
        "path is required")
