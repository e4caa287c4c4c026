"""Host editor actions on a real domain loop through the app's socket server over a recording bridge,
with the real hub, open state and stores: target paths, the events each action sends to its window
alone, the replies and the refusals."""

import asyncio
import os

import pytest

from app.apps.code_zov import code_inspector_projection as inspector
from app.apps.code_zov import comparison_backend
from app.apps.code_zov.explorer import project_root_state
from app.apps.code_zov.host import editor_actions_backend as actions
from app.apps.code_zov.monaco_editor import editor_ws as hub
from app.apps.code_zov.monaco_editor.editor_ws import state
from app.apps.code_zov.open_state_backend import write_client_document_open
from app.apps.code_zov.project_sidecar import ProjectSidecar
from app.tests.editor_hub.support import A, B, sent


@pytest.fixture
def project(stores, tmp_path, home):
    root = tmp_path / "proj"
    (root / "src").mkdir(parents=True)
    (root / "src" / "app.ts").write_text("let a = 1;\n")
    (root / "b.py").write_text("b\n")
    ProjectSidecar.load_or_create(str(root)).save()
    write_client_document_open(str(root), str(root / "b.py"), A)
    stores[0].set_active_project(str(root))
    return root


@pytest.fixture
def baseline(monkeypatch):
    calls = []

    def selected(project, abs_path, reader):
        calls.append(abs_path)
        return {"path": abs_path, "ref": "HEAD", "tracked": True, "text": "committed\n"}
    monkeypatch.setattr(comparison_backend, "selected_baseline", selected)
    return calls


def call(domain, handler, data, source=A):
    return domain.run(getattr(actions, handler)(data, source_name=source))


def editor_events(bridge):
    return [(room, method, params) for namespace, room, _event, method, params in sent(bridge)
            if namespace == "/rpc/editor"]


# request data -> the target path relative to the project, or the refusal
TARGETS = [
    ({"path": "src/app.ts"}, "src/app.ts"),
    ({"path": "  src/app.ts  "}, "src/app.ts"),
    ({"currentPath": "src/app.ts"}, "src/app.ts"),
    ({"path": "", "currentPath": "src/app.ts"}, "src/app.ts"),
    ({}, "b.py"),
    ({"path": "~/notes.txt"}, "~/notes.txt"),
    ({"path": "/etc/hosts"}, PermissionError("path is outside active project root")),
    ({"path": "../x"}, PermissionError("path is outside active project root")),
]


@pytest.mark.parametrize("data, target", TARGETS)
def test_the_target_path_of_a_jump(domain, bridge, project, data, target):
    data = {**data, "line": 3}
    if isinstance(target, Exception):
        with pytest.raises(type(target), match=f"^{target}$"):
            call(domain, "handle_host_editor_jump_to_line_request", data)
        assert editor_events(bridge) == []
        return
    reply = call(domain, "handle_host_editor_jump_to_line_request", data)
    expected = os.path.join(str(project), target)
    assert reply == {"ok": True, "path": expected, "line": 3, "column": 1}
    (room, method, params), = editor_events(bridge)
    assert (room, method) == ("code_zov:client:" + A, "editor.file.jumpToLine")
    assert params == {"line": 3, "column": 1, "scroll_y": None, "focus": None, "scroll_to_top": None,
                      "source_client": A, "path": expected}


def test_without_a_foreground_or_path_the_request_fails(domain, bridge, stores, tmp_path):
    bare = tmp_path / "bare"
    bare.mkdir()
    ProjectSidecar.load_or_create(str(bare)).save()
    stores[0].set_active_project(str(bare))
    with pytest.raises(ValueError, match="^missing path$"):
        call(domain, "handle_host_editor_jump_to_line_request", {"line": 1}, source=B)


