"""The framework pipe of code-zov-worker: frames in and out, limits, and how the pipe fails."""

import os
import subprocess
import time

import msgpack
import pytest

from worker_support import APP_ROOT, READINESS, TAG, WORKER_BIN, AppError, Worker, worker_env, workdir

FRAME_LIMIT = 33_554_432


@pytest.fixture
def base():
    with workdir() as d:
        yield d


@pytest.fixture
def worker(base):
    w = Worker(worker_env(base))
    w.wait_ready()
    yield w
    if w.proc.poll() is None:
        w.stop()


def finished(worker, timeout=60):
    code = worker.wait(timeout)
    time.sleep(0.1)
    return code


def sized_frame(total):
    """{"op": "exec", ...} whose encoding is exactly `total` bytes."""
    frame = {"op": "exec", "id": "big", "code": "result = len(frame['pad'])", "pad": ""}
    overhead = len(msgpack.packb(frame))
    pad_header = 5  # str32 replaces fixstr 0xa0 (one byte): four more
    frame["pad"] = "x" * (total - overhead - (pad_header - 1))
    data = msgpack.packb(frame)
    assert len(data) == total
    return frame, data


def test_a_frame_split_byte_by_byte_and_two_frames_in_one_write(worker):
    first = {"n": 1, "text": "é" * 40, "list": [1, -2, 3.5, None, True, b"\x00\xff"]}
    for byte in msgpack.packb(first, use_bin_type=True):
        worker.proc.stdin.write(bytes([byte]))
        worker.proc.stdin.flush()
    assert worker.next_frame() == {"received": first}
    worker.proc.stdin.write(msgpack.packb({"n": 2}) + msgpack.packb({"n": 3}))
    worker.proc.stdin.flush()
    assert worker.next_frame() == {"received": {"n": 2}}
    assert worker.next_frame() == {"received": {"n": 3}}


def test_input_ending_after_a_whole_frame_delivers_it_then_stops_cleanly(worker):
    worker.send({"n": 1})
    worker.close_input()
    assert worker.next_frame() == {"received": {"n": 1}}
    assert finished(worker) == 0
    assert not any("pipe stopped" in line for line in worker.stderr_lines)


def test_input_ending_inside_a_frame(worker):
    worker.proc.stdin.write(msgpack.packb({"n": 1, "text": "cut here"})[:-3])
    worker.close_input()
    assert finished(worker) == 1
    assert TAG + "pipe stopped: failed to fill whole buffer" in worker.stderr_lines
    assert worker.exit_lines()[-1] == TAG + "native framework pipe failed"


def test_a_frame_of_exactly_32_mib_passes_and_one_byte_more_is_passed_over(worker):
    frame, data = sized_frame(FRAME_LIMIT)
    assert worker.run(frame["code"], pad=frame["pad"]) == len(frame["pad"])
    _, too_big = sized_frame(FRAME_LIMIT + 1)
    worker.proc.stdin.write(too_big)
    worker.proc.stdin.flush()
    # The fields before the long text are read back, so the call it belongs to can be failed.
    assert worker.next_frame() == {"refused": {"op": "exec", "id": "big", "code": frame["code"]},
                                   "reason": "frame byte limit exceeded"}
    assert worker.run("result = 'still serving'") == "still serving"


def envelope_with_result(result_bytes):
    """An envelope whose scalar fields come first, as the server writes them, then `result`."""
    head = {"jsonrpc": "2.0", "protocolVersion": 1, "kind": "response", "id": "call-1"}
    out = bytes([0x80 | (len(head) + 1)])
    for key, value in head.items():
        out += msgpack.packb(key) + msgpack.packb(value)
    return out + msgpack.packb("result") + result_bytes


@pytest.mark.parametrize("data", [b"\x91" * 1025 + b"\xc0", envelope_with_result(b"\x91" * 1100 + b"\xc0")],
                         ids=["bare", "in-envelope"])
def test_bytes_whose_end_cannot_be_found_stop_the_reader(worker, data):
    worker.proc.stdin.write(data)
    worker.proc.stdin.flush()
    assert finished(worker) == 1
    assert TAG + "pipe stopped: depth limit exceeded" in worker.stderr_lines
    assert worker.exit_lines()[-1] == TAG + "native framework pipe failed"


