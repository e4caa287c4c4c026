"""Registration through the real socket server's delivery: resolution, binding with generations, the
replay task with its staleness checks over a real log and the real screen projections, the list task."""

import asyncio

import pytest

from app.apps.code_zov import terminal_backend as backend
from app.apps.code_zov.terminal_backend import registration, state
from app.apps.code_zov.terminal_screen_projection import terminal_screen_projections
from app.apps.code_zov.worker_services import run_profile_zez_bridge
from app.tests.terminal_namespace.conftest import SHELLS


async def _settle():
    """Waits for every task the registrations started."""
    while True:
        pending = [task for task in asyncio.all_tasks() if task.get_name().startswith("terminal-")]
        if not pending:
            return
        await asyncio.wait(pending)


def emits(terminal, sid="s1", lists=False):
    """What the socket was sent; the project's terminal list, which follows every registration, when asked."""
    return [(op["event"], op["data"]) for op in terminal.bridge.ops if op["op"] == "emit" and op["room"] == sid
            and (lists or op["event"] != "terminal:shell_list")]


@pytest.fixture
def followed(monkeypatch):
    calls = []

    async def ensure(shell_id):
        calls.append(shell_id)

    monkeypatch.setattr(run_profile_zez_bridge, "ensure_terminal_log_stream", ensure)
    return calls


@pytest.fixture
def logged(terminal, monkeypatch, tmp_path):
    log = tmp_path / "t-1.log"
    log.write_bytes(b"$ echo hi\r\nhi\r\n$ ")
    monkeypatch.setitem(SHELLS, "t-1", {**SHELLS["t-1"], "stdout_log": str(log)})
    yield log
    terminal.run(terminal_screen_projections.discard("t-1"))


@pytest.fixture
def gate(monkeypatch):
    """Holds every checkpoint of a replay until set."""
    opened = asyncio.Event()
    real = registration._terminal_history_data

    async def gated(shell_id, **size):
        await opened.wait()
        return await real(shell_id, **size)

    monkeypatch.setattr(registration, "_terminal_history_data", gated)
    return opened


def register(terminal, data, sid="s1"):
    terminal.deliver("terminal:register", sid=sid, data=data)
    terminal.run(_settle())


@pytest.mark.parametrize("data, requested, client, size", [
    ({"shellId": "t-1", "cols": "120"}, "t-1", "s1", (120, 24)),
    ({"shellId": "t-1", "shell_id": "xyz", "client_id": " c7 ", "cols": "wide", "rows": 30}, "t-1", "c7", (80, 30)),
    ({"shellId": 0, "shell_id": "t-1", "client_id": 0}, "t-1", "s1", (80, 24)),
])
def test_registration_binds_answers_and_replays(terminal, logged, followed, data, requested, client, size):
    register(terminal, data)
    sent = emits(terminal)
    events = [event for event, _ in sent]
    assert events[0] == "terminal:shell_id" and events.count("terminal:history") == 1
    answer = sent[0][1]
    assert list(answer) == ["shell_id", "project_path", "requested_shell_id", "bind_generation", "ts"]
    assert (answer["shell_id"], answer["requested_shell_id"], answer["bind_generation"]) == ("t-1", requested, 1)
    history = dict(sent)["terminal:history"]
    assert list(history) == ["shell_id", "bind_generation", "checkpoint_ansi", "pending_bytes", "output_offset",
                             "ok", "cols", "rows"]
    assert history["ok"] and "hi" in history["checkpoint_ansi"] and history["output_offset"] == logged.stat().st_size
    assert (history["cols"], history["rows"]) == size
    assert followed == ["t-1"]
    assert terminal.rooms("s1") == {"terminal:shell:t-1", f"terminal:client:{client}"}
    assert state._terminal_history_tasks == {}


def test_a_second_registration_takes_generation_two(terminal, logged, followed):
    register(terminal, {"shellId": "t-1"})
    register(terminal, {"shellId": "t-1"})
    answers = [data["bind_generation"] for event, data in emits(terminal) if event == "terminal:shell_id"]
    replays = [data["bind_generation"] for event, data in emits(terminal) if event == "terminal:history"]
    assert answers == [1, 2] and replays == [1, 2]


def test_a_stale_replay_sends_nothing(terminal, logged, followed, gate):
    terminal.deliver("terminal:register", data={"shellId": "t-1"})
    first = state._terminal_history_tasks["s1"]
    assert first.get_name() == "terminal-history-s1-1"
    terminal.deliver("terminal:register", data={"shellId": "t-2"})
    assert first.cancelled() or first.done() or first.cancelling()
    terminal.deliver("disconnect")
    terminal.run(_set(gate))
    terminal.run(_settle())
    assert [event for event, _ in emits(terminal)] == ["terminal:shell_id", "terminal:shell_id"]
    assert state._terminal_history_tasks == {}


async def _set(event):
    event.set()


def test_a_disconnect_during_the_checkpoint_sends_no_history(terminal, logged, followed, gate):
    """Without cancellation: the replay finishes after the disconnect and finds itself stale."""
    terminal.deliver("terminal:register", data={"shellId": "t-1"})
    task = state._terminal_history_tasks["s1"]

    async def disconnect_keeping_task():
        async with state._terminal_sid_lock:
            state._terminal_history_tasks.pop("s1")  # the detach's cancel must not be what saves us
        await backend._detach_terminal_sid(terminal.ns, "s1")
        gate.set()
        await asyncio.wait([task])
    terminal.run(disconnect_keeping_task())
    assert [event for event, _ in emits(terminal)] == ["terminal:shell_id"]


