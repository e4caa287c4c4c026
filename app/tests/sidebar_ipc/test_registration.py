import pytest

from app.apps.code_zov.ui_ipc import sidebar_ws
from app.apps.code_zov.ui_ipc.sidebar_ws import registry
from app.tests.sidebar_ipc.support import SIDEBAR, request

BASE = {"sidebar_ipc", "sidebar:hosts"}


@pytest.mark.parametrize("params, role, client, app, rooms, peer", [
    ({}, "host", "s1", None, {"sidebar:client:s1"}, False),
    ({"role": "  IFRAME "}, "iframe", "s1", None, {"sidebar_ipc", "sidebar:client:s1", "sidebar:iframes"}, False),
    ({"role": "viewer", "client_id": " c1 ", "clientId": "c2"}, "host", "c1", None, {"sidebar:client:c1"}, False),
    ({"role": "", "client_id": "", "clientId": "c2"}, "host", "c2", None, {"sidebar:client:c2"}, False),
    ({"client_id": "   ", "clientId": "c2"}, "host", "s1", None, {"sidebar:client:s1"}, False),
    ({"app": "file_editor"}, "host", "s1", "file_editor",
     {"sidebar:client:s1", "sidebar:app:file_editor", "sidebar:app:file-editor"}, False),
    ({"app_id": "", "appId": "a-b"}, "host", "s1", "a-b", {"sidebar:client:s1", "sidebar:app:a-b", "sidebar:app:a_b"},
     False),
    ({"app": "yqh"}, "host", "s1", "yqh", {"sidebar:client:s1", "sidebar:app:yqh", "sidebar:app:yqh-rs",
                                           "sidebar:app:yqh_rs", "sidebar:agent_edits"}, True),
    ({"app": "YQH"}, "host", "s1", "YQH", {"sidebar:client:s1", "sidebar:app:YQH", "sidebar:agent_edits"}, True),
    ({"agentEdits": "true"}, "host", "s1", None, {"sidebar:client:s1"}, False),
    ({"agent_edits": True}, "host", "s1", None, {"sidebar:client:s1", "sidebar:agent_edits"}, True),
    ({"capabilities": [" sidebar.agentEdits "]}, "host", "s1", None, {"sidebar:client:s1", "sidebar:agent_edits"},
     True),
    ({"capabilities": ["AGENTEDITS"]}, "host", "s1", None, {"sidebar:client:s1"}, False),
], ids=["empty", "iframe", "client_id-wins", "blank-client_id", "blanks-hide-clientId", "file_editor", "a-b", "yqh",
        "YQH", "true-as-text", "agent_edits", "capability", "capability-case"])
def test_registration_table(sidebars, params, role, client, app, rooms, peer):
    assert sidebars.register("s1", **params) == {"jsonrpc": "2.0", "id": "r1", "result": {"ok": True}}
    role_room = "sidebar:iframes" if role == "iframe" else "sidebar:hosts"
    assert sidebars.joins("s1") == {"sidebar_ipc", role_room} | rooms
    expected = {"sidebarRole": role, "clientId": client}
    if app:
        expected["appId"] = app
    assert sidebars.session("s1") == expected
    assert registry._client_ids_by_sid == {"s1": client}
    assert registry._app_ids_by_sid == ({"s1": app} if app else {})
    assert ("s1" in registry._registered_iframes, "s1" in registry._registered_hosts) == (role == "iframe",
                                                                                          role == "host")
    assert ("s1" in registry._agent_edit_peer_sids) == peer


@pytest.mark.usefixtures("traces")
def test_registration_announces_then_answers(sidebars, capsys):
    sidebars.register("h1", client_id="c1")
    sidebars.home.app("notes", name="Notes")
    mark = sidebars.mark()
    registry._client_active_shortcuts["c2"] = " sc-9 "
    reply = sidebars.rpc("h2", request("sidebar.register", {"clientId": "c2", "role": "iframe"}, id=7))
    assert reply == {"jsonrpc": "2.0", "id": 7, "result": {"ok": True}}
    sent = sidebars.emits(mark)
    assert [(op["namespace"], op["data"]["method"], op["room"]) for op in sent] == [
        (SIDEBAR, "sidebar.presence", "sidebar_ipc"),
        (SIDEBAR, "sidebar.cwd.set", "h2"),
        (SIDEBAR, "sidebar.clientState", "h2"),
        ("/ui_ipc", "ui.sidebar.windows.changed", "ui_ipc"),
        (SIDEBAR, "sidebar.windows.changed", "h2"),
    ]
    assert sent[0]["data"]["params"] == {"hosts": 1, "iframes": 1}
    assert sent[1]["data"]["params"]["cwd"] == str(sidebars.project)
    assert sent[1]["data"]["params"]["reason"] == "register"
    state = sent[2]["data"]["params"]
    assert (state["client_id"], state["clientId"], state["activeShortcutId"]) == ("c2", "c2", "sc-9")
    windows = sent[4]["data"]["params"]
    assert windows == sent[3]["data"]["params"]
    assert [entry["id"] for entry in windows["catalog"]] == ["notes"] and windows["slots"] == {}
    lines = [line for line in capsys.readouterr().out.splitlines() if "register" in line]
    assert lines[-2].startswith("[sidebar_ipc] register sid=h2 role=iframe app=- ts=")
    assert lines[-1] == f"[sidebar_ipc] cwd_set reason=register cwd={sidebars.project} to=h2"


