"""The state payload's rules that need no git service: messages, the open state read from the
sidecar, runtime facts, the path check and the explorer's git flags."""

import os

import pytest

from app.apps.code_zov.explorer.services.git_comparison import actual_flags
from app.apps.code_zov.main_page.backend import state_payload as sp
from app.apps.code_zov.open_state_backend import write_sidecar_open_file
from app.apps.code_zov.worker_services.git_service import GitCommit


def deps(history, preferences, *, set_root=None, is_repo=False, commit=None):
    def get_commit_info(path, ref):
        if isinstance(commit, Exception):
            raise commit
        return commit
    return sp.StatePayloadDeps(history=history, preferences=preferences, set_project_root=set_root or (lambda p: p),
                               is_git_repository=lambda path: is_repo, get_commit_info=get_commit_info,
                               format_label=history.format_label)


def test_no_active_project(history, preferences):
    roots = []
    state = sp.build_state_payload(deps(history, preferences, set_root=roots.append))
    assert (state["activeProject"], state["activeProjectLabel"], state["activeProjectExists"],
            state["activeProjectMessage"], state["openState"], state["recents"], state["gitActual"]) == \
        (None, "", False, "No project selected.", None, [], {})
    assert state["gitDiffBase"] == {"ref": "HEAD", "mode": "none", "commit": None} and roots == []


def test_an_unsettable_root_still_reads_the_open_state(tmp_path, history, preferences):
    project = tmp_path / "proj"
    project.mkdir()
    (project / "a.py").write_text("a")
    write_sidecar_open_file(str(project), str(project / "a.py"), require_existing_sidecar=False)
    history.set_active_project(str(project))

    def refuse(path):
        raise ValueError("no")
    state = sp.build_state_payload(deps(history, preferences, set_root=refuse, is_repo=True))
    assert (state["activeProjectExists"], state["activeProjectMessage"]) == (False, 'Project "proj" not accessible.')
    assert [entry["path"] for entry in state["recents"]] == [str(project / "a.py")]
    assert state["openState"]["recents"] == state["recents"] and state["openState"]["recents"] is not state["recents"]
    assert state["gitDiffBase"]["mode"] == "none"


@pytest.mark.parametrize("commit, mode_base, expected_commit", [
    (GitCommit(hash="f" * 40, short_hash="fffffff", summary="s", author="a", date="d"), "HEAD",
     {"hash": "f" * 40, "short": "fffffff", "subject": "s", "author": "a", "date": "d"}),
    (None, "main", None),
    (RuntimeError("git is down"), "main", None),
])
def test_the_diff_base_record(tmp_path, history, preferences, commit, mode_base, expected_commit):
    project = str(tmp_path)
    history.set_diff_base(project, mode_base)
    record = sp.build_diff_base_payload(deps(history, preferences, is_repo=True, commit=commit), project)
    assert record == {"ref": mode_base, "mode": "head" if mode_base == "HEAD" else "detached", "commit": expected_commit}


def test_a_non_boolean_repository_answer_fails(tmp_path, history, preferences):
    bad = sp.StatePayloadDeps(history=history, preferences=preferences, set_project_root=str,
                              is_git_repository=lambda path: 1, get_commit_info=lambda p, r: None,
                              format_label=history.format_label)
    with pytest.raises(TypeError):
        sp.build_diff_base_payload(bad, str(tmp_path))


@pytest.mark.parametrize("env, expected", [
    ({}, {"run_id": "unknown", "shell_id": "unknown", "shell_run_id": "unknown", "launcher_pid": 0}),
    ({"ZV_RUN_ID": "", "ZV_LAUNCHER_PID": " 42 "}, {"run_id": "", "shell_id": "unknown", "shell_run_id": "unknown",
                                                    "launcher_pid": 42}),
])
def test_runtime_metadata(monkeypatch, env, expected):
    for name in ("ZV_RUN_ID", "ZV_FRAMEWORK_SHELL_ID", "ZV_FRAMEWORK_SHELL_RUN_ID", "ZV_LAUNCHER_PID"):
        monkeypatch.delenv(name, raising=False)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    assert sp.get_runtime_metadata() == {**expected, "worker_pid": os.getpid()}


@pytest.mark.parametrize("value", ["abc", ""])
def test_a_bad_launcher_pid_fails_the_payload(monkeypatch, history, preferences, value):
    monkeypatch.setenv("ZV_LAUNCHER_PID", value)
    with pytest.raises(ValueError):
        sp.build_state_payload(deps(history, preferences))


def test_the_path_check(home, tmp_path):
    assert sp.expand_and_validate_path("~/a/../b/./c") == (os.path.join(str(home), "b/c"), None)
    assert sp.expand_and_validate_path("/etc/passwd") == (None, "Access denied")
    base = tmp_path / "work"
    (tmp_path / "workshop").mkdir()
    assert sp.expand_and_validate_path(str(tmp_path / "workshop"), base_home=str(base)) == (None, "Access denied")
    assert sp.expand_and_validate_path(str(base / "f.txt"), base_home=str(base)) == (str(base / "f.txt"), None)
    assert sp.expand_and_validate_path(str(base), base_home=str(base)) == (str(base), None)


def test_actual_flags():
    assert actual_flags(None) == {} and actual_flags({}) == {}
    snapshot = {"staged": ["b", "a"], "unstaged": ["a", "c", "c"], "untracked": ["d", "c"]}
    assert actual_flags(snapshot) == {"b": ["staged"], "a": ["staged", "modified"], "c": ["modified"], "d": ["modified"]}
    assert list(actual_flags(snapshot)) == ["b", "a", "c", "d"]