def test_a_refused_log_stream_is_reported_then_the_history_follows(terminal, logged, monkeypatch):
    async def refuse(shell_id):
        raise RuntimeError("ZEZ terminal log transport is disconnected")

    monkeypatch.setattr(run_profile_zez_bridge, "ensure_terminal_log_stream", refuse)
    register(terminal, {"shellId": "t-1"})
    sent = emits(terminal)
    assert [event for event, _ in sent] == ["terminal:shell_id", "terminal:error", "terminal:history"]
    assert sent[1][1] == {"message": "ZEZ terminal log transport is disconnected", "shell_id": "t-1",
                          "source": "zez_terminal_log_stream"}
    assert sent[2][1]["ok"] is True


def test_a_missing_log_gives_a_failed_history(terminal, followed):
    register(terminal, {"shellId": "t-2"})
    history = dict(emits(terminal))["terminal:history"]
    assert history == {"shell_id": "t-2", "bind_generation": 1, "checkpoint_ansi": "", "pending_bytes": b"",
                       "output_offset": 0, "ok": False, "error": "Terminal stdout log not found"}


@pytest.mark.parametrize("data, requested, refusal", [
    ({"shellId": "t-exited"}, "t-exited", "Shell is not running"), ({"shell_id": "adapter"}, "adapter", "Shell not found"),
    ({"shellId": "nobody"}, "nobody", "Shell not found"), ({"shellId": " t-1 "}, " t-1 ", "Shell not found"),
    ({"shellId": " auto"}, " auto", "Shell not found")])
def test_a_shell_that_is_not_a_running_terminal_of_the_project_is_refused(terminal, followed, data, requested,
                                                                           refusal):
    register(terminal, data)
    sent = emits(terminal, lists=True)
    assert [event for event, _ in sent] == ["terminal:error"]
    assert list(sent[0][1]) == ["message", "shell_id", "ts"]
    assert (sent[0][1]["message"], sent[0][1]["shell_id"]) == (refusal, requested)
    assert terminal.rooms("s1") == set() and state._terminal_sid_bind_generations == {}


@pytest.mark.parametrize("data", [
    {"shellId": "t-1", "cols": 1e9, "rows": 1e9}, {"cols": 0}, {"shellId": "t-1", "rows": -3},
    {"cols": 10_001, "rows": 24}])
def test_a_size_no_pty_takes_is_refused_before_anything_is_resolved(terminal, followed, shells, data):
    register(terminal, data)
    sent = emits(terminal)
    assert [event for event, _ in sent] == ["terminal:error"]
    assert (sent[0][1]["message"], sent[0][1]["shell_id"]) == (
        "Terminal columns and rows must be between 1 and 10000", data.get("shellId", "auto"))
    assert shells.asked == [] and terminal.rooms("s1") == set() and state._terminal_sid_bind_generations == {}


def test_registration_with_a_project_sends_its_list(terminal, logged, followed, project_root):
    from app.apps.code_zov import terminal_shell_facts as facts
    from app.apps.code_zov.project_sidecar import ProjectSidecar
    from app.apps.code_zov.stores import get_history_store

    sidecar = ProjectSidecar.load_or_create(project_root)
    sidecar.add_terminal_shell_id("t-1", activate=True)
    sidecar.save()
    get_history_store().set_active_project(project_root)
    register(terminal, {"shellId": "t-1"})
    sent = dict(emits(terminal, lists=True))
    assert sent["terminal:shell_id"]["project_path"] == project_root
    assert sent["terminal:shell_list"]["active_shell_id"] == "t-1"
    assert [shell["id"] for shell in sent["terminal:shell_list"]["shells"]] == ["t-1"]
    assert facts.get_terminal_shell_fact("t-1").pid == 11
    assert state._terminal_list_tasks == set()


@pytest.mark.parametrize("head_start", range(0, 12))
def test_a_registration_and_an_input_naming_another_shell_interleaved(terminal, logged, followed, monkeypatch,
                                                                      head_start):
    """The input event starts after the registration has run `head_start` steps of the loop."""
    from app.apps.code_zov import native_shells
    from app.apps.code_zov.native_shells import ShellManager
    from app.tests.terminal_namespace.conftest import ShellBridge

    class Typing(ShellBridge):
        def shell_write(self, shell_id, data):
            pass

    monkeypatch.setattr(native_shells, "_manager", ShellManager(Typing()))

    async def both():
        register = asyncio.ensure_future(terminal.server.deliver({
            "namespace": "/terminal", "sid": "s1", "event": "terminal:register", "data": {"shellId": "t-1"}}))
        for _ in range(head_start):
            await asyncio.sleep(0)
        await terminal.server.deliver({"namespace": "/terminal", "sid": "s1", "event": "terminal:input",
                                       "data": {"data": "x", "shell_id": "t-2"}})
        await register
        await _settle()

    terminal.run(both())
    shell_rooms = {room for room in terminal.rooms("s1") if room.startswith("terminal:shell:")}
    assert shell_rooms == {f"terminal:shell:{state._terminal_sid_shells['s1']}"}
    assert state._terminal_sid_bind_generations["s1"] == 1 and state._terminal_history_tasks == {}