def test_presence_counts_connections_and_disconnect_forgets(sidebars):
    sidebars.register("h1", client_id="c")
    sidebars.register("h2", client_id="c", app="notes")
    sidebars.register("i1", client_id="c", role="iframe")
    sidebars.connect("u1")
    registry._client_presentations.update({("c", "w1"): "p1", ("c", "w2"): "p2", ("d", "w1"): "p3"})
    registry._client_active_windows["c"] = "w1"
    registry._client_active_shortcuts["c"] = "sc"

    mark = sidebars.mark()
    sidebars.disconnect("u1")
    sidebars.disconnect("i1")
    assert registry._client_presentations == {("c", "w1"): "p1", ("c", "w2"): "p2", ("d", "w1"): "p3"}
    sidebars.disconnect("h2")
    assert registry._client_presentations == {("d", "w1"): "p3"}
    assert [(op["data"]["method"], op["data"]["params"], op["room"]) for op in sidebars.emits(mark)] == [
        ("sidebar.presence", {"hosts": 2, "iframes": 0}, "sidebar_ipc"),
        ("sidebar.presence", {"hosts": 1, "iframes": 0}, "sidebar_ipc"),
    ]
    assert registry._client_ids_by_sid == {"h1": "c"} and registry._app_ids_by_sid == {}
    assert (registry._client_active_windows, registry._client_active_shortcuts) == ({"c": "w1"}, {"c": "sc"})


def test_a_second_registration_keeps_earlier_rooms_and_roles(sidebars):
    sidebars.register("s1", client_id="a", app="x_y", role="iframe", agentEdits=True)
    sidebars.rpc("s1", request("sidebar.register", {"client_id": "b"}))
    assert {"sidebar:client:a", "sidebar:client:b", "sidebar:iframes", "sidebar:hosts"} <= sidebars.joins("s1")
    assert registry._client_ids_by_sid == {"s1": "b"} and registry._app_ids_by_sid == {}
    assert "s1" in registry._registered_iframes and "s1" in registry._registered_hosts
    assert "s1" in registry._agent_edit_peer_sids
    mark = sidebars.mark()
    sidebars.disconnect("s1")
    assert [op["data"]["params"] for op in sidebars.emits(mark)] == [{"hosts": 0, "iframes": 0}]
    assert not sidebars.registry_holds("s1")


class DisconnectAt:
    """The real namespace, except that the connection's disconnect is handled while the k-th awaited
    operation of its registration is still pending."""

    def __init__(self, sidebars, k: int) -> None:
        self.ns = sidebars.sockets.sidebar
        self.k = k
        self.calls = 0

    async def _step(self, sid, operation):
        result = await operation
        self.calls += 1
        if self.calls == self.k:
            await registry.on_sidebar_disconnect(self.ns, sid)
        return result

    async def emit(self, event, data=None, **fields):
        return await self._step(fields.get("to") or "s1", self.ns.emit(event, data, **fields))

    async def enter_room(self, sid, room):
        return await self._step(sid, self.ns.enter_room(sid, room))

    async def save_session(self, sid, session):
        return await self._step(sid, self.ns.save_session(sid, session))

    async def get_session(self, sid):
        return await self.ns.get_session(sid)


def _full_registration_steps(sidebars) -> int:
    probe = DisconnectAt(sidebars, 0)
    sidebars.sockets.domain.run(registry.on_sidebar_register(probe, "probe", {"app": "yqh", "client_id": "p"}))
    sidebars.disconnect("probe")
    return probe.calls


def test_a_registration_interleaved_with_its_disconnect_leaves_nothing(sidebars):
    sidebars.register("other", client_id="c")
    steps = _full_registration_steps(sidebars)
    assert steps == 12
    for k in range(1, steps + 1):
        ns = DisconnectAt(sidebars, k)
        sidebars.sockets.domain.run(registry.on_sidebar_register(ns, "s1", {"app": "yqh", "client_id": "c"}))
        assert not sidebars.registry_holds("s1"), k
        assert ns.calls == k, f"the registration went on after its disconnect at step {k}"
        assert registry._registrations_in_flight == {} and registry._departed_mid_registration == set()
    assert registry._client_ids_by_sid == {"other": "c"}
    mark = sidebars.mark()
    sidebars.register("fresh")
    assert sidebars.emits(mark)[0]["data"]["params"] == {"hosts": 2, "iframes": 0}


def test_resolve_client_id_order(sidebars):
    sidebars.register("s1", clientId="registered")
    sidebars.connect("s2")
    sidebars.sockets.domain.run(sidebars.sockets.sidebar.save_session("s2", {"clientId": " from-session "}))
    ns = sidebars.sockets.sidebar

    def resolve(sid, payload=None):
        return sidebars.sockets.domain.run(sidebar_ws._resolve_client_id(ns, sid, payload))

    assert resolve("s1", {"client_id": " given "}) == "given"
    assert resolve("s1", {"clientId": "ignored"}) == "registered"
    assert resolve("s2", {"clientId": "ignored"}) == "from-session"
    assert resolve("s3") == "s3"


def test_live_hosts(sidebars):
    sidebars.register("h1", client_id="c1")
    sidebars.register("i1", client_id="c2", role="iframe")
    sidebar_ws.require_live_sidebar_host("c1")
    for client in ("c2", "", "c3", " c1 ", "C1"):
        with pytest.raises(ValueError, match="^Sidebar target client is not connected$"):
            sidebar_ws.require_live_sidebar_host(client)
    sidebars.disconnect("h1")
    with pytest.raises(ValueError):
        sidebar_ws.require_live_sidebar_host("c1")


def test_helpers():
    assert sidebar_ws._client_room(None) == "sidebar:client:unknown"
    assert sidebar_ws._app_room("  ") == "sidebar:app:unknown"
    assert sidebar_ws._app_id_aliases("yqh-rs") == {"yqh", "yqh-rs", "yqh_rs"}
    assert sidebar_ws._app_id_aliases("a-b_c") == {"a-b_c", "a_b_c", "a-b-c"}
    assert sidebar_ws._app_id_aliases("") == set()
