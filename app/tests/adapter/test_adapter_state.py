import asyncio
import logging
import os
import sys

import pytest

from app.apps.code_zov import intelligence_bootstrap_gate as gate
from app.apps.code_zov import workbench_adapter_shell_manager as supervisor
from app.apps.code_zov.workbench_adapter_shell_manager import state
from app.apps.code_zov.worker_services import event_bus
from app.tests.worker_core.support import Loop, child_results, run_worker_child

PUBLISH_FAILED = "[adapter_state] fact publish failed: "


class Facts:
    def __init__(self):
        self.events = []

    async def __call__(self, event):
        self.events.append(event)

    def records(self):
        return [(event.payload, event.project_root, event.source) for event in self.events]


@pytest.fixture
def loop():
    domain = Loop()
    yield domain
    domain.stop()


@pytest.fixture
def facts():
    gate.reset_application()
    state._set_adapter_state("idle")
    state._rpc_pending.clear()
    handler = Facts()
    event_bus.subscribe(event_bus.EventType.AdapterStateChanged, handler)
    yield handler
    event_bus.unsubscribe(event_bus.EventType.AdapterStateChanged, handler)
    state._set_adapter_state("idle")
    gate.reset_application()


def test_the_record_starts_idle_and_readers_get_copies(tmp_path):
    completed = run_worker_child(tmp_path, """
        from app.apps.code_zov import workbench_adapter_shell_manager as supervisor
        first = supervisor.get_adapter_state()
        report(first)
        first["status"] = "changed"
        report(supervisor.get_adapter_state())
    """)
    idle = {"status": "idle", "project": None, "error": None}
    assert child_results(completed) == [idle, idle]


@pytest.fixture
def places(tmp_path, monkeypatch):
    home = tmp_path / "home"
    project = home / "project"
    project.mkdir(parents=True)
    (tmp_path / "link").symlink_to(project)
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.chdir(tmp_path)
    return project


@pytest.mark.parametrize("value, expected", [
    (7, None), (None, None), ("", None), ("   ", None), (["/x"], None),
    ("~/project", "{project}"),
    ("link", "{project}"),
    ("home/project/", "{project}"),
    ("home/project/../project/./", "{project}"),
    ("missing/deeper", "{tmp}/missing/deeper"),
    (" home", "{tmp}/ home"),
])
def test_normalised_project_paths(places, tmp_path, value, expected):
    want = None if expected is None else expected.format(project=places, tmp=tmp_path)
    assert supervisor._normalized_project_path(value) == want
    if want is not None:
        assert want == os.path.realpath(os.path.expanduser(value))


def test_transitions_publish_copies_on_the_real_bus(loop, facts, places):
    project = str(places)
    loop.run(supervisor.mark_adapter_workspace_switching(project))
    loop.run(supervisor.mark_adapter_workspace_switching(project))  # the marks have no change test
    loop.run(supervisor._publish_ready_if_changed("~/project"))
    loop.run(supervisor._publish_ready_if_changed(project + "/"))  # already ready: nothing
    loop.run(supervisor.mark_adapter_workspace_error(project, "boom"))
    loop.run(supervisor._publish_ready_if_changed("link"))
    loop.run(supervisor.mark_adapter_workspace_ready(" x "))
    source = "workbench_adapter_shell_manager"
    assert facts.records() == [
        ({"status": "switching", "project": project, "error": None}, project, source),
        ({"status": "switching", "project": project, "error": None}, project, source),
        ({"status": "ready", "project": project, "error": None}, project, source),
        ({"status": "error", "project": project, "error": "boom"}, project, source),
        ({"status": "ready", "project": project, "error": None}, project, source),
        ({"status": "ready", "project": " x ", "error": None}, event_bus.build_event(
            "x", project_root=" x ", source="s").project_root, source),
    ]
    assert facts.events[0].type == "AdapterStateChanged"


@pytest.mark.parametrize("status, stored, asked, ready", [
    ("ready", "{p}", "{p}", True),
    ("ready", "{p}", "{p}/", True),
    ("ready", "{p}", "~/project", True),
    ("ready", "{p}", "link", True),
    ("ready", "{p}", "   ", False),
    ("ready", "{p}", "home", False),
    ("starting", "{p}", "{p}", False),
    ("switching", "{p}", "{p}", False),
    ("idle", None, "{p}", False),
])
def test_readiness_for_a_project(places, status, stored, asked, ready):
    state._set_adapter_state(status, None if stored is None else stored.format(p=places))
    try:
        assert supervisor._adapter_state_is_ready_for(asked.format(p=places)) is ready
    finally:
        state._set_adapter_state("idle")
    state._set_adapter_state("error", str(places), "x")
    assert supervisor._adapter_state_is_ready_for(str(places)) is False
    state._set_adapter_state("idle")


def _session(folder, connected=True, ext=True):
    return {"session": {"connected": connected, "extConnected": ext, "workspaceFolder": folder}}


def test_an_adapter_ready_event_is_adopted_for_the_expected_project_only(loop, facts, places):
    project = str(places)
    assert loop.run(supervisor.adopt_adapter_ready_event(_session(project))) is False  # idle: no project
    state._set_adapter_state("starting", "~/project")
    for payload in (_session(project, ext=False), _session(project, connected=0), _session(str(places.parent)),
                    {"session": [project]}, {}, _session(None)):
        assert loop.run(supervisor.adopt_adapter_ready_event(payload)) is False
    assert supervisor.get_adapter_state()["status"] == "starting"
    assert loop.run(supervisor.adopt_adapter_ready_event(_session("link"))) is True
    assert loop.run(supervisor.adopt_adapter_ready_event(_session(project + "/"))) is True
    assert supervisor.get_adapter_state() == {"status": "ready", "project": project, "error": None}
    assert [record[0]["status"] for record in facts.records()] == ["ready"]


def test_a_held_gate_publishes_nothing_until_asked(loop, facts):
    loop.call(gate.hold_application)
    loop.run(supervisor.mark_adapter_workspace_switching("/p"))
    loop.run(supervisor.mark_adapter_workspace_error("/p", "late"))
    assert facts.events == []
    assert supervisor.get_adapter_state()["error"] == "late"
    loop.call(gate.release_application)
    loop.run(supervisor.publish_current_adapter_state())
    assert [record[0] for record in facts.records()] == [{"status": "error", "project": "/p", "error": "late"}]


def test_one_warning_per_attempt_without_the_publisher(loop, facts, monkeypatch, caplog):
    monkeypatch.setitem(sys.modules, "app.apps.code_zov.adapter_lifecycle_events", None)
    caplog.set_level(logging.WARNING, logger="workbench_adapter_shell_manager")
    loop.run(supervisor.mark_adapter_workspace_switching("/p"))
    loop.run(supervisor.mark_adapter_workspace_ready("/p"))
    assert supervisor.get_adapter_state()["status"] == "ready"
    assert len(caplog.messages) == 2 and all(message.startswith(PUBLISH_FAILED) for message in caplog.messages)
    assert facts.events == []


def test_failing_the_waiting_requests(loop):
    async def scenario():
        loop_now = asyncio.get_running_loop()
        futures = {i: loop_now.create_future() for i in (1, 2, 3, 4)}
        futures[4].set_result("kept")
        state._rpc_pending.update(futures)
        supervisor._fail_pending_rpcs("adapter shell terminated")
        outcomes = []
        for future in futures.values():
            try:
                outcomes.append(await future)
            except RuntimeError as error:
                outcomes.append(str(error))
        return outcomes, dict(state._rpc_pending)
    assert loop.run(scenario()) == (["adapter shell terminated"] * 3 + ["kept"], {})