def test_a_window_without_a_client_id_fails_every_editor_action_but_the_mention(domain, bridge, project,
                                                                               monkeypatch):
    for handler, data in [("handle_host_editor_jump_to_line_request", {"path": "b.py", "line": 1}),
                          ("handle_host_editor_git_baselines_request", {"path": "b.py"}),
                          ("handle_host_editor_find_request", {}),
                          ("handle_host_editor_command_request", {"command": "undo"}),
                          ("handle_host_editor_issues_command_request", {"action": "next"})]:
        with pytest.raises(ValueError, match="^invalid_client_instance_id$"):
            call(domain, handler, data, source="ui_ipc_rpc")
    mentions = []

    async def sidebar(mention, skip_sid=None):
        mentions.append(mention)
        return {"ok": True, "app_id": "a", "conversation_id": "c", "target": mention["target"]}
    monkeypatch.setattr(actions, "emit_sidebar_mention_targeted", sidebar)
    assert call(domain, "handle_host_diagnostics_mention_request", {"path": " x.py "}, source="ui_ipc_rpc")["ok"]
    assert editor_events(bridge) == []


def test_with_no_editor_project_the_explorer_root_is_used(domain, bridge, project, stores, baseline):
    stores[0]._data["active_project"] = None
    project_root_state.set_project_root(str(project))
    reply = call(domain, "handle_host_editor_jump_to_line_request", {"path": "b.py", "line": 2})
    assert reply["path"] == str(project / "b.py")
    # The jump payload's own check has no project: the path is left out, the jump still goes.
    assert "path" not in editor_events(bridge)[0][2]
    with pytest.raises(ValueError, match="^no_active_project$"):
        call(domain, "handle_host_editor_git_baselines_request", {"path": "b.py"})


def test_git_baselines_go_to_the_window(domain, bridge, project, baseline):
    reply = call(domain, "handle_host_editor_git_baselines_request", {"currentPath": "src/app.ts"})
    assert reply == {"ok": True, "path": str(project / "src" / "app.ts"), "tracked": True}
    (room, method, params), = editor_events(bridge)
    assert (room, method) == ("code_zov:client:" + A, "editor.gitBaselines.updated")
    assert params == {"path": str(project / "src" / "app.ts"), "ref": "HEAD", "tracked": True,
                      "text": "committed\n", "source_client": A}


@pytest.mark.parametrize("data, action", [
    ({"action": "replace"}, "replace"), ({"action": "Replace"}, "find"), ({"action": "search"}, "find"),
    ({"replace": True}, "replace"), ({}, "find"), ({"action": "", "replace": 0}, "find")])
def test_find(domain, bridge, project, data, action):
    assert call(domain, "handle_host_editor_find_request", data) == {"ok": True, "action": action}
    assert editor_events(bridge) == [("code_zov:client:" + A, "editor.find.command",
                                      {"action": action, "reason": "host", "source_client": A})]


@pytest.mark.parametrize("command, sent_as", [(" undo ", "undo"), ("selectAll", "selectAll"), ("paste", "paste"),
                                              ("SelectAll", None), ("", None), (None, None)])
def test_edit_commands(domain, bridge, project, command, sent_as):
    if sent_as is None:
        with pytest.raises(ValueError, match="^unsupported editor command$"):
            call(domain, "handle_host_editor_command_request", {"command": command})
        assert editor_events(bridge) == []
        return
    assert call(domain, "handle_host_editor_command_request", {"command": command}) == {"ok": True,
                                                                                         "command": sent_as}
    assert editor_events(bridge) == [("code_zov:client:" + A, "editor.edit.command",
                                      {"command": sent_as, "source_client": A})]


def test_issues_commands(domain, bridge, project):
    assert call(domain, "handle_host_editor_issues_command_request", {"action": "   "}) == {"ok": True,
                                                                                            "action": "   "}
    with pytest.raises(ValueError, match="^missing action$"):
        call(domain, "handle_host_editor_issues_command_request", {"action": None})
    assert [m for _r, m, _p in editor_events(bridge)] == ["editor.issues.command"]


@pytest.mark.parametrize("data, timeout", [({"timeout_s": "5"}, 10.0), ({"timeout_s": 0}, 10.0),
                                           ({"timeout_s": -1}, 10.0), ({"timeout_s": 2.5}, 2.5),
                                           ({"timeout_s": True}, 1.0)])
