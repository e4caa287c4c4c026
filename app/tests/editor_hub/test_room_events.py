"""Legacy editor events routed to rooms and mirrored to the UI, and the project-switch notices, through
the app's socket server over a recording bridge."""

import logging
import re

import pytest

from app.apps.code_zov import socketio_runtime
from app.apps.code_zov.monaco_editor import editor_ws as hub
from app.apps.code_zov.monaco_editor.editor_ws import state
from app.tests.editor_hub.conftest import attach
from app.tests.editor_hub.support import A, FailingNamespaceBridge, sent

ROOM_A = "code_zov:client:" + A
EDITOR, UI = "/rpc/editor", "/ui_ipc"

# event, editor method, client-scoped, UI mirror
EVENTS = [
    ("editor:open", "editor.file.opened", True, None),
    ("editor:jump_to_line", "editor.file.jumpToLine", True, None),
    ("editor:git_baselines", "editor.gitBaselines.updated", True, None),
    ("editor:comparison_changed", "editor.comparison.changed", False, None),
    ("editor:mirror", "editor.mirror.updated", False, None),
    ("editor:cache_state", "editor.cache.state", False, "ui.editor.cache.state"),
    ("editor:draft_state", "editor.draft.state", False, "ui.editor.draft.state"),
    ("editor:prefs_changed", "editor.prefs.changed", False, None),
    ("editor:notify", "editor.notify", True, "ui.editor.notify"),
    ("editor:open_complete", "editor.open.complete", True, "ui.editor.open.complete"),
    ("editor:diagnostics_counts", "editor.diagnostics.counts", True, "ui.editor.diagnostics.counts"),
    ("editor:ready", "editor.ready", True, "ui.editor.ready"),
    ("editor:issues_dump_request", "editor.issues.dump.request", True, None),
    ("editor:issues_cmd", "editor.issues.command", True, None),
    ("editor:find_cmd", "editor.find.command", True, None),
    ("editor:edit_cmd", "editor.edit.command", True, None),
    ("editor:search_highlight", "editor.search.highlight", True, None),
    ("editor:agent_edits_changed", "editor.agentEdits.changed", False, None),
    ("editor:textmate_projection_changed", "editor.textmate.projectionChanged", False, None),
]


def test_the_tables_and_the_scoped_set():
    assert len(EVENTS) == 19
    assert state._CLIENT_SCOPED_EDITOR_EVENTS == {event for event, _, scoped, _ in EVENTS if scoped}
    for event, method, _, mirror in EVENTS:
        assert (hub._rpc_notification_for_legacy_event(event), hub._ui_ipc_notification_for_legacy_event(event)) == \
            (method, mirror)
    for name in ("editor:scroll_state", "editor:Open", "editor.cache.state", ""):
        assert hub._rpc_notification_for_legacy_event(name) is None
        assert hub._ui_ipc_notification_for_legacy_event(name) is None


@pytest.mark.parametrize("event, method, scoped, mirror", EVENTS, ids=[e for e, *_ in EVENTS])
@pytest.mark.parametrize("client_id", [None, " " + A.upper(), "client_abc"], ids=["absent", "valid", "invalid"])
def test_each_event_reaches_its_rooms(domain, bridge, event, method, scoped, mirror, client_id):
    payload = {"path": "/w/a.py", "nested": {"n": 1}}
    call = hub.editor_runtime_emit_room_event(event, payload, client_instance_id=client_id)
    if scoped and client_id is None:
        with pytest.raises(ValueError, match=f"^client_identity_required:{event}$"):
            domain.run(call)
        expected = []
    elif scoped and client_id == "client_abc":
        with pytest.raises(ValueError, match="^invalid_client_instance_id$"):
            domain.run(call)
        expected = []
    else:
        domain.run(call)
        room = ROOM_A if scoped else "code_zov"
        expected = [(EDITOR, room, "rpc", method, payload)]
        if mirror:
            expected.append((UI, ROOM_A if scoped else "ui_ipc", "rpc.notify", mirror, payload))
    assert sent(bridge) == expected
    assert payload == {"path": "/w/a.py", "nested": {"n": 1}}


def test_an_unknown_event_sends_nothing_and_needs_no_client(domain, bridge):
    domain.run(hub.editor_runtime_emit_room_event("editor:scroll_state", {"x": 1}))
    assert bridge.ops == []


