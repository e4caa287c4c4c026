"""Live output from a real log file through the real screen projection registry to the recorded
socket operations of the real socket server."""

import asyncio
import threading

import pytest

from app.apps.code_zov import terminal_backend as backend
from app.apps.code_zov.terminal_backend import state
from app.apps.code_zov.worker_services import run_profile_zez_bridge
from app.apps.code_zov.terminal_screen_projection import terminal_screen_projections
from app.libs.terminal_runtime.screen_projection import MAX_COLLECTED_READS, READ_CHUNK_BYTES
from app.tests.libs.pipe_support import WAIT
from app.tests.terminal_namespace.conftest import Stalled

ROOM = "terminal:shell:t-1"


@pytest.fixture
def log(projected_log):
    return projected_log


def emits(terminal):
    return [(op["room"], op["event"], op["data"]) for op in terminal.bridge.ops if op["op"] == "emit"]


def output(terminal):
    return [data for room, event, data in emits(terminal) if event == "terminal:output" and room == ROOM]


def forward(terminal, shell_id="t-1", times=1):
    """Chunk notifications for the shell, then the delivery they woke until it ends: the deliveries and
    the woken shells right after the notifications."""
    async def notify():
        for _ in range(times):
            await backend._forward_terminal_zez_chunk(shell_id, "x")
        running, woken = dict(state._terminal_output_tasks), set(state._terminal_output_woken)
        if running:
            await asyncio.wait(running.values())
        return running, woken
    return terminal.run(notify())


def test_a_chunk_without_a_projection_sends_nothing(terminal):
    forward(terminal, "t-9")
    assert emits(terminal) == [] and state._terminal_output_tasks == {}


