"""The git baselines push on a real domain loop through the app's socket server over a recording
bridge, with the real hub, open state and history store; the comparison module counts its calls."""

import threading
import time

import pytest

from app.apps.code_zov import comparison_backend
from app.apps.code_zov.monaco_editor import editor_ws as hub
from app.apps.code_zov.monaco_editor.editor_ws import git_baselines
from app.apps.code_zov.open_state_backend import write_client_document_open
from app.apps.code_zov.project_sidecar import ProjectSidecar
from app.libs.pipe_protocol import PipeError
from app.libs.pipe_runtime import PipeCallError
from app.tests.editor_hub.support import A, B, sent

C = "client_cccccccccccc"


class Comparison:
    def __init__(self, mode="git"):
        self.mode, self.baselines, self.during_baseline = mode, [], None

    def comparison_state(self, project):
        return {"mode": self.mode, "ref": "HEAD"}

    def selected_baseline(self, project, abs_path, reader):
        self.baselines.append(abs_path)
        if self.during_baseline:
            self.during_baseline()
        return {"path": abs_path, "ref": "HEAD", "tracked": True, "text": reader(abs_path)}


@pytest.fixture
def comparison(monkeypatch, stores):
    fake = Comparison()
    monkeypatch.setattr(comparison_backend, "comparison_state", fake.comparison_state)
    monkeypatch.setattr(comparison_backend, "selected_baseline", fake.selected_baseline)
    monkeypatch.setattr(comparison_backend, "get_history_store", lambda: stores[0])
    return fake


@pytest.fixture
def project(stores, tmp_path, home):
    root = tmp_path / "proj"
    root.mkdir()
    for name in ("f.py", "g.py"):
        (root / name).write_text(f"{name}\n")
    ProjectSidecar.load_or_create(str(root)).save()
    stores[0].set_active_project(str(root))
    return root


def push(domain, is_current=None):
    if is_current is None:
        return domain.run(hub.broadcast_git_baselines_for_active_file())
    return domain.run(hub.broadcast_git_baselines_for_active_file(is_current=is_current))


def messages(bridge):
    return [(room, method) for _ns, room, _event, method, _params in sent(bridge)]


def lines(capsys):
    return [line for line in capsys.readouterr().err.splitlines() if line.startswith("[git_baselines_push]")]


@pytest.mark.usefixtures("traces")
@pytest.mark.parametrize("case", ["no project", "not current"])
def test_nothing_is_sent_without_a_current_project(domain, bridge, stores, comparison, capsys, case):
    if case == "not current":
        stores[0].set_active_project("/tmp")
    assert push(domain, (lambda: False) if case == "not current" else None) is False
    assert sent(bridge) == []
    assert lines(capsys) == ["[git_baselines_push] broadcast_git_baselines_for_active_file called",
                             "[git_baselines_push] no active project, skipping"]


def test_a_plain_comparison_sends_the_notices_and_no_baselines(domain, bridge, project, comparison):
    comparison.mode = "plain"
    write_client_document_open(str(project), str(project / "f.py"), A)
    assert push(domain) is False
    assert messages(bridge) == [("code_zov", "editor.comparison.changed"), ("ui_ipc", "ui.comparison.changed")]
    assert sent(bridge)[1][4] == {"mode": "plain", "ref": "HEAD"}
    notice = sent(bridge)[0][4]
    assert list(notice) == ["projectPath", "ref", "revision"] and notice["projectPath"] == str(project)
    assert isinstance(notice["revision"], int) and comparison.baselines == []


@pytest.mark.usefixtures("traces")
def test_no_foregrounds(domain, bridge, project, comparison, capsys):
    assert push(domain) is False
    assert len(sent(bridge)) == 2
    assert lines(capsys)[-1] == "[git_baselines_push] no client foregrounds, skipping"


def test_two_windows_on_one_file_share_one_baseline(domain, bridge, project, comparison):
    write_client_document_open(str(project), str(project / "f.py"), A)
    write_client_document_open(str(project), str(project / "f.py"), B)
    write_client_document_open(str(project), str(project / "g.py"), C)
    assert push(domain) is True
    assert sorted(comparison.baselines) == [str(project / "f.py"), str(project / "g.py")]
    by_room = {room: params for _ns, room, _e, method, params in sent(bridge)
               if method == "editor.gitBaselines.updated"}
    assert set(by_room) == {"code_zov:client:" + c for c in (A, B, C)}
    assert by_room["code_zov:client:" + A] == by_room["code_zov:client:" + B] == {
        "path": str(project / "f.py"), "ref": "HEAD", "tracked": True, "text": "f.py\n"}


def test_a_diff_base_changed_during_a_baseline_ends_the_push(domain, bridge, project, comparison, stores):
    write_client_document_open(str(project), str(project / "f.py"), A)
    comparison.during_baseline = lambda: stores[0].set_diff_base(str(project), "main")
    assert push(domain) is False
    assert [m for _r, m in messages(bridge)] == ["editor.comparison.changed", "ui.comparison.changed"]


def test_a_project_switch_before_the_ui_notice_ends_the_push(domain, bridge, project, comparison, stores, tmp_path,
                                                             monkeypatch):
    def switching(project_path):
        stores[0].set_active_project(str(tmp_path))
        return comparison.comparison_state(project_path)
    monkeypatch.setattr(comparison_backend, "comparison_state", switching)
    assert push(domain) is False
    assert messages(bridge) == [("code_zov", "editor.comparison.changed")]


