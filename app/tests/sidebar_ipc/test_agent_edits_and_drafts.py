import hashlib
import os
from collections import OrderedDict

import pytest

from app.apps.code_zov.host import agent_edit_review_backend, draft_state_backend
from app.apps.code_zov.ui_ipc import sidebar_ws
from app.apps.code_zov.ui_ipc.sidebar_ws import registry
from app.tests.sidebar_ipc.support import SIDEBAR, request

NO_PEER = {"ok": False, "available": False, "error": "no agent edit peer available"}


@pytest.fixture
def review(sidebars, monkeypatch):
    monkeypatch.setattr(agent_edit_review_backend, "_documents", OrderedDict())
    (sidebars.project / "a.py").write_text("print(1)\n", encoding="utf-8")
    for sid in ("agent", "other", "plain"):
        sidebars.register(sid, client_id=f"c-{sid}", agentEdits=sid != "plain" or None)
    return sidebars


def result(sidebars, sid, method, params):
    reply = sidebars.rpc(sid, request(method, params))
    assert "result" in reply, reply
    return reply["result"]


def error(sidebars, sid, method, params):
    reply = sidebars.rpc(sid, request(method, params))
    assert "error" in reply, reply
    return reply["error"]["message"]


def test_peers_come_from_publish_clear_and_decide_only(review):
    registry._agent_edit_peer_sids.clear()
    result(review, "plain", "sidebar.agentEdits.list", {})
    result(review, "plain", "sidebar.agentEdits.documentState.get", {"path": "a.py"})
    assert registry._agent_edit_peer_sids == set()
    for _ in range(2):
        result(review, "plain", "sidebar.agentEdits.publish", {"path": "a.py", "edit": {"id": "e1"}})
    assert registry._agent_edit_peer_sids == {"plain"}
    assert "outside" in error(review, "agent", "sidebar.agentEdits.clear", {"path": "/etc/passwd"})
    assert "path is required" in error(review, "other", "sidebar.agentEdits.decide", {"decision": "accept", "id": "e1"})
    assert registry._agent_edit_peer_sids == {"plain", "agent", "other"}


def test_a_decision_is_recorded_and_reaches_the_other_peers(review):
    published = result(review, "agent", "sidebar.agentEdits.publish",
                       {"path": "a.py", "edits": [{"id": "e1", "diff": "-1+2"}, {"id": "e2"}]})
    assert (published["published"], published["pending"]) == (["e1", "e2"], 2)
    assert published["path"] == str(review.project / "a.py")
    mark = review.mark()
    decided = result(review, "other", "sidebar.agentEdits.decide", {"path": "a.py", "decision": "Accept", "id": "e1"})
    assert (decided["ok"], decided["recorded"], decided["forwarded"]) == (True, ["e1"], {"ok": True, "queued": True,
                                                                                          "peers": 1})
    forwarded = [op for op in review.emits(mark) if op["namespace"] == SIDEBAR]
    assert [(op["room"], op["data"]["method"]) for op in forwarded] == [("agent", "sidebar.agentEdits.decide")]
    assert forwarded[0]["data"]["params"] == {"path": str(review.project / "a.py"), "rel": "a.py",
                                              "decision": "accepted", "ids": ["e1"]}
    assert any(op["data"]["method"] == "editor.agentEdits.changed" for op in review.emits(mark))
    state = result(review, "plain", "sidebar.agentEdits.documentState.get", {"path": "a.py"})
    assert [edit["id"] for edit in state["pending"]] == ["e2"]
    assert [(edit["id"], edit["status"], edit["edit"]) for edit in state["decided"]] == [
        ("e1", "accepted", {"id": "e1", "diff": "-1+2"})]
    editor_view = review.sockets.domain.run(agent_edit_review_backend.hydrate_agent_edit_document_state(
        {"path": str(review.project / "a.py")}))
    assert editor_view == state
    assert result(review, "plain", "sidebar.agentEdits.list", {})["documents"] == [
        {"path": str(review.project / "a.py"), "rel": "a.py", "pending": 1, "total": 2}]
    assert result(review, "agent", "sidebar.agentEdits.clear", {"path": "a.py"})["cleared"] == 1
    assert result(review, "plain", "sidebar.agentEdits.list", {})["documents"] == []


