"""Project lookup, open, switch clean-up and creation on real folders, with the real history store,
sidecars and open state; the switch is the explorer's real one, on a domain loop with the fact bus."""

import asyncio
import os

import pytest

from app.apps.code_zov.explorer.services import file_ops
from app.apps.code_zov.main_page.backend import project_service as service
from app.apps.code_zov.open_state_backend import read_sidecar_open_state
from app.apps.code_zov.project_sidecar import ProjectSidecar


class Recorder:
    def __init__(self, history, fail=()):
        self.calls = []
        self.fail = set(fail)
        self.history = history

    def record(self, name, *args):
        self.calls.append((name, *args))
        if name in self.fail:
            raise RuntimeError(f"{name} failed")

    def deps(self, **overrides):
        async def async_hook(name, *args):
            self.record(name, *args)

        def create(parent, name):
            self.record("create_project", parent, name)
            path = os.path.join(parent, name)
            os.mkdir(path)
            return {"path": path}

        fields = dict(
            history=self.history, get_project_root=file_ops.get_project_root, set_project_root=file_ops.set_project_root,
            invalidate_diff_cache=lambda *a: None, set_edit_tracker_project_root=lambda *a: None,
            close_active_terminal_sockets=lambda: async_hook("close_active_terminal_sockets"),
            stop_diagnostics_bridge=lambda: self.record("stop_diagnostics_bridge"),
            terminate_adapter_shell=lambda: async_hook("terminate_adapter_shell"),
            emit_sidebar_cwd_set=lambda reason: async_hook("emit_sidebar_cwd_set", reason),
            build_state_payload=lambda: self.record("build_state_payload") or {"state": True},
            create_project=create, format_label=self.history.format_label,
            get_sidecar_path=ProjectSidecar.get_sidecar_path)
        fields.update(overrides)
        return service.ProjectServiceDeps(**fields)


@pytest.fixture
def recorder(history):
    return Recorder(history)


def make_project(tmp_path, name="proj", sidecar=True):
    path = tmp_path / name
    path.mkdir()
    if sidecar:
        ProjectSidecar.load_or_create(str(path)).save()
    return str(path)


@pytest.mark.parametrize("raw, expected", [
    ("{home}/a/", "{home}/a"), ("{home}/./a//b/..", "{home}/a"), ("~/a", "{home}/a"), ("~", "{home}"),
    ("/..", "/"), (" {home}/a", "{cwd}/ {home}/a"), ("", "{cwd}"), ("~no_such_account_x/a", "{cwd}/~no_such_account_x/a"),
])
def test_normalisation(home, raw, expected):
    fill = dict(home=str(home), cwd=os.getcwd())
    assert service.normalize_history_project_path(raw.format(**fill)) == expected.format(**fill)


def test_lookup_reasons(tmp_path, recorder, history):
    deps = recorder.deps()
    known = make_project(tmp_path, "known")
    history.touch_project(known)
    history.set_active_project(known)
    unlisted = make_project(tmp_path, "unlisted")
    no_sidecar = make_project(tmp_path, "nosidecar", sidecar=False)
    history.touch_project(no_sidecar)
    ProjectSidecar.get_sidecar_path(no_sidecar).unlink()
    gone = make_project(tmp_path, "gone")
    history.touch_project(gone)
    os.rmdir(gone)
    rows = {path: service.lookup_project(deps, path) for path in (known, unlisted, no_sidecar, gone)}
    assert [(row["known"], row["reason"]) for row in rows.values()] == [
        (True, None), (False, "not_in_history"), (False, "sidecar_missing"), (False, "path_missing")]
    project = rows[known]["project"]
    assert list(project) == ["path", "label", "opened_at", "is_active", "directory_exists", "sidecar"]
    assert project["is_active"] is True and project["label"] == "known" and project["opened_at"]
    assert project["sidecar"] == {"exists": True, "path": str(ProjectSidecar.get_sidecar_path(known))}
    assert rows[unlisted]["project"]["opened_at"] is None and rows[unlisted]["project"]["is_active"] is False
    ProjectSidecar.get_sidecar_path(gone).unlink()
    assert service.lookup_project(deps, gone)["reason"] == "sidecar_missing"
    assert service.lookup_project(deps, known + "/")["project"]["path"] == known