def test_a_record_without_a_client_fails_after_the_windows_before_it(domain, bridge, project, comparison,
                                                                     monkeypatch, capsys):
    records = [{"path": str(project / "f.py"), "clientInstanceId": A}, {"path": "", "clientInstanceId": B},
               {"path": "/etc/hosts", "clientInstanceId": B}, {"path": str(project / "g.py")},
               {"path": str(project / "f.py"), "clientInstanceId": C}]
    monkeypatch.setattr(git_baselines, "list_client_foregrounds", lambda project, reason: records)
    assert push(domain) is False
    assert [room for room, m in messages(bridge) if m == "editor.gitBaselines.updated"] == ["code_zov:client:" + A]
    assert lines(capsys)[-1].startswith("[git_baselines_push] FAILED: ")


def test_is_current_turning_false_stops_before_the_next_window(domain, bridge, project, comparison):
    write_client_document_open(str(project), str(project / "f.py"), A)
    write_client_document_open(str(project), str(project / "g.py"), B)
    answers = iter([True, True, True, True, True, False])
    assert push(domain, lambda: next(answers, False)) is False
    assert len([m for _r, m in messages(bridge) if m == "editor.gitBaselines.updated"]) <= 1


def test_head_text_outside_the_project_asks_nothing(monkeypatch, tmp_path):
    asked = []
    monkeypatch.setattr(comparison_backend.git_service, "read_head_blob_text", lambda *a, **k: asked.append(a))
    assert hub.editor_runtime_git_head_text(str(tmp_path / "p"), str(tmp_path / "q" / "f.py")) is None
    assert hub.editor_runtime_git_head_text(str(tmp_path / "p"), str(tmp_path / "p")) is None
    assert asked == []
    hub.editor_runtime_git_head_text(str(tmp_path / "p"), str(tmp_path / "p" / "d" / "f.py"))
    assert asked == [(str(tmp_path / "p"), "d/f.py")]


def baselines_sent(bridge):
    return [room for room, m in messages(bridge) if m == "editor.gitBaselines.updated"]


def settle(domain, bridge):
    """Waits until the pushes that facts started have ended; the baselines sent by then."""
    for _ in range(3000):
        if not domain.call(lambda: set(git_baselines._push_tasks)):
            return baselines_sent(bridge)
        time.sleep(0.01)
    raise AssertionError("a push never ended")


def test_facts_start_pushes_and_a_later_one_overtakes(domain, bus, bridge, project, comparison, monkeypatch):
    monkeypatch.setattr(git_baselines, "_push_handlers_registered", False)
    domain.call(git_baselines.register_git_baselines_push_handlers)
    write_client_document_open(str(project), str(project / "f.py"), A)
    before = settle(domain, bridge)
    for fact in ("ClientForegroundChanged", "GitDiffBaseChanged", "GitSnapshotChanged", "FileSaved"):
        domain.run(bus.publish(bus.build_event(fact, project_root=str(project), source="test")))
        for _ in range(3000):  # the bus hands the fact to its handlers on its own task
            if domain.call(lambda: bus._queue.empty()):
                break
            time.sleep(0.01)
        got = settle(domain, bridge)
        assert got == before + (["code_zov:client:" + A] if fact != "FileSaved" else []), fact
        before = got
    # A push still computing its baseline when the next fact arrives sends nothing after it.
    entered, release = threading.Event(), threading.Event()
    comparison.during_baseline = lambda: (entered.set(), release.wait(30))
    computed = len(comparison.baselines)
    domain.run(bus.publish(bus.build_event("GitSnapshotChanged", project_root=str(project), source="first")))
    assert entered.wait(30)
    comparison.during_baseline = None
    domain.run(bus.publish(bus.build_event("GitSnapshotChanged", project_root=str(project), source="second")))
    for _ in range(3000):  # the second push has its baseline while the first still waits for its own
        if len(comparison.baselines) == computed + 2:
            break
        time.sleep(0.01)
    release.set()
    assert settle(domain, bridge) == before + ["code_zov:client:" + A]


def git_failure(code):
    return PipeCallError(PipeError(code=code, message="path is not inside a git repository" if code ==
                                   "git.notRepository" else "boom", retryable=False))


def test_a_project_without_a_repository_is_told_once_and_other_failures_each_time(domain, bridge, project,
                                                                                 comparison, stores, tmp_path,
                                                                                 monkeypatch, capsys):
    monkeypatch.setattr(git_baselines, "_told_not_a_repository", set(), raising=False)
    failing = {"code": "git.notRepository"}

    def fail(*args):
        raise git_failure(failing["code"])
    monkeypatch.setattr(comparison_backend, "selected_baseline", fail)
    write_client_document_open(str(project), str(project / "f.py"), A)
    other = tmp_path / "other"
    other.mkdir()
    (other / "h.py").write_text("h\n")
    ProjectSidecar.load_or_create(str(other)).save()
    write_client_document_open(str(other), str(other / "h.py"), A)

    # (active project, failure, pushes, FAILED lines they write)
    for root, code, told in [(project, "git.notRepository", 1), (project, "git.notRepository", 0),
                             (project, "git.error", 3), (other, "git.notRepository", 1),
                             (project, "git.notRepository", 0)]:
        stores[0].set_active_project(str(root))
        failing["code"] = code
        for _ in range(3 if code == "git.error" else 2):
            assert push(domain) is False
        failed = [line for line in lines(capsys) if "FAILED" in line]
        assert failed == [f"[git_baselines_push] FAILED: {git_failure(code)}"] * told, (root, code)