def test_the_issues_dump_timeout(domain, project, monkeypatch, data, timeout):
    seen = []

    async def request(request_id, *, timeout_s, client_instance_id):
        seen.append((request_id, timeout_s, client_instance_id))
        return {"requestId": request_id}
    monkeypatch.setattr(hub, "editor_runtime_request_issues_dump", request)
    reply = call(domain, "handle_host_editor_issues_dump_request", data)
    assert seen[0][1] == timeout and seen[0][0].startswith("host_issues_dump_") and seen[0][0][17:].isdigit()
    assert reply == {"ok": True, "request_id": seen[0][0], "requestId": seen[0][0], "dump": None,
                     "source_client": A}


def test_the_issues_dump_round_trip_through_the_hub(domain, bridge, project):
    async def scenario():
        task = asyncio.ensure_future(actions.handle_host_editor_issues_dump_request(
            {"requestId": "d1", "timeout_s": 5}, source_name=A))
        while not editor_events(bridge):
            await asyncio.sleep(0)
        await hub.editor_runtime_handle_issues_dump_response(A, {"requestId": "d1", "dump": {"issues": [1]}})
        return await task
    reply = domain.run(scenario())
    assert reply == {"ok": True, "request_id": "d1", "requestId": "d1", "dump": {"issues": [1]},
                     "source_client": A}
    assert editor_events(bridge)[0][:2] == ("code_zov:client:" + A, "editor.issues.dump.request")
    assert state._ISSUES_DUMP_WAITING == {}


@pytest.mark.parametrize("data, mention", [
    ({"path": " a.py ", "lineNo": None, "col": 4}, {"path": "a.py", "source": "diagnostics", "target": {}, "col": 4}),
    ({"path": "a.py", "target": None, "content": "x", "endCol": 0, "lineNo": 2},
     {"path": "a.py", "source": "diagnostics", "target": None, "lineNo": 2, "endCol": 0, "content": "x"}),
])
def test_diagnostics_mentions(domain, project, monkeypatch, data, mention):
    mentions = []

    async def sidebar(record, skip_sid=None):
        mentions.append(record)
        return {"ok": True, "app_id": "app", "conversation_id": "c", "target": record["target"]}
    monkeypatch.setattr(actions, "emit_sidebar_mention_targeted", sidebar)
    reply = call(domain, "handle_host_diagnostics_mention_request", data)
    assert mentions == [mention] and list(mentions[0]) == list(mention)
    assert reply == {"ok": True, "app_id": "app", "conversation_id": "c", "target": mention["target"]}


@pytest.mark.parametrize("path", [None, 5, "  "])
def test_a_mention_needs_a_path(domain, path):
    with pytest.raises(ValueError, match="^missing path for diagnostics mention$"):
        call(domain, "handle_host_diagnostics_mention_request", {"path": path})


def test_the_code_inspector_slot_hands_out_copies():
    inspector.clear_code_inspector_projection_state()
    assert inspector.get_code_inspector_projection() is None and inspector.peek_code_inspector_projection() is None
    assert inspector.clear_code_inspector_projection_state() is None
    first = {"revision": 1, "requestId": "r", "requestSequence": 1, "status": "ready", "mode": "references",
             "target": {"path": "/p/a"}, "summary": {"count": 2}, "tree": [{"children": [1]}], "error": None}
    assert inspector.replace_code_inspector_projection(first) is None
    copy = inspector.get_code_inspector_projection()
    copy["tree"][0]["children"].append(2)
    copy["target"]["path"] = "changed"
    assert first["tree"] == [{"children": [1]}] and first["target"] == {"path": "/p/a"}
    assert inspector.peek_code_inspector_projection() is first
    second = dict(first, revision=2)
    assert inspector.replace_code_inspector_projection(second) is first
    assert inspector.clear_code_inspector_projection_state() is second
    assert inspector.get_code_inspector_projection() is None
