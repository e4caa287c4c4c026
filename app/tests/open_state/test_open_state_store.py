"""The project-wide open state over real sidecars and files: recent records, path rules, refusals
and the revision rule."""

import os

import pytest

from app.apps.code_zov import open_state_backend as store
from app.apps.code_zov.project_sidecar import ProjectSidecar
from app.tests.open_state.support import A, B, files, stored, write_sidecar


def test_a_project_without_recents(project):
    write_sidecar(project)
    state = store.read_sidecar_open_state(str(project), reason="reconnect")
    assert list(state) == ["projectPath", "sidecarPath", "openFile", "openFileRel", "openFileExists",
                           "invalidOpenFile", "revision", "reason", "ts", "recents"]
    assert state["projectPath"] == os.path.realpath(project)
    assert state["sidecarPath"] == str(ProjectSidecar.get_sidecar_path(str(project)))
    assert (state["openFile"], state["openFileRel"], state["openFileExists"], state["invalidOpenFile"]) == \
        (None, None, False, None)
    assert (state["revision"], state["reason"], state["recents"]) == (0, "reconnect", [])
    assert isinstance(state["ts"], int)


@pytest.mark.parametrize("valid, blanks, expected", [
    (15, 0, 12),  # capped at twelve
    (12, 3, 12),  # skipped entries do not count toward the twelve
    (5, 2, 5),
])
def test_recents_are_capped_after_skipped_entries(project, valid, blanks, expected):
    paths = files(project, *(f"f{i}.txt" for i in range(valid)))
    entries = [{"path": p} for p in paths]
    for i in range(blanks):
        entries.insert(2 * i, {"path": ["  ", "", None][i % 3]})
    write_sidecar(project, recent_files=entries)
    recents = store.read_sidecar_open_state(str(project), reason="r")["recents"]
    assert [r["path"] for r in recents] == paths[:expected]
    assert all(r["exists"] and list(r) == ["path", "label", "opened_at", "exists", "scroll_line"] for r in recents)


def test_labels_scroll_lines_deleted_and_outside_recents(project, tmp_path):
    inside, gone = files(project, "a.txt", "gone.txt")
    outside, = files(tmp_path / "other", "o.txt")
    os.unlink(gone)
    write_sidecar(project, recent_files=[
        {"path": inside, "opened_at": "t1", "scroll_line": 40},
        {"path": "/", "label": ""},
        {"path": gone, "label": "Gone"},
        {"path": outside},
    ])
    recents = store.read_sidecar_open_state(str(project), reason="r")["recents"]
    assert [(r["path"], r["label"], r["opened_at"], r["exists"], r["scroll_line"]) for r in recents] == [
        (inside, "a.txt", "t1", True, 40),
        ("/", "/", None, False, None),
        (gone, "Gone", None, False, None),
        (outside, "o.txt", None, True, None),
    ]
    # Deleted and outside files are listed but not admitted.
    assert store._valid_member_paths(str(project), ProjectSidecar.load_or_create(str(project))) == [inside]


def test_path_rules_follow_realpath(project, tmp_path, monkeypatch):
    (tmp_path / "proj2").mkdir()
    (tmp_path / "proj2" / "x.txt").write_text("x")
    files(project, "sub dir/a b.txt")
    (project / "out").symlink_to(tmp_path / "proj2")
    (tmp_path / "home" / "proj").symlink_to(project)
    monkeypatch.chdir(tmp_path)
    cases = [
        # (written path, inside)
        (str(project / "sub dir" / "a b.txt"), True),
        (str(project), True),
        (str(project) + "/", True),
        (str(tmp_path / "proj2" / "x.txt"), False),  # the project's text is a prefix, its folder is not
        (str(project / "out" / "x.txt"), False),     # a link inside that points outside
        (str(project / ".." / "proj2" / "x.txt"), False),
        (str(project / "sub dir" / ".." / "sub dir" / "a b.txt"), True),
        ("~/proj/sub dir/a b.txt", True),
        ("proj/sub dir/a b.txt", True),
        ("proj2/x.txt", False),
    ]
    for written, inside in cases:
        resolved = os.path.realpath(os.path.expanduser(written))
        assert store._normalize_path(written) == resolved, written
        assert store._is_under_project(str(project), written) is inside, written
        rel = os.path.relpath(resolved, os.path.realpath(project))
        assert store._rel_to_project(str(project), written) == (rel if inside else None), written
    assert store._normalize_path("") == os.path.realpath(tmp_path)
    assert store._is_under_project(str(project), None) is False
    assert store._rel_to_project(str(project), None) is None


def test_the_root_as_project(tmp_path):
    target, = files(tmp_path, "w/x.txt")
    assert store._is_under_project("/", target) and store._is_under_project("/", "/")
    assert store._rel_to_project("/", target) == target[1:]
    assert store._rel_to_project("/", "/") == "."
    state = store.write_sidecar_open_file("/", target, require_existing_sidecar=False)
    assert state["projectPath"] == "/" and [r["path"] for r in state["recents"]][0] == target
    _, foreground = store.write_client_document_open("/", target, A)
    assert (foreground["path"], foreground["rel"]) == (target, target[1:])