def test_a_failing_mirror_warns_once_and_the_editor_notification_still_goes(domain, monkeypatch, caplog):
    bridge = attach(monkeypatch, FailingNamespaceBridge(UI))
    with caplog.at_level(logging.WARNING, logger="editor_ws.workbench"):
        domain.run(hub.editor_runtime_emit_room_event("editor:ready", {"ok": 1}, client_instance_id=A))
    assert sent(bridge) == [(EDITOR, ROOM_A, "rpc", "editor.ready", {"ok": 1})]
    assert [r.getMessage() for r in caplog.records] == [f"[ui_ipc_bridge] failed method=ui.editor.ready err={UI} is down"]


def test_without_a_socket_server_the_editor_send_fails_and_the_mirror_only_warns(domain, monkeypatch, caplog):
    monkeypatch.setattr(socketio_runtime, "_server", None)
    with pytest.raises(RuntimeError, match="^code_zov_socketio_not_configured$"):
        domain.run(hub.editor_runtime_emit_room_event("editor:cache_state", {}))
    with caplog.at_level(logging.WARNING, logger="editor_ws.workbench"):
        domain.run(hub._emit_ui_ipc_editor_notification("ui.editor.ready", {}))
        domain.run(hub._emit_ui_ipc_editor_notification("ui.editor.ready", {}, client_instance_id="bad"))
    assert [r.getMessage() for r in caplog.records] == [
        "[ui_ipc_bridge] failed method=ui.editor.ready err=code_zov_socketio_not_configured",
        "[ui_ipc_bridge] failed method=ui.editor.ready err=invalid_client_instance_id"]


def test_search_highlight_goes_to_its_client_only(domain, bridge):
    domain.run(hub.emit_editor_search_highlight_from_backend({"q": "x"}, client_instance_id=A))
    assert sent(bridge) == [(EDITOR, ROOM_A, "rpc", "editor.search.highlight", {"q": "x"})]


# ----------------------------------------------------------------------------- project switch

SWITCH_ID = re.compile(r"project_switch_\d{13}_(\d+)")


def test_switch_notices_phases_ids_and_counter(domain, bridge, capsys, monkeypatch):
    monkeypatch.setattr(state, "_project_switch_seq", 0)
    begin = domain.run(hub.editor_runtime_emit_project_switching("/w/p", display_path="", source="host"))
    assert list(begin) == ["phase", "operation", "projectPath", "displayPath", "switchId", "ts", "source"]
    assert (begin["phase"], begin["operation"], begin["displayPath"]) == ("begin", "project_open", "/w/p")
    assert SWITCH_ID.fullmatch(begin["switchId"]).group(1) == "1"
    end = domain.run(hub.editor_runtime_emit_project_switched("/w/p", switch_id=begin["switchId"], open_state={},
                                                              adapter_status="up", reason=""))
    assert end["switchId"] == begin["switchId"] and state._project_switch_seq == 1  # a given id costs no count
    assert list(end) == ["phase", "operation", "projectPath", "displayPath", "switchId", "ts", "status",
                         "adapterStatus", "openState"]
    assert (end["phase"], end["status"], end["openState"]) == ("end", "ready", {})
    fresh = [domain.run(hub.editor_runtime_emit_project_switched("/w/p", switch_id="", status="", display_path="P"))
             for _ in range(2)]
    assert [SWITCH_ID.fullmatch(n["switchId"]).group(1) for n in fresh] == ["2", "3"]
    assert "status" not in fresh[0] and "openState" not in fresh[0] and fresh[0]["displayPath"] == "P"
    odd = domain.run(hub._emit_project_switch_notification(phase="bgin", project="/w/p"))
    assert sent(bridge)[-2:] == [(EDITOR, "code_zov", "rpc", "editor.project.switched", odd),
                                 ("/ui_ipc", "ui_ipc", "rpc.notify", "ui.project.switched", odd)]
    assert [m[3] for m in sent(bridge)[:2]] == ["editor.project.switching", "ui.project.switching"]
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == f"[project_switch] emit phase=begin project=/w/p switchId={begin['switchId']} status= adapterStatus="
    assert lines[1] == f"[project_switch] emit phase=end project=/w/p switchId={begin['switchId']} status=ready adapterStatus=up"


def test_switch_notices_never_fail_on_sends(domain, monkeypatch, caplog):
    monkeypatch.setattr(socketio_runtime, "_server", None)
    with caplog.at_level(logging.WARNING, logger="editor_ws.workbench"):
        notice = domain.run(hub.editor_runtime_emit_project_switched("/w/p", error="boom"))
    assert notice["error"] == "boom" and notice["status"] == "ready"
    assert [r.getMessage() for r in caplog.records] == [
        "[ui_ipc_bridge] failed method=ui.project.switched err=code_zov_socketio_not_configured"]
