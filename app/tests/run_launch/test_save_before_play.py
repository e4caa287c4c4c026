"""Saving before Play over real drafts in the project's sidecar: which drafts each mode selects,
the confirmation key and record, and how save results become Play's refusals."""

import hashlib
import json
from pathlib import Path

import pytest

from app.apps.code_zov import open_state_backend
from app.apps.code_zov.explorer import review
from app.apps.code_zov.host import file_ops_backend
from app.apps.code_zov.host import terminal_actions_backend as play
from app.apps.code_zov.runner_profiles import match_run_profile
from app.tests.run_launch.support import store_draft
from app.tests.run_profiles.support import node


@pytest.fixture
def drafts(project, tmp_path):
    root = Path(project.resolved)
    for rel in ("b.py", "a_b.py", "a/b.py", "main.js", "lib/x.js", "run.py"):
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_text("")
        store_draft(root, root / rel)
    store_draft(root, root / "b.py")
    store_draft(root, tmp_path / "outside.py")
    open_state_backend.write_client_document_open(str(root), str(root / "main.js"), "client_aaaaaaaaaaaa")
    project.profiles(node("js", "*.js", "a/**"))
    return root


@pytest.mark.parametrize("mode, expected", [
    ("none", []), ("active", []), ("all", ["a/b.py", "a_b.py", "b.py", "lib/x.js", "main.js"]),
    ("opened", ["main.js"]), ("included", ["a/b.py", "lib/x.js", "main.js"])])
def test_draft_selection(drafts, mode, expected):
    match = match_run_profile(drafts, drafts / "lib" / "x.js") if mode == "included" else None
    active = drafts / "run.py"
    assert play._background_draft_paths(project_root=drafts, active_file=active, match=match,
                                        save_mode=mode) == expected


def test_included_without_a_profile_and_the_active_draft(drafts):
    assert play._background_draft_paths(project_root=drafts, active_file=drafts / "main.js", match=None,
                                        save_mode="included") == []
    assert "main.js" not in play._background_draft_paths(project_root=drafts, active_file=drafts / "main.js",
                                                         match=None, save_mode="all")


def test_confirmation_key_and_record(drafts):
    match = match_run_profile(drafts, drafts / "main.js")
    key = play._draft_save_confirmation_key(active_file=drafts / "main.js", match=match, save_mode="included")
    expected = hashlib.sha256(json.dumps({"path": str(drafts / "main.js"), "profileId": "js", "saveDrafts": "included",
                                          "include": ["*.js", "a/**"]}, sort_keys=True, separators=(",", ":"))
                              .encode()).hexdigest()
    assert key == expected
    bare = play._draft_save_confirmation_key(active_file=drafts / "é.py", match=None, save_mode="active")
    assert bare == hashlib.sha256(json.dumps({"include": [], "path": str(drafts / "é.py"), "profileId": None,
                                              "saveDrafts": "active"}, sort_keys=True, separators=(",", ":"))
                                  .encode()).hexdigest()
    record = play._draft_save_confirmation(active_file=drafts / "x.py", match=None, save_mode="active",
                                           confirmation_key=bare)
    assert record == {"ok": True, "data": {"action": "confirmDraftSave", "profileId": None, "saveDrafts": "active",
                                           "path": str(drafts / "x.py"), "confirmationKey": bare,
                                           "message": "Save drafts before running?",
                                           "detail": "The active file will be written to disk before launch."}}


@pytest.mark.parametrize("result, failure", [
    ({"ok": True}, None), ({}, None), ({"ok": None}, None), ({"ok": 0}, None),
    ({"ok": False, "error": "active_file_changed"},
     "Active file changed while confirming Run; nothing was launched. Run the current file again."),
    ({"ok": False, "error": "disk full"}, "disk full"), ({"ok": False, "error": 3}, "Save failed; not running file"),
    ("not a map", "Save failed; not running file: the save answered str"),
    (RuntimeError("buffer gone"), "Save failed; not running file: buffer gone"),
])
def test_active_file_save_results(drafts, domain, monkeypatch, result, failure):
    requests = []

    async def save(request, *, source_name):
        requests.append((request, source_name))
        if isinstance(result, BaseException):
            raise result
        return result

    async def reviews(*args, **kwargs):
        requests.append(("reviews", args, kwargs))
        return {"saved_count": 1}

    monkeypatch.setattr(file_ops_backend, "handle_host_save_request", save)
    monkeypatch.setattr(play, "handle_host_save_request", save)
    monkeypatch.setattr(review, "save_reviews", reviews)
    payload = {"path": "run.py", "reason": "mine"}
    answer = domain.run(play._save_before_play(payload, project_root=drafts, active_file=drafts / "run.py", match=None,
                                               save_mode="all", source_name="client_x"))
    assert requests[0] == ({"path": "run.py", "reason": "play", "expected_path": str(drafts / "run.py")}, "client_x")
    assert payload == {"path": "run.py", "reason": "mine"}
    if failure is None:
        assert answer is None and requests[1][0] == "reviews"
        assert requests[1][2] == {"client_id": "client_x", "op_prefix": "run_profile_save"}
    else:
        assert answer["error"] == failure and len(requests) == 1


def test_mode_none_and_failing_drafts(drafts, domain, monkeypatch):
    calls = []

    async def save(request, *, source_name):
        calls.append("save")
        return {"ok": True}

    async def reviews(root, paths, **kwargs):
        return {"saved_count": 1, "errors": ["b.py: gone", 3]}

    monkeypatch.setattr(play, "handle_host_save_request", save)
    monkeypatch.setattr(review, "save_reviews", reviews)
    assert domain.run(play._save_before_play({}, project_root=drafts, active_file=drafts / "run.py", match=None,
                                             save_mode="none", source_name="c")) is None
    assert calls == []
    answer = domain.run(play._save_before_play({}, project_root=drafts, active_file=drafts / "run.py", match=None,
                                               save_mode="all", source_name="c"))
    assert answer == {"ok": False, "error": "Draft save failed; run was not launched",
                      "data": {"save": {"saved_count": 1, "errors": ["b.py: gone", 3]}, "failedPaths": ["b.py: gone"]}}