def test_no_active_project_is_not_active(tmp_path, recorder):
    assert service.lookup_project(recorder.deps(), make_project(tmp_path))["project"]["is_active"] is False


def test_open_switches_after_the_hook_and_reports_a_fresh_lookup(tmp_path, recorder, history, domain, bus):
    project = make_project(tmp_path)
    before_root = file_ops.get_project_root()
    result = domain.run(service.open_project(recorder.deps(), project, require_known_sidecar=False,
                                             reason="app_project_open",
                                             before_switch=lambda: recorder.record("before_switch", str(file_ops.get_project_root()))))
    assert recorder.calls == [("before_switch", str(before_root)), ("build_state_payload",)]
    assert list(result) == ["ok", "path", "resolved_path", "state", "project"]
    assert result["ok"] is True and result["path"] == project and result["resolved_path"] == os.path.realpath(project)
    assert result["project"]["is_active"] is True and result["project"]["opened_at"]
    assert history.get_active_project() == project and str(file_ops.get_project_root()) == os.path.realpath(project)


def test_a_switch_is_announced_and_makes_the_previous_projects_facts_stale(tmp_path, recorder, domain, bus):
    first, second = make_project(tmp_path, "first"), make_project(tmp_path, "second")
    seen = []

    async def record(event):
        seen.append((event.type, event.project_root, event.project_generation))
    for kind in (bus.EventType.ProjectSwitchStarted, bus.EventType.ProjectSwitchFinished):
        domain.call(lambda kind=kind: bus.subscribe(kind, record))
    domain.run(service.open_project(recorder.deps(), first, require_known_sidecar=False, reason="r"))
    old = bus.current_project_generation(first)
    domain.run(service.open_project(recorder.deps(), second, require_known_sidecar=False, reason="r"))
    domain.run(asyncio.sleep(0.05))
    new = bus.current_project_generation(second)
    assert old is not None and new == old + 1 and bus.current_project_generation(first) is None
    assert seen[-2:] == [(bus.EventType.ProjectSwitchStarted, os.path.realpath(first), old),
                         (bus.EventType.ProjectSwitchFinished, os.path.realpath(second), new)]


def test_a_failing_hook_ends_the_open_before_anything_changes(tmp_path, recorder, history, domain, bus):
    project = make_project(tmp_path)
    root = file_ops.get_project_root()

    def refuse():
        raise RuntimeError("busy")
    with pytest.raises(RuntimeError, match="busy"):
        domain.run(service.open_project(recorder.deps(), project, require_known_sidecar=False, reason="r",
                                        before_switch=refuse))
    assert history.get_active_project() is None and file_ops.get_project_root() == root


def test_an_unknown_project_is_refused_under_require_known_sidecar(tmp_path, recorder, history, domain):
    project = make_project(tmp_path)
    result = domain.run(service.open_project(recorder.deps(), project, require_known_sidecar=True, reason="r"))
    assert result == {"ok": False, "reason": "not_in_history", "lookup": service.lookup_project(recorder.deps(), project)}
    assert recorder.calls == [] and history.get_active_project() is None


@pytest.mark.parametrize("target, error", [
    ("   ", (ValueError, "invalid_file_target")),
    ("../outside.txt", (PermissionError, "outside_project")),
    ("{tmp}/outside.txt", (PermissionError, "outside_project")),
    ("escape/outside.txt", (PermissionError, "outside_project")),
    ("missing.txt", (FileNotFoundError, "file_missing")),
    (".", (FileNotFoundError, "file_missing")),
])
def test_file_targets_that_fail_the_open_before_the_switch(tmp_path, recorder, history, domain, target, error):
    project = make_project(tmp_path)
    (tmp_path / "outside.txt").write_text("x")
    os.symlink(tmp_path, os.path.join(project, "escape"))
    with pytest.raises(error[0], match=error[1]):
        domain.run(service.open_project(recorder.deps(), project, require_known_sidecar=False, reason="r",
                                        file_target=target.format(tmp=tmp_path)))
    assert history.get_active_project() is None and recorder.calls == []