def test_growth_reaches_the_shells_room_as_bytes_in_log_order(terminal, log):
    written = bytes(range(256)) * (READ_CHUNK_BYTES * (MAX_COLLECTED_READS + 3) // 256) + "é\n".encode()
    with log.open("ab") as out:
        out.write(written)
    forward(terminal)
    sent = output(terminal)
    # More than one bounded pass, all of it sent by one notification.
    assert len(sent) > MAX_COLLECTED_READS
    assert all(list(data) == ["shell_id", "data", "start_offset", "end_offset"] for data in sent)
    assert b"".join(data["data"] for data in sent) == written
    assert sent[0]["start_offset"] == 2 and sent[-1]["end_offset"] == 2 + len(written)
    assert all(a["end_offset"] == b["start_offset"] for a, b in zip(sent, sent[1:]))
    terminal.bridge.ops.clear()
    forward(terminal)
    assert emits(terminal) == []


def test_chunks_that_come_while_the_delivery_runs_make_it_read_once_more(terminal, log):
    with log.open("ab") as out:
        out.write(b"first\n" * 1000)
    running, woken = forward(terminal, times=5)
    # One delivery, woken again, for the five notifications.
    assert list(running) == ["t-1"] and woken == {"t-1"}
    sent = output(terminal)
    assert b"".join(data["data"] for data in sent) == b"first\n" * 1000
    assert all(a["end_offset"] == b["start_offset"] for a, b in zip(sent, sent[1:]))
    assert state._terminal_output_tasks == {} and state._terminal_output_woken == set()


def test_a_shell_whose_growth_read_waits_holds_up_no_other_shells_output(terminal, log, tmp_path):
    """Deliveries of several shells run side by side: a read that waits (a slow disk, a thread the
    interpreter does not get to) costs only its own shell."""
    other = tmp_path / "t-2.log"
    other.write_bytes(b"$ ")
    terminal.run(terminal_screen_projections.checkpoint("t-2", other))
    opened, release = threading.Event(), threading.Event()
    projection = _projection("t-1")
    read_log = projection.log_opener

    def waiting_read(path):
        opened.set()
        assert release.wait(WAIT)
        return read_log(path)

    projection.log_opener = waiting_read
    with log.open("ab") as out:
        out.write(b"one\n")
    with other.open("ab") as out:
        out.write(b"two\n")

    async def scenario():
        await backend._forward_terminal_zez_chunk("t-1", "x")
        assert await asyncio.to_thread(opened.wait, WAIT)
        await backend._forward_terminal_zez_chunk("t-2", "x")
        try:
            await asyncio.wait_for(asyncio.shield(state._terminal_output_tasks["t-2"]), 5)
            return [data["data"] for room, event, data in emits(terminal) if event == "terminal:output"]
        finally:
            release.set()
            await _until(lambda: not state._terminal_output_tasks)

    try:
        assert terminal.run(scenario()) == [b"two\n"]
        assert output(terminal) == [{"shell_id": "t-1", "data": b"one\n", "start_offset": 2, "end_offset": 6}]
    finally:
        terminal.run(terminal_screen_projections.discard("t-2"))


class Connection:
    """The bridge's hub connection, as far as a failed delivery renews it."""

    def __init__(self):
        self.renewed = 0

    def reconnect(self):
        self.renewed += 1


class RefusingSecondEmit:
    def __init__(self, bridge):
        self.bridge, self.emits = bridge, 0

    def socket_op(self, operation):
        if operation["op"] == "emit":
            self.emits += 1
            if self.emits == 2:
                raise RuntimeError("socket full")
        self.bridge.socket_op(operation)


def test_a_failed_emit_costs_the_later_deltas_nothing_then_renews_the_connection(terminal, log, monkeypatch):
    connection = Connection()
    monkeypatch.setattr(run_profile_zez_bridge, "_client", connection)
    written = b"y" * (READ_CHUNK_BYTES * 3)
    with log.open("ab") as out:
        out.write(written)
    refusing = RefusingSecondEmit(terminal.bridge)
    terminal.server.attach(refusing)
    forward(terminal)
    # Its renewed log stream asks the terminals to register again.
    assert connection.renewed == 1
    sent = output(terminal)
    assert len(sent) == refusing.emits - 1 >= 2
    # Only the refused delta is missing; the ones after it were sent.
    assert sent[0]["start_offset"] == 2 and sent[1]["start_offset"] > sent[0]["end_offset"]
    assert sent[-1]["end_offset"] == 2 + len(written)


def test_a_socket_too_full_for_a_delta_falls_behind_alone_and_is_told_to_register_again(terminal, log,
                                                                                       monkeypatch):
    """The others get every delta on the same connection; the full one leaves the shell's room, and once
    it takes a notice again it is told to register again, which joins it to the room once more."""
    connection = Connection()
    monkeypatch.setattr(run_profile_zez_bridge, "_client", connection)
    monkeypatch.setattr(backend.behind, "NOTICE_RETRY_SECONDS", 0.05)
    for sid in ("s1", "s2"):
        terminal.run(backend._bind_terminal_sid(terminal.ns, sid, "t-1"))
    written = b"z" * (READ_CHUNK_BYTES * 3)
    with log.open("ab") as out:
        out.write(written)
    terminal.server.attach(Stalled(terminal.bridge, "s1"))
    forward(terminal)
    sent = output(terminal)
    assert b"".join(data["data"] for data in sent) == written and connection.renewed == 0
    assert all(a["end_offset"] == b["start_offset"] for a, b in zip(sent, sent[1:]))
    assert ROOM not in terminal.rooms("s1") and ROOM in terminal.rooms("s2")
    # More output goes to the room alone; the notice is offered again while the socket takes none.
    with log.open("ab") as out:
        out.write(b"more\n")
    forward(terminal)
    terminal.run(asyncio.sleep(0.2))
    assert output(terminal)[-1]["data"] == b"more\n" and "s1" in state._terminal_behind_notices
    assert [room for room, event, _ in emits(terminal) if event == "terminal:rebind_required"] == []
    # It reads again.
    terminal.server.attach(terminal.bridge)
    terminal.run(_until(lambda: "s1" not in state._terminal_behind_notices))
    notices = [(room, data) for room, event, data in emits(terminal) if event == "terminal:rebind_required"]
    assert [(room, data["reason"], data["shell_id"]) for room, data in notices] == [
        ("s1", "terminal output fell behind", "t-1")]
    terminal.run(backend._bind_terminal_sid(terminal.ns, "s1", "t-1"))
    assert ROOM in terminal.rooms("s1")


def test_a_socket_that_falls_behind_and_then_registers_or_leaves_is_owed_no_notice(terminal, log):
    for sid in ("s1", "s2"):
        terminal.run(backend._bind_terminal_sid(terminal.ns, sid, "t-1"))
    terminal.server.attach(Stalled(terminal.bridge, "s1"))
    with log.open("ab") as out:
        out.write(b"one\n")
    forward(terminal)
    notice = state._terminal_behind_notices["s1"]
    terminal.run(backend._bind_terminal_sid(terminal.ns, "s1", "t-2"))
    assert terminal.run(_settled(notice)) and state._terminal_behind_notices == {}
    terminal.server.attach(Stalled(terminal.bridge, "s2"))
    with log.open("ab") as out:
        out.write(b"two\n")
    forward(terminal)
    notice = state._terminal_behind_notices["s2"]
    terminal.deliver("disconnect", sid="s2")
    assert terminal.run(_settled(notice)) and state._terminal_behind_notices == {}
    assert [event for _, event, _ in emits(terminal) if event == "terminal:rebind_required"] == []


async def _settled(task):
    await asyncio.wait([task])
    return task.cancelled()


def test_a_reset_log_asks_every_bound_socket_to_register_again(terminal, log):
    for sid, shell_id in [("s1", "t-1"), ("s2", "t-2"), ("s3", "t-1"), ("s4", "t-1")]:
        terminal.run(backend._bind_terminal_sid(terminal.ns, sid, shell_id))
    terminal.bridge.ops.clear()
    log.write_bytes(b"")
    terminal.server.attach(Stalled(terminal.bridge, "s1"))
    forward(terminal)
    sent = emits(terminal)
    assert [room for room, _, _ in sent] == ["s3", "s4"]
    assert sent[0][2] == sent[1][2] and list(sent[0][2]) == ["reason", "shell_id", "ts"]
    assert sent[0][2]["reason"] == "terminal output transport reconnected" and sent[0][2]["shell_id"] == "t-1"
    terminal.bridge.ops.clear()
    terminal.run(backend._reset_terminal_zez_projection("t-1"))
    assert [room for room, _, _ in emits(terminal)] == ["s3", "s4"] and "t-1" not in state._terminal_output_tasks
    assert terminal.run(terminal_screen_projections.consume_growth("t-1")) is None


def test_removal_drops_projection_and_delivery_silently(terminal, log):
    terminal.run(backend._bind_terminal_sid(terminal.ns, "s1", "t-1"))
    forward(terminal)
    terminal.bridge.ops.clear()
    terminal.run(backend._remove_terminal_zez_projection("t-1"))
    assert emits(terminal) == [] and "t-1" not in state._terminal_output_tasks
    assert terminal.run(terminal_screen_projections.consume_growth("t-1")) is None


def test_a_reset_that_comes_before_the_woken_delivery_reads_ends_it(terminal, log):
    terminal.run(backend._bind_terminal_sid(terminal.ns, "s1", "t-1"))
    with log.open("ab") as out:
        out.write(b"never sent\n")
    terminal.bridge.ops.clear()

    async def chunk_then_reset():
        await backend._forward_terminal_zez_chunk("t-1", "x")
        delivery = state._terminal_output_tasks["t-1"]
        await backend._reset_terminal_zez_projection("t-1")
        return delivery

    assert terminal.run(chunk_then_reset()).done()
    assert [event for _, event, _ in emits(terminal)] == ["terminal:rebind_required"]
    assert state._terminal_output_tasks == {}


def _projection(shell_id="t-1"):
    return terminal_screen_projections._states[shell_id]


async def _until(condition, timeout=10.0):
    async with asyncio.timeout(timeout):
        while not condition():
            await asyncio.sleep(0.005)


def test_the_screen_takes_growth_in_once_the_shell_is_quiet(terminal, log, monkeypatch):
    monkeypatch.setattr(backend.live_output, "CATCH_UP_AFTER_SECONDS", 0.5)
    with log.open("ab") as out:
        out.write(b"burst\r\n" * 100)

    async def scenario():
        await backend._forward_terminal_zez_chunk("t-1", "x")
        await state._terminal_output_tasks["t-1"]
        # The burst went out at once; the screen takes it in once the timer has run out.
        assert output(terminal) and _projection().output_offset == 2 and "t-1" in state._terminal_output_catch_ups
        await _until(lambda: _projection().output_offset == 2 + 700)
        await _until(lambda: not state._terminal_output_tasks)

    terminal.run(scenario())
    assert b"".join(data["data"] for data in output(terminal)) == b"burst\r\n" * 100
    assert state._terminal_output_catch_ups == {}


def test_a_chunk_or_a_removal_cancels_the_catch_up(terminal, log, monkeypatch):
    monkeypatch.setattr(backend.live_output, "CATCH_UP_AFTER_SECONDS", 3600)

    async def chunk(text):
        with log.open("ab") as out:
            out.write(text)
        await backend._forward_terminal_zez_chunk("t-1", "x")
        await state._terminal_output_tasks["t-1"]
        return state._terminal_output_catch_ups["t-1"]

    async def scenario():
        first = await chunk(b"first\r\n")
        second = await chunk(b"second\r\n")
        assert first.cancelled() and not second.cancelled()
        await backend._remove_terminal_zez_projection("t-1")
        return second

    assert terminal.run(scenario()).cancelled()
    assert state._terminal_output_tasks == {} and state._terminal_output_catch_ups == {}
    assert b"".join(data["data"] for data in output(terminal)) == b"first\r\nsecond\r\n"


def test_after_a_snapshot_only_the_projections_of_shells_gone_from_list_and_manager_go(terminal, log, tmp_path):
    """t-1 is listed; t-2 is not listed yet, made after the hub took the snapshot, and the shell manager
    has it; t-9 is neither: its projection and its delivery go, as at its removal."""
    for shell_id in ("t-2", "t-9"):
        (tmp_path / f"{shell_id}.log").write_bytes(b"$ ")
        terminal.run(terminal_screen_projections.checkpoint(shell_id, tmp_path / f"{shell_id}.log"))
    with (tmp_path / "t-9.log").open("ab") as out:
        out.write(b"x" * READ_CHUNK_BYTES)

    async def snapshot():
        await backend._forward_terminal_zez_chunk("t-9", "x")
        await backend._drop_removed_terminal_projections({"t-1", "adapter"})
        return "t-9" in state._terminal_output_tasks

    try:
        assert terminal.run(snapshot()) is False
        assert sorted(terminal_screen_projections.shell_ids()) == ["t-1", "t-2"]
    finally:
        terminal.run(terminal_screen_projections.discard("t-2"))