@pytest.mark.parametrize("result, text", [
    (b"\x81\xa1a\xc1", "reserved MessagePack marker"),
    (b"\x81\xa1a\xd4\x01\x00", "MessagePack extension marker unsupported"),
    (b"\x82\xa1a\x01\xa1a\x02", "duplicate map key"),
    (b"\x81\x01\x02", "map keys must be UTF-8 strings"),
    (b"\xdd\x00\x0f\x42\x40" + b"\xc0" * 1_000_000, "container node budget exceeded"),
    (b"\x91" * 66 + b"\x90", "value depth/node budget exceeded"),
    (b"\xa2\xff\xfe", None),
], ids=["reserved", "extension", "duplicate-key", "number-key", "node-budget", "depth", "utf8"])
def test_a_frame_that_breaks_the_rules_costs_only_itself(worker, result, text):
    worker.send({"n": 1})
    worker.proc.stdin.write(envelope_with_result(result) + msgpack.packb({"n": 2}))
    worker.proc.stdin.flush()
    assert worker.next_frame() == {"received": {"n": 1}}
    refused = worker.next_frame()
    assert refused["refused"] == {"jsonrpc": "2.0", "protocolVersion": 1, "kind": "response", "id": "call-1"}
    if text is not None:
        assert refused["reason"] == text
    assert worker.next_frame() == {"received": {"n": 2}}
    assert worker.proc.poll() is None
    assert not any("pipe stopped" in line for line in worker.stderr_lines)


def test_a_refused_frame_without_an_envelope_head_is_reported_bare(worker):
    worker.proc.stdin.write(b"\xc1" + msgpack.packb({"n": 2}))
    worker.proc.stdin.flush()
    assert worker.next_frame() == {"refused": {}, "reason": "reserved MessagePack marker"}
    assert worker.next_frame() == {"received": {"n": 2}}


def test_control_raising_stops_the_reader_for_good(worker):
    worker.send({"op": "raise", "text": "boom"})
    worker.send({"n": "never delivered"})
    assert finished(worker) == 1
    assert TAG + "pipe stopped: framework control: RuntimeError: boom" in worker.stderr_lines
    frames = []
    while (frame := worker.next_frame()) is not None:
        frames.append(frame)
    assert frames == []


def test_a_frame_before_start_finished_is_refused_by_control(base):
    worker = Worker(worker_env(base, WORKER_APP_START_DELAY="1"))
    worker.send({"n": 1})
    assert finished(worker) == 1
    assert TAG + "pipe stopped: framework control: RuntimeError: native pipe not initialized" in worker.stderr_lines
    assert worker.exit_lines()[-1] == TAG + "framework pipe closed during startup"


def test_pipe_send_refusals(worker):
    # A non-string key is refused before anything is queued; the pipe stays open.
    with pytest.raises(AppError) as refused:
        worker.run("bridge.pipe_send({1: 'x'})")
    assert (refused.value.type, refused.value.text) == ("TypeError", "map keys must be strings")
    with pytest.raises(AppError) as unsupported:
        worker.run("bridge.pipe_send({'s': {1, 2}})")
    assert unsupported.value.text == "unsupported service value (expected structural builtins)"
    assert worker.run("result = 'still open'") == "still open"
    # An oversize frame fails, and the pipe is closed and failed from then on.
    code = """
outcomes = []
for value in ({'pad': b'x' * 33554432}, {'after': 1}):
    try:
        bridge.pipe_send(value)
        outcomes.append('sent')
    except RuntimeError as error:
        outcomes.append(str(error))
print('OUTCOMES', outcomes, flush=True)
"""
    worker.send({"op": "exec", "id": "oversize", "code": code})
    assert finished(worker) == 1
    # The failed pipe stops the worker from its own thread, which may end the process while the
    # code that sent is still between its sends (they give up the interpreter lock): what it printed
    # is checked whenever it got as far.
    printed = [line for line in worker.stderr_lines if line.startswith("OUTCOMES")]
    assert printed in ([], ["OUTCOMES ['error while writing multi-byte MessagePack value', 'framework pipe closed']"])
    assert worker.exit_lines()[-1] == TAG + "native framework pipe failed"


def test_a_server_that_stops_reading(base):
    """The writer blocks on a full pipe, 64 frames wait, the next send is refused and the worker stops."""
    read_end, write_end = os.pipe()
    proc = subprocess.Popen([str(WORKER_BIN), str(APP_ROOT), "0"], env=worker_env(base), stdin=subprocess.PIPE,
                            stdout=write_end, stderr=subprocess.PIPE)
    os.close(write_end)
    for line in proc.stderr:
        if b"native HTTP ready" in line:
            break
    code = """
import time
sent = 0
try:
    while True:
        bridge.pipe_send({'pad': b'x' * 100000})
        sent += 1
        if sent == 1:
            time.sleep(0.5)  # the writer takes the first frame and blocks on the full pipe
except RuntimeError as error:
    print('REFUSED', sent, error)
"""
    proc.stdin.write(msgpack.packb({"op": "exec", "id": 1, "code": code}))
    proc.stdin.flush()
    try:
        err = proc.stderr.read()  # the input stays open: only the output is stuck
        proc.wait(60)
    finally:
        os.close(read_end)
        proc.stdin.close()
    lines = err.decode().splitlines()
    assert "REFUSED 65 native pipe writer overloaded/closed" in lines
    assert proc.returncode == 1
    assert lines[-1] == TAG + "native framework pipe failed"
