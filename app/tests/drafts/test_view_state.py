"""The view-state payloads: jump to a line, git baselines and draft diffs, with the hub's own path
operations over real files, the real history store and the real draft diff."""

import hashlib

import pytest

from app.apps.code_zov import comparison_backend
from app.apps.code_zov.monaco_editor import editor_view_state_backend as views
from app.apps.code_zov.monaco_editor import editor_ws as hub


class Recorder:
    def __init__(self, fail=False):
        self.calls, self.fail = [], fail

    def __call__(self, project, abs_path, *, scroll_line=None):
        self.calls.append((project, abs_path, scroll_line))
        if self.fail:
            raise OSError("sidecar is read-only")


@pytest.fixture
def project(stores, tmp_path):
    root = tmp_path / "proj"
    root.mkdir()
    (root / "a.py").write_text("one\ntwo\nthree\n")
    stores[0].set_active_project(str(root))
    return root


def paths(active=None):
    return {"active_project": active or hub.editor_runtime_active_project,
            "normalize_abs_path": hub.editor_runtime_normalize_abs_path,
            "is_under_project": hub.editor_runtime_is_under_project}


def jump(params, record=None, active=None):
    return views.build_editor_jump_to_line_payload(params, source_client="c1", record_file_activity=record or Recorder(),
                                                   **paths(active))


@pytest.mark.parametrize("params", [{"line": 0}, {"line": -4}, {"line": "-4"}, {"line": 2.5}, {}, {"line": None},
                                    {"line": " 3"}, {"line": "²"}])
def test_a_jump_without_a_positive_line_is_refused(project, params):
    with pytest.raises(ValueError, match="^missing_line$"):
        jump(params)


# request -> (line, column, scroll_y, focus, scroll_to_top)
JUMPS = [
    ({"line": True}, (1, 1, None, None, None)),
    ({"line": "12"}, (12, 1, None, None, None)),
    ({"line": "007", "column": "٣"}, (7, 3, None, None, None)),
    ({"line": 3, "column": 0}, (3, 1, None, None, None)),
    ({"line": 3, "column": "abc"}, (3, 1, None, None, None)),
    ({"line": 3, "scroll_y": "", "scrollY": "120"}, (3, 1, "120", None, None)),
    ({"line": 3, "scroll_y": 120, "scrollY": "120"}, (3, 1, None, None, None)),
    ({"line": 3, "scroll_to_top": None, "scrollToTop": True}, (3, 1, None, None, None)),
    ({"line": 3, "scrollToTop": True, "focus": False}, (3, 1, None, False, True)),
    ({"line": 3, "focus": 1}, (3, 1, None, None, None)),
    ({"line": 3, "focus": "true"}, (3, 1, None, None, None)),
]


@pytest.mark.parametrize("params, expected", JUMPS)
def test_the_jump_fields(project, params, expected):
    payload = jump(params)
    assert list(payload) == ["line", "column", "scroll_y", "focus", "scroll_to_top", "source_client"]
    assert tuple(payload.values())[:5] == expected and payload["source_client"] == "c1"


def test_a_jump_inside_the_project_records_the_line_and_carries_the_path(project, stores):
    record = Recorder()
    payload = jump({"line": "9", "path": str(project / "a.py")}, record)
    assert payload["path"] == str(project / "a.py") and list(payload)[-1] == "path"
    assert record.calls == [(str(project), str(project / "a.py"), 9.0)]
    # With the hub's own recorder the line lands in the project's sidecar.
    jump({"line": 4, "path": str(project / "a.py")}, hub.editor_runtime_record_file_activity)
    assert stores[0].get_file_scroll_line(str(project), str(project / "a.py")) == 4.0


@pytest.mark.parametrize("case", ["outside", "no project", "recording fails", "no path"])
def test_a_jump_never_fails_on_its_path(project, tmp_path, case):
    record = Recorder(fail=case == "recording fails")
    path = str(tmp_path / "elsewhere.py") if case == "outside" else str(project / "a.py")
    params = {"line": 2} if case == "no path" else {"line": 2, "path": path}
    payload = jump(params, record, active=(lambda: None) if case == "no project" else None)
    assert "path" not in payload and payload["line"] == 2
    assert record.calls == ([(str(project), path, 2.0)] if case == "recording fails" else [])


def draft_diff(params, active=None, read=hub.editor_runtime_read_disk_text, cached=None):
    return views.build_editor_draft_diff_payload(params, source_client="c1", read_disk_text=read,
                                                 get_cached_document=cached or hub.editor_runtime_get_cached_document,
                                                 **paths(active))


def baselines(params, active=None):
    return views.build_editor_git_baselines_payload(params, source_client="c1",
                                                    read_disk_text=hub.editor_runtime_read_disk_text, **paths(active))


@pytest.mark.parametrize("build", [draft_diff, baselines])
@pytest.mark.parametrize("path, error, text", [
    (None, ValueError, "missing_path"), (0, ValueError, "missing_path"), (False, ValueError, "missing_path"),
    ("   ", ValueError, "missing_path"), ("/etc/hosts", PermissionError, "outside_project"),
    ("../x.py", PermissionError, "outside_project")])
def test_the_path_refusals(project, build, path, error, text):
    params = {} if path is None else {"path": path}
    with pytest.raises(error) as raised:
        build(params)
    assert str(raised.value) == text and type(raised.value) is error