def test_a_decision_nobody_takes_is_no_success(review):
    review.disconnect("agent")
    review.disconnect("other")
    answer = result(review, "plain", "sidebar.agentEdits.decide", {"path": "a.py", "decision": "reject", "id": "x"})
    assert {key: answer[key] for key in NO_PEER} == NO_PEER and answer["recorded"] == []
    answer = review.sockets.domain.run(agent_edit_review_backend.handle_editor_agent_edits_decide_request(
        {"path": "a.py", "decision": "reject", "id": "x"}))
    assert answer["ok"] is True and answer["forwarded"]["peers"] == 1, "the editor's decision reaches the sidebar"


@pytest.mark.parametrize("params, message", [
    ({"path": "a.py", "decision": "maybe", "id": "e"}, "decision must be accept or reject"),
    ({"path": "a.py", "decision": "accept"}, "agent edit id is required"),
    ({"path": "a.py", "decision": "accept", "id": "x" * 201}, "agent edit id is too long"),
])
def test_decision_refusals(review, params, message):
    assert error(review, "agent", "sidebar.agentEdits.decide", params) == message


def test_records_are_bounded(review, monkeypatch):
    monkeypatch.setattr(agent_edit_review_backend, "MAX_DOCUMENTS", 2)
    monkeypatch.setattr(agent_edit_review_backend, "MAX_EDITS_PER_DOCUMENT", 3)
    for name in ("b.py", "c.py"):
        (review.project / name).write_text("", encoding="utf-8")
    assert error(review, "agent", "sidebar.agentEdits.publish", {"path": "a.py", "edit": {"blob": "x" * 70_000}}) == (
        "agent edit is too large")
    for index in range(5):
        result(review, "agent", "sidebar.agentEdits.publish", {"path": "a.py", "edit": {"id": f"e{index}"}})
    result(review, "agent", "sidebar.agentEdits.decide", {"path": "a.py", "decision": "reject", "id": "e3"})
    result(review, "agent", "sidebar.agentEdits.publish", {"path": "a.py", "edit": {"id": "e5"}})
    state = result(review, "agent", "sidebar.agentEdits.documentState.get", {"path": "a.py"})
    # The oldest pending record goes only while no decided one is left to drop.
    assert [edit["id"] for edit in state["pending"]] == ["e2", "e4", "e5"] and state["decided"] == []
    result(review, "agent", "sidebar.agentEdits.publish", {"path": "b.py", "edit": {"id": "b"}})
    result(review, "agent", "sidebar.agentEdits.publish", {"path": "c.py", "edit": {"id": "c"}})
    assert [entry["rel"] for entry in result(review, "agent", "sidebar.agentEdits.list", {})["documents"]] == [
        "b.py", "c.py"]


def test_paths_stay_inside_the_active_project(review, tmp_path):
    outside = tmp_path / "secret.txt"
    outside.write_text("x", encoding="utf-8")
    os.symlink(outside, review.project / "link.txt")
    for params in ({"path": str(outside)}, {"path": "link.txt"}, {"path": "../secret.txt"}):
        message = error(review, "agent", "sidebar.agentEdits.publish", {**params, "edit": {"id": "e"}})
        assert message == "path is outside active project root"
    assert result(review, "agent", "sidebar.agentEdits.documentState.get",
                  {"path": "a.py", "project": str(tmp_path)})["path"] == str(review.project / "a.py")


