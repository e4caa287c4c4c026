import pytest

from app.apps.code_zov.ui_ipc import sidebar_window_state, sidebar_ws
from app.apps.code_zov.ui_ipc.sidebar_ws import registry
from app.tests.sidebar_ipc.support import SIDEBAR


def mention(sidebars, payload, sid=None):
    if sid is None:
        return sidebars.sockets.domain.run(sidebar_ws.emit_sidebar_mention_targeted(payload))
    return sidebars.sockets.domain.run(sidebar_ws.on_sidebar_mention(sidebars.sockets.sidebar, sid, payload))


@pytest.mark.usefixtures("traces")
def test_a_mention_reaches_the_alias_room_less_its_sender(sidebars, capsys):
    sidebars.register("f1", app="a-b", role="iframe")
    sidebars.register("f2", app="a_b", role="iframe")
    sidebars.register("h1", client_id="c")
    mark = sidebars.mark()
    payload = {"path": "/p/x.py", "target": {"appId": "a_b", "conversationId": " conv "}}
    result = mention(sidebars, payload, sid="f2")
    assert result == {"ok": True, "app_id": "a_b", "conversation_id": "conv",
                      "target": {"appId": "a_b", "conversationId": " conv "}}
    (sent,) = sidebars.emits(mark)
    assert (sent["namespace"], sent["room"], sent["skipSid"]) == (SIDEBAR, "sidebar:app:a_b", "f2")
    assert {"sidebar:app:a_b", "sidebar:app:a-b"} <= sidebars.joins("f1")
    assert sent["data"]["params"]["path"] == "/p/x.py" and sent["data"]["method"] == "sidebar.mention"
    assert "[sidebar_ipc] mention from=f2 path=/p/x.py" in capsys.readouterr().out.splitlines()
    mention(sidebars, payload)
    assert sidebars.emits(mark)[-1]["skipSid"] is None


def test_the_sender_is_no_peer_of_its_own_app(sidebars):
    sidebars.register("f1", app="solo", role="iframe")
    with pytest.raises(ValueError, match="^Sidebar target client is not connected$"):
        mention(sidebars, {"path": "x", "target": {"appId": "solo"}}, sid="f1")
    sidebars.register("f2", app="solo", role="iframe")
    assert mention(sidebars, {"path": "x", "target": {"appId": "solo"}}, sid="f1")["app_id"] == "solo"


def test_a_window_shown_by_a_live_host_routes_to_its_app(sidebars):
    sidebars.home.app("chat", name="Chat")
    sidebar_window_state.create_sidebar_window({"app_id": "chat", "host_id": "w1"})
    sidebars.register("h1", client_id="c")
    with pytest.raises(ValueError, match="^Mention target app is not connected$"):
        mention(sidebars, {"path": "x", "target": {"hostId": "w1"}})
    registry._client_presentations[("c", "w1")] = "p"
    assert mention(sidebars, {"path": "x", "target": {"hostId": "w1"}})["app_id"] == "chat"
    with pytest.raises(ValueError, match="^Mention target app is required$"):
        mention(sidebars, {"path": "x"})


@pytest.mark.parametrize("data", [[], "x", {}, None])
def test_a_sidebar_mention_needs_a_payload(sidebars, data):
    sidebars.register("f1", app="a", role="iframe")
    mark = sidebars.mark()
    with pytest.raises(ValueError, match="^missing mention payload$"):
        mention(sidebars, data, sid="f1")
    assert sidebars.emits(mark) == []


@pytest.mark.parametrize("registered, target", [("yqh", "yqh-rs"), ("yqh_rs", "yqh"), ("yqh-rs", "yqh_rs")])
def test_an_agent_app_is_found_under_each_of_its_names(sidebars, registered, target):
    sidebars.register("f1", app=registered, role="iframe")
    mark = sidebars.mark()
    assert mention(sidebars, {"path": "x", "target": {"appId": target}})["app_id"] == target
    (sent,) = sidebars.emits(mark)
    assert sent["room"] == f"sidebar:app:{target}" and sent["room"] in sidebars.joins("f1")