@pytest.mark.parametrize("build", [draft_diff, baselines])
def test_no_active_project_is_refused(project, build):
    with pytest.raises(ValueError, match="^no_active_project$"):
        build({"path": str(project / "a.py")}, active=lambda: "")


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


def store_draft(stores, project, name, content):
    stores[0].upsert_cached_document(str(project), str(project / name), content, base_sha256=sha("x"), run_id="r",
                                     shell_id="s", shell_run_id="sr", launcher_pid=1, worker_pid=2)


FORMS = {
    "none": ["path", "hunks", "summary", "disk_sha256", "content_sha256", "requestId", "ms", "source_client"],
    "draft": ["path", "hunks", "summary", "error", "disk_sha256", "content_sha256", "requestId", "ms",
              "source_client"],
    "failure": ["path", "hunks", "summary", "error", "requestId", "ms", "source_client"],
}
EMPTY = {"added": 0, "deleted": 0, "tracked": False}


def test_draft_diff_without_a_draft(project):
    payload = draft_diff({"path": str(project / "a.py"), "requestId": "",
                          "request_id": "r1"})
    assert list(payload) == FORMS["none"]
    assert payload["hunks"] == [] and payload["summary"] == EMPTY and payload["content_sha256"] is None
    assert payload["disk_sha256"] == sha("one\ntwo\nthree\n") and payload["requestId"] == "r1"
    assert isinstance(payload["ms"], int) and payload["ms"] >= 0
    assert draft_diff({"path": str(project / "a.py"), "requestId": 7})["requestId"] is None


def test_a_saved_draft_record_gives_the_no_draft_form_with_its_hash(project):
    record = {"content": "zzz", "unsaved": False, "content_sha256": sha("zzz")}
    payload = draft_diff({"path": str(project / "a.py")}, cached=lambda p, a: record)
    assert list(payload) == FORMS["none"] and payload["content_sha256"] == sha("zzz")


def test_a_draft_is_compared_with_the_disk(project, stores):
    store_draft(stores, project, "a.py", "one\nTWO\nthree\n")
    payload = draft_diff({"path": str(project / "a.py"), "requestId": "q"})
    assert list(payload) == FORMS["draft"] and payload["error"] is None
    assert payload["hunks"] == [{"oldStart": 2, "oldLines": 1, "newStart": 2, "newLines": 1,
                                 "lines": [{"type": "del-draft", "text": "two"},
                                           {"type": "add-draft", "text": "TWO"}]}]
    assert payload["summary"] == {"added": 1, "deleted": 1, "tracked": False}
    assert payload["content_sha256"] == sha("one\nTWO\nthree\n")


def test_a_draft_of_a_file_missing_on_disk_is_compared_with_empty_text(project, stores):
    store_draft(stores, project, "gone.py", "a\nb\n")
    payload = draft_diff({"path": str(project / "gone.py")})
    assert payload["disk_sha256"] == sha("") and payload["summary"]["added"] == 2


def test_an_oversized_draft_is_compared_with_the_refusal(project, stores):
    store_draft(stores, project, "a.py", "x" * 1048577)
    payload = draft_diff({"path": str(project / "a.py")})
    assert list(payload) == FORMS["draft"]
    assert payload["error"] == "File too large for live diff" and payload["hunks"] == []


@pytest.mark.parametrize("case", ["reader raises", "reader answers bytes", "record not a mapping",
                                  "summary not a mapping"])
def test_failures_after_the_path_check_give_the_failure_form(project, stores, monkeypatch, case):
    store_draft(stores, project, "a.py", "changed\n")
    read, cached = hub.editor_runtime_read_disk_text, None

    def broken_read(path):
        raise OSError("disk on fire")
    if case == "reader raises":
        read = broken_read
    elif case == "reader answers bytes":
        read = lambda path: b"bytes"  # noqa: E731
    elif case == "record not a mapping":
        cached = lambda p, a: ["x"]  # noqa: E731
    else:
        monkeypatch.setattr(views, "compute_draft_diff", lambda *a: {"hunks": [], "summary": "bad"})
    payload = draft_diff({"path": str(project / "a.py")}, read=read, cached=cached)
    assert list(payload) == FORMS["failure"]
    assert payload["hunks"] == [] and payload["summary"] == EMPTY
    if case == "reader raises":
        assert payload["error"] == "disk on fire"


def test_the_baseline_is_the_comparison_modules_with_the_source_client(project, monkeypatch):
    seen = []

    def selected(project_root, abs_path, reader):
        seen.append((project_root, abs_path, reader(abs_path)))
        return {"path": abs_path, "source_client": "old", "tracked": True}
    monkeypatch.setattr(comparison_backend, "selected_baseline", selected)
    payload = baselines({"path": str(project / "a.py")})
    assert payload == {"path": str(project / "a.py"), "source_client": "c1", "tracked": True}
    assert list(payload) == ["path", "source_client", "tracked"]
    assert seen == [(str(project), str(project / "a.py"), "one\ntwo\nthree\n")]
    monkeypatch.setattr(comparison_backend, "selected_baseline", lambda *a: ["not", "a", "map"])
    with pytest.raises(TypeError):
        baselines({"path": str(project / "a.py")})