def test_a_file_target_below_a_linked_root_is_recorded_by_its_real_path(tmp_path, recorder, history, domain, bus):
    real = make_project(tmp_path, "real")
    os.mkdir(os.path.join(real, "src"))
    with open(os.path.join(real, "src", "a.py"), "w") as file:
        file.write("a")
    link = str(tmp_path / "link")
    os.symlink(real, link)
    result = domain.run(service.open_project(recorder.deps(), link, require_known_sidecar=False, reason="r",
                                             file_target=" src/a.py "))
    assert result["path"] == link and result["resolved_path"] == real
    state = read_sidecar_open_state(link, reason="test")
    assert [entry["path"] for entry in state["recents"]] == [os.path.join(real, "src", "a.py")]


def test_after_switch_runs_every_hook_in_order_whatever_fails(history, domain):
    recorder = Recorder(history, fail={"close_active_terminal_sockets", "stop_diagnostics_bridge",
                                       "terminate_adapter_shell", "emit_sidebar_cwd_set"})
    assert domain.run(service.after_project_switch(recorder.deps(), "why")) is None
    assert recorder.calls == [("close_active_terminal_sockets",), ("stop_diagnostics_bridge",),
                              ("terminate_adapter_shell",), ("emit_sidebar_cwd_set", "why")]


def test_cancellation_ends_the_after_switch_sequence(history, domain):
    recorder = Recorder(history)

    async def cancelled():
        raise asyncio.CancelledError()
    deps = recorder.deps(close_active_terminal_sockets=cancelled)

    async def run():
        try:
            await service.after_project_switch(deps, "why")
        except asyncio.CancelledError:
            return "cancelled"
    assert domain.run(run()) == "cancelled"
    assert recorder.calls == []


def test_payload_string():
    assert [service.payload_string({"k": value}, "k") for value in (" a ", "  ", 3, None)] == ["a", None, None, None]
    assert service.payload_string({}, "k") is None


# path (relative to tmp), adopt, open_after -> expected keys and values
def test_creation_table(tmp_path, recorder, history, domain, bus):
    (tmp_path / "file").write_text("x")
    os.mkdir(tmp_path / "existing")
    deps = recorder.deps()

    def create(path, adopt, open_after=True):
        return domain.run(service.create_project_from_path(deps, path, adopt_existing=adopt, open_after=open_after))

    assert create("   ", True) == {"ok": False, "reason": "invalid_path"}
    assert create(str(tmp_path / "file"), True) == {"ok": False, "reason": "path_is_file", "path": str(tmp_path / "file")}
    assert create(str(tmp_path / "existing") + "/", False) == \
        {"ok": False, "reason": "path_exists", "path": str(tmp_path / "existing")}
    assert recorder.calls == []

    adopted = create(str(tmp_path / "existing"), True, open_after=False)
    assert adopted["ok"] is True and (adopted["created"], adopted["adopted"]) == (False, True)
    assert adopted["project"]["opened_at"] and history.get_active_project() is None and recorder.calls == []

    opened = create(str(tmp_path / "existing"), True)
    assert list(opened)[-2:] == ["created", "adopted"] and opened["ok"] is True
    assert history.get_active_project() == str(tmp_path / "existing")

    recorder.calls.clear()
    new = create(str(tmp_path / "new") + "/", False, open_after=False)
    assert new["ok"] is True and new["created"] is True and new["project"]["is_active"] is True
    assert recorder.calls == [("create_project", str(tmp_path), "new"), ("close_active_terminal_sockets",),
                              ("stop_diagnostics_bridge",), ("terminate_adapter_shell",),
                              ("emit_sidebar_cwd_set", "project_create")]

    recorder.calls.clear()
    fresh = create(str(tmp_path / "fresh"), False)
    assert fresh["ok"] is True and fresh["created"] is True and fresh["resolved_path"] == str(tmp_path / "fresh")
    assert recorder.calls == [("create_project", str(tmp_path), "fresh"), ("build_state_payload",)]


def test_a_create_answer_without_a_path_fails(tmp_path, recorder, domain):
    deps = recorder.deps(create_project=lambda parent, name: {"path": ""})
    with pytest.raises(ValueError, match="create_project returned invalid path"):
        domain.run(service.create_project_from_parent_name(deps, str(tmp_path), "x"))
