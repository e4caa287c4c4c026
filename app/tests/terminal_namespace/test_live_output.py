"""Live output from a real log file through the real screen projection registry to the recorded
socket operations of the real socket server."""

import pytest

from app.apps.code_zov import terminal_backend as backend
from app.apps.code_zov.terminal_backend import state
from app.apps.code_zov.terminal_screen_projection import terminal_screen_projections
from app.libs.terminal_runtime.screen_projection import MAX_COLLECTED_READS, READ_CHUNK_BYTES
from app.tests.terminal_namespace.conftest import RefusingFirst

ROOM = "terminal:shell:t-1"


@pytest.fixture
def log(projected_log):
    return projected_log


def emits(terminal):
    return [(op["room"], op["event"], op["data"]) for op in terminal.bridge.ops if op["op"] == "emit"]


def output(terminal):
    return [data for room, event, data in emits(terminal) if event == "terminal:output" and room == ROOM]


def test_a_chunk_without_a_projection_sends_nothing(terminal):
    terminal.run(backend._forward_terminal_zez_chunk("t-9", "ignored"))
    assert emits(terminal) == [] and "t-9" in state._terminal_output_locks


def test_growth_reaches_the_shells_room_as_bytes_in_log_order(terminal, log):
    written = bytes(range(256)) * (READ_CHUNK_BYTES * (MAX_COLLECTED_READS + 3) // 256) + "é\n".encode()
    with log.open("ab") as out:
        out.write(written)
    terminal.run(backend._forward_terminal_zez_chunk("t-1", "x"))
    sent = output(terminal)
    # More than one bounded pass, all of it sent by one notification.
    assert len(sent) > MAX_COLLECTED_READS
    assert all(list(data) == ["shell_id", "data", "start_offset", "end_offset"] for data in sent)
    assert b"".join(data["data"] for data in sent) == written
    assert sent[0]["start_offset"] == 2 and sent[-1]["end_offset"] == 2 + len(written)
    assert all(a["end_offset"] == b["start_offset"] for a, b in zip(sent, sent[1:]))
    terminal.bridge.ops.clear()
    terminal.run(backend._forward_terminal_zez_chunk("t-1", "x"))
    assert emits(terminal) == []


class RefusingSecondEmit:
    def __init__(self, bridge):
        self.bridge, self.emits = bridge, 0

    def socket_op(self, operation):
        if operation["op"] == "emit":
            self.emits += 1
            if self.emits == 2:
                raise RuntimeError("socket full")
        self.bridge.socket_op(operation)


def test_a_refused_delta_costs_the_later_deltas_nothing_then_fails(terminal, log):
    written = b"y" * (READ_CHUNK_BYTES * 3)
    with log.open("ab") as out:
        out.write(written)
    refusing = RefusingSecondEmit(terminal.bridge)
    terminal.server.attach(refusing)
    with pytest.raises(RuntimeError, match="socket full"):
        terminal.run(backend._forward_terminal_zez_chunk("t-1", "x"))
    sent = output(terminal)
    assert len(sent) == refusing.emits - 1 >= 2
    # Only the refused delta is missing; the ones after it were sent.
    assert sent[0]["start_offset"] == 2 and sent[1]["start_offset"] > sent[0]["end_offset"]
    assert sent[-1]["end_offset"] == 2 + len(written)


def test_a_reset_log_asks_every_bound_socket_to_register_again(terminal, log):
    for sid, shell_id in [("s1", "t-1"), ("s2", "t-2"), ("s3", "t-1"), ("s4", "t-1")]:
        terminal.run(backend._bind_terminal_sid(terminal.ns, sid, shell_id))
    terminal.bridge.ops.clear()
    log.write_bytes(b"")
    terminal.server.attach(RefusingFirst(terminal.bridge, "s1"))
    terminal.run(backend._forward_terminal_zez_chunk("t-1", "x"))
    sent = emits(terminal)
    assert [room for room, _, _ in sent] == ["s3", "s4"]
    assert sent[0][2] == sent[1][2] and list(sent[0][2]) == ["reason", "shell_id", "ts"]
    assert sent[0][2]["reason"] == "terminal output transport reconnected" and sent[0][2]["shell_id"] == "t-1"
    terminal.bridge.ops.clear()
    terminal.run(backend._reset_terminal_zez_projection("t-1"))
    assert [room for room, _, _ in emits(terminal)] == ["s3", "s4"] and "t-1" not in state._terminal_output_locks
    assert terminal.run(terminal_screen_projections.consume_growth("t-1")) is None


def test_removal_drops_projection_and_lock_silently(terminal, log):
    terminal.run(backend._bind_terminal_sid(terminal.ns, "s1", "t-1"))
    terminal.run(backend._forward_terminal_zez_chunk("t-1", "x"))
    terminal.bridge.ops.clear()
    terminal.run(backend._remove_terminal_zez_projection("t-1"))
    assert emits(terminal) == [] and "t-1" not in state._terminal_output_locks
    assert terminal.run(terminal_screen_projections.consume_growth("t-1")) is None
