"""A running adapter taken over instead of started again: a supervisor that lost track of it adopts
it for its folder or switches it to another one; one that refuses the switch is replaced."""

import os
import signal

import pytest

from adapter_support import HTTP, SOCKET, START_BY_HAND, adapter  # noqa: F401 (the fixture is used by name)
from apps_support import Api, wait_for
from code_app_support import debug_code_server  # noqa: F401
from code_app_support import RuntimeDebug, requires_worker, start_code_app, workers_of

pytestmark = requires_worker

FORGET = "state._active_shell_id = None\nresult = None"


@pytest.fixture
def running(adapter):
    adapter.use_scripted()
    adapter.project_path = adapter.project()
    adapter.shell = adapter.ensure(adapter.project_path)
    adapter.log_path.unlink()
    adapter.eval(FORGET)
    return adapter


def test_the_running_adapter_is_adopted_for_its_folder(running):
    again = running.ensure(running.project_path)
    assert again["id"] == running.shell["id"]
    assert again["state"] == {"status": "ready", "project": running.project_path, "error": None}
    assert [request["method"] for request in running.requests()] == ["adapter.status"]
    assert running.processes() == [running.shell["pid"]]


def test_the_running_adapter_is_switched_to_another_folder(running):
    other = running.project("other")
    again = running.ensure(other)
    assert again["id"] == running.shell["id"]
    assert again["state"] == {"status": "ready", "project": other, "error": None}
    assert [[request["method"], request["params"]] for request in running.requests()] == [
        ["adapter.status", None], ["adapter.reconnect", {"workspaceFolder": other}]]
    assert running.processes() == [running.shell["pid"]]


def test_an_acknowledgement_that_is_not_true_replaces_the_adapter(running):
    running.script({"adapter.reconnect": [{"result": {"readyForDocumentOpen": 1}}]})
    other = running.project("other")
    outcome = running.eval("""
with watching() as lines:
    record = await supervisor.ensure_workbench_adapter_shell(project, http, socket)
result = [record.id, record.pid, supervisor.get_adapter_state(), [line for line in lines if "[adapter]" in line]]
""", project=other, http=HTTP, socket=SOCKET)
    shell_id, pid, state, lines = outcome
    assert shell_id != running.shell["id"] and state == {"status": "ready", "project": other, "error": None}
    assert lines[:2] == [
        "[adapter] live session adoption failed: adapter.reconnect did not acknowledge readyForDocumentOpen",
        "[adapter] existing shell session was not adoptable, re-spawning"]
    assert running.wait_processes(1) == [pid]


def test_a_worker_killed_leaves_no_adapter_behind_and_the_next_starts_one(adapter, debug_code_server):
    project = adapter.project()
    first = adapter.ensure(project)
    [worker] = workers_of(debug_code_server.proc.pid)
    os.kill(worker, signal.SIGKILL)
    adapter.wait_processes(0)  # its standard input gone, the adapter ends too
    api = Api(debug_code_server)
    # Started again once the server has seen the worker end: until then it answers with the one running.
    wait_for(lambda: "code_zov" not in api.running(), timeout=30, interval=0.1)
    start_code_app(api)
    adapter.debug = RuntimeDebug(debug_code_server, debug_code_server.runtime_dir)
    again = adapter.ensure(project)
    assert again["state"] == {"status": "ready", "project": project, "error": None}
    assert again["pid"] != first["pid"] and adapter.wait_processes(1) == [again["pid"]]


@pytest.mark.parametrize("socket, reason", [
    (SOCKET, "[adapter] existing shell alive but live pipe unavailable, re-spawning"),
    ("/run/another.sock", None),
])
def test_a_labelled_adapter_that_cannot_serve_is_ended_and_replaced(adapter, socket, reason):
    # Started by hand, its output already read by someone else: no live pipe for the supervisor.
    project = adapter.project()
    outcome = adapter.eval("m = await native_shells.get_manager()\n" + START_BY_HAND + """
taken = await m.subscribe_output_bytes(record.id)
try:
    with watching() as lines:
        ensured = await supervisor.ensure_workbench_adapter_shell(project, http, wanted)
finally:
    await taken.close()
result = [record.id, ensured.id, ensured.pid, (await supervisor.get_shell_record(record.id)).status,
          [line for line in lines if "re-spawning" in line]]
""", project=project, socket=socket, http=HTTP, wanted=SOCKET)
    by_hand, ensured, pid, status, lines = outcome
    assert ensured != by_hand and status != "running"
    assert lines == ([reason] if reason else [])
    assert adapter.wait_processes(1) == [pid]