@pytest.mark.parametrize("operation, file, has_sidecar, error, text", [
    ("write", "missing.txt", False, FileNotFoundError, "project_sidecar_missing"),   # sidecar checked first
    ("write", "../elsewhere.txt", True, PermissionError, "outside_project"),        # then inside
    ("write", "../missing.txt", True, PermissionError, "outside_project"),          # inside before existence
    ("write", "missing.txt", True, FileNotFoundError, "file_missing"),
    ("write", ".", True, FileNotFoundError, "file_missing"),                         # the project itself
    ("remove", "../elsewhere.txt", True, PermissionError, "outside_project"),
    ("remove", "a.txt", False, FileNotFoundError, "project_sidecar_missing"),
    ("clear_open", None, False, FileNotFoundError, "project_sidecar_missing"),
    ("clear_recents", None, False, FileNotFoundError, "project_sidecar_missing"),
    ("read", None, False, FileNotFoundError, "project_sidecar_missing"),
    ("document_open", "missing.txt", False, FileNotFoundError, "project_sidecar_missing"),
    ("document_open", "../elsewhere.txt", True, PermissionError, "outside_project"),
    ("document_open", "missing.txt", True, FileNotFoundError, "file_missing"),
])
def test_refusals_in_order_leave_the_sidecar_untouched(project, tmp_path, operation, file, has_sidecar, error, text):
    files(tmp_path, "elsewhere.txt")
    files(project, "a.txt")
    if has_sidecar:
        sidecar_file = write_sidecar(project, recent_files=[{"path": str(project / "a.txt")}])
        before = sidecar_file.read_bytes()
    target = str(project / file) if file else None
    calls = {
        "write": lambda: store.write_sidecar_open_file(str(project), target),
        "remove": lambda: store.remove_sidecar_recent_file(str(project), target),
        "clear_open": lambda: store.clear_sidecar_open_file(str(project)),
        "clear_recents": lambda: store.clear_sidecar_recent_files(str(project)),
        "read": lambda: store.read_sidecar_open_state(str(project), reason="r", require_existing_sidecar=True),
        "document_open": lambda: store.write_client_document_open(str(project), target, A),
    }
    with pytest.raises(error) as caught:
        calls[operation]()
    assert str(caught.value) == text
    path = ProjectSidecar.get_sidecar_path(str(project))
    if has_sidecar:
        assert path.read_bytes() == before
    else:
        assert not path.exists()


def test_read_without_sidecar_answers_a_fresh_one_and_creates_nothing(project):
    state = store.read_sidecar_open_state(str(project), reason="project_open")
    assert (state["revision"], state["recents"]) == (0, [])
    assert not ProjectSidecar.sidecar_exists(str(project))


def test_revision_rule_per_operation(project):
    a, b = files(project, "a.txt", "b.txt")
    write_sidecar(project)
    p = str(project)
    steps = [
        # (call, revision after)
        (lambda: store.write_sidecar_open_file(p, a), 1),
        (lambda: store.write_sidecar_open_file(p, a), 2),  # the same file again advances again
        (lambda: store.read_sidecar_open_state(p, reason="r"), 2),
        (lambda: store.write_client_document_open(p, b, A)[0], 3),
        (lambda: store.write_client_foreground(p, a, A) and store.read_sidecar_open_state(p, reason="r"), 3),
        (lambda: store.read_client_foreground(p, B) and store.read_sidecar_open_state(p, reason="r"), 3),
        (lambda: store.list_client_foregrounds(p, reason="r") and store.read_sidecar_open_state(p, reason="r"), 3),
        (lambda: store.remove_sidecar_recent_file(p, str(project / "never.txt"), reason="x")[1], 3),
        (lambda: store.remove_sidecar_recent_file(p, a)[1], 4),
        (lambda: store.clear_sidecar_open_file(p), 5),
        (lambda: store.clear_sidecar_recent_files(p), 6),
    ]
    for number, (call, revision) in enumerate(steps):
        assert call()["revision"] == revision, number
        assert stored(project).get("open_state_revision", 0) == revision


def test_removing_a_recent_file_answers_the_windows_it_touched(project):
    a, b = files(project, "a.txt", "b.txt")
    write_sidecar(project)
    p = str(project)
    store.write_client_document_open(p, a, A)
    store.write_client_document_open(p, b, B)
    os.unlink(a)  # a deleted recent file can still be removed
    removed, state, foregrounds = store.remove_sidecar_recent_file(p, a, reason="closed")
    assert removed and [r["path"] for r in state["recents"]] == [b] and state["reason"] == "closed"
    assert [(f["clientInstanceId"], f["path"], f["reason"]) for f in foregrounds] == [(A, None, "closed")]
    assert store.read_client_foreground(p, B, seed_if_missing=False)["path"] == b
    removed, state, foregrounds = store.remove_sidecar_recent_file(p, a, reason="again")
    assert (removed, foregrounds, state["reason"], state["revision"]) == (False, [], "again", 3)


def test_writes_see_changes_another_process_made(project):
    a, b = files(project, "a.txt", "b.txt")
    write_sidecar(project)
    p = str(project)
    store.write_sidecar_open_file(p, a)
    held = ProjectSidecar.load_or_create(p)  # stays live, as in a running worker
    document = stored(project)
    document["recent_files"].insert(0, {"path": b, "label": "from elsewhere"})
    write_sidecar(project, **{k: v for k, v in document.items() if k not in ("version", "project_path")})
    state = store.write_sidecar_open_file(p, a)
    assert [(r["path"], r["label"]) for r in state["recents"]] == [(a, "a.txt"), (b, "from elsewhere")]
    assert held.get_open_state_revision() == 2