@pytest.mark.usefixtures("traces")
@pytest.mark.parametrize("tracking", [False, True])
def test_file_edit_signals_then_navigates_when_tracking(review, tracking, capsys):
    if tracking:
        review.home.store.update_preferences(editor={"trackAgentSidebarEdits": True})
    mark = review.mark()
    answer = result(review, "agent", "sidebar.file.edit", {"path": "a.py"})
    assert answer["review"]["path"] == str(review.project / "a.py") and answer["review"]["signal"] == "file_edit"
    opened = [op for op in review.emits(mark) if op["data"].get("method") == "editor.file.opened"]
    if tracking:
        assert (answer["ok"], answer["navigation"]) == (True, "routed") and "reason" not in answer
        assert [(op["namespace"], op["room"]) for op in opened] == [("/rpc/editor", "code_zov")], "every editor"
    else:
        assert answer == {"ok": True, "review": answer["review"], "navigation": "skipped",
                          "reason": "trackAgentSidebarEdits disabled"}
        assert opened == []
        assert ("[sidebar_ipc_rpc] file_edit tracking signal; navigation skipped: trackAgentSidebarEdits disabled"
                in capsys.readouterr().out.splitlines())
    assert error(review, "agent", "sidebar.file.edit", {"path": "gone.py"}) == "target does not exist"


def _draft(sidebars, name, content, base="disk\n"):
    path = sidebars.project / name
    path.write_text(base, encoding="utf-8")
    sha = hashlib.sha256(base.encode()).hexdigest()
    sidebars.history.upsert_cached_document(str(sidebars.project), str(path), content, sha, "run", "shell", "sr", 1, 2)
    return path


def test_drafts_list_read_and_clear(sidebars, tmp_path):
    sidebars.register("s1")
    edited = _draft(sidebars, "b.txt", "changed\n")
    _draft(sidebars, "a.txt", "disk\n")
    listed = result(sidebars, "s1", "sidebar.drafts.list", {})
    assert listed["project"] == str(sidebars.project)
    assert [(entry["rel"], entry["unsaved"]) for entry in listed["drafts"]] == [("a.txt", False), ("b.txt", True)]
    assert all("content" not in entry for entry in listed["drafts"])
    unsaved = result(sidebars, "s1", "sidebar.drafts.list", {"unsavedOnly": True})["drafts"]
    assert [entry["rel"] for entry in unsaved] == ["b.txt"]
    state = result(sidebars, "s1", "sidebar.draftState.get", {"path": "b.txt"})
    assert (state["has_draft"], state["unsaved"], state["content"]) == (True, True, "changed\n")
    assert result(sidebars, "s1", "sidebar.draftState.get", {"path": "none.txt"})["has_draft"] is False
    assert error(sidebars, "s1", "sidebar.draftState.get", {"path": str(tmp_path / "x")}) == (
        "path is outside active project root")
    cleared = result(sidebars, "s1", "sidebar.draft.clear", {"path": "b.txt", "project": str(tmp_path)})
    assert cleared["data"]["cleared"] is True and cleared["data"]["project"] == str(sidebars.project)
    assert result(sidebars, "s1", "sidebar.draftState.get", {"path": "b.txt"})["has_draft"] is False
    assert edited.read_text(encoding="utf-8") == "disk\n", "no user file is written"


def test_peer_notifications(sidebars):
    run = sidebars.sockets.domain.run
    assert run(sidebar_ws.forward_agent_edit_decision_to_peers({"a": 1})) == NO_PEER
    registry._agent_edit_peer_sids.update({"A", "B"})
    payload = {"path": "/p", "n": [1]}
    for operation, method in ((sidebar_ws.forward_agent_edit_decision_to_peers, "sidebar.agentEdits.decide"),
                              (sidebar_ws.request_agent_edit_document_state_from_peers,
                               "sidebar.agentEdits.documentState.get")):
        for exclude, reached in ((None, {"A", "B"}), ("", {"A", "B"}), ("A", {"B"})):
            mark = sidebars.mark()
            answer = run(operation(payload, exclude_sid=exclude))
            assert answer == {"ok": True, "queued": True, "peers": len(reached)}
            sent = sidebars.emits(mark)
            assert {op["room"] for op in sent} == reached and len(sent) == len(reached)
            assert all(op["data"] == {"jsonrpc": "2.0", "method": method, "params": payload} for op in sent)
            assert all(op["namespace"] == SIDEBAR and op["skipSid"] is None for op in sent)
    registry._agent_edit_peer_sids.discard("B")
    mark = sidebars.mark()
    assert run(sidebar_ws.forward_agent_edit_decision_to_peers(payload, exclude_sid="A")) == NO_PEER
    assert sidebars.emits(mark) == []
