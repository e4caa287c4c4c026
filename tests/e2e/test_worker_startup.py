"""code-zov-worker start-up and stop, driven on its real pipes."""

import os
import signal
import socket
import subprocess
import time

import msgpack
import pytest

from worker_support import APP_ROOT, READINESS, TAG, WORKER_BIN, Worker, worker_env, workdir

USAGE = TAG + "usage: code-zov-worker <repo-or-package-root> <port>"


@pytest.fixture
def base():
    with workdir() as d:
        yield d


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def finished(worker, timeout=60):
    code = worker.wait(timeout)
    time.sleep(0.1)  # the stderr reader takes the last lines
    return code


@pytest.mark.parametrize("args, line", [
    ([], USAGE),
    ([str(APP_ROOT)], USAGE),
    ([str(APP_ROOT), "0", "extra"], USAGE),
    (["/nonexistent/zov-root", "0"], TAG + "No such file or directory (os error 2)"),
    (["/nonexistent/zov-root", "not-a-port"], TAG + "No such file or directory (os error 2)"),
    ([str(APP_ROOT), ""], TAG + "cannot parse integer from empty string"),
    ([str(APP_ROOT), "+"], TAG + "invalid digit found in string"),
    ([str(APP_ROOT), "-"], TAG + "invalid digit found in string"),
    ([str(APP_ROOT), "-1"], TAG + "invalid digit found in string"),
    ([str(APP_ROOT), "80a"], TAG + "invalid digit found in string"),
    ([str(APP_ROOT), "65536"], TAG + "number too large to fit in target type"),
    ([str(APP_ROOT), "99999a"], TAG + "number too large to fit in target type"),
])
def test_command_line_refusals(base, args, line):
    worker = Worker(worker_env(base), args=args)
    assert finished(worker) == 1
    assert worker.stderr_lines == [line]
    assert bytes(worker.raw) == b""


@pytest.mark.parametrize("token", [None, ""])
def test_without_its_token_the_worker_does_not_start(base, token):
    env = {k: v for k, v in worker_env(base).items() if k != "ZV_APP_WORKER_TOKEN"}
    if token is not None:
        env["ZV_APP_WORKER_TOKEN"] = token
    worker = Worker(env)
    assert finished(worker) == 1
    assert worker.stderr_lines == [
        TAG + "ZV_APP_WORKER_TOKEN is required: the worker answers only requests that carry its token"]
    assert bytes(worker.raw) == b""


@pytest.mark.parametrize("form", ["+{}", "0{}", "000{}"])
def test_port_forms(base, form):
    port = free_port()
    worker = Worker(worker_env(base), port=form.format(port))
    assert worker.wait_ready() == port
    with socket.create_connection(("127.0.0.1", port), timeout=5):
        pass
    assert worker.stop() == 0


def test_port_zero_passes_and_is_named_in_the_ready_line(base):
    worker = Worker(worker_env(base), port="0")
    assert worker.wait_ready() == 0
    assert worker.stop() == 0


def test_a_symlinked_or_relative_root_reaches_the_app_canonical(base):
    link = os.path.join(base, "link")
    os.symlink(APP_ROOT, link)
    canonical = os.path.realpath(APP_ROOT)
    for root, cwd in [(link, None), (os.path.relpath(APP_ROOT, base), base)]:
        worker = Worker(worker_env(base), root=root, cwd=cwd)
        worker.wait_ready()
        assert worker.run("import sys; result = sys.path[0]") == canonical
        assert worker.stop() == 0


def test_readiness_is_the_exact_envelope_before_the_ready_line(base):
    worker = Worker(worker_env(base))
    line = worker.wait_line("native HTTP ready")
    # Queued before the line was written: by the time the line is there, so is the frame.
    assert worker.next_frame() == READINESS
    assert bytes(worker.raw).startswith(msgpack.packb(READINESS))
    assert line == TAG + "native HTTP ready 127.0.0.1:0"
    assert worker.stderr_lines.index("[worker-app] started") < worker.stderr_lines.index(line)
    assert worker.stop() == 0


@pytest.mark.parametrize("mode, line", [
    ("raise", TAG + "RuntimeError: start refused by the test app"),
    ("no_icon", TAG + "missing icon directory"),
    ("icon_int", TAG + "missing icon directory"),
    ("not_dict", TAG + "missing icon directory"),
])
def test_start_failures_end_with_status_1_without_readiness_or_stop(base, mode, line):
    worker = Worker(worker_env(base, WORKER_APP_START=mode))
    assert finished(worker) == 1
    assert worker.exit_lines()[-1] == line
    assert bytes(worker.raw) == b""
    assert not any("stop called" in l for l in worker.stderr_lines)


def test_a_port_in_use_fails_after_start_without_stop(base):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        worker = Worker(worker_env(base), port=taken.getsockname()[1])
        assert finished(worker) == 1
    assert worker.exit_lines()[-1] == TAG + "Address already in use (os error 98)"
    assert "[worker-app] started" in worker.stderr_lines
    assert bytes(worker.raw) == b""
    assert not any("stop called" in l for l in worker.stderr_lines)


def test_closing_the_input_stops_the_app_and_exits_0(base):
    worker = Worker(worker_env(base))
    worker.wait_ready()
    worker.close_input()
    assert finished(worker) == 0
    assert "[worker-app] stop called: native worker stopping" in worker.stderr_lines
    assert "[worker-app] stopped" in worker.stderr_lines
    assert worker.exit_lines() == [TAG + "native HTTP ready 127.0.0.1:0"]


def test_sigterm_twice_stops_once_and_exits_0(base):
    worker = Worker(worker_env(base, WORKER_APP_STOP="hang"))
    worker.wait_ready()
    worker.proc.send_signal(signal.SIGTERM)
    worker.wait_line("stop called: native worker stopping")
    worker.proc.send_signal(signal.SIGTERM)  # during the stop: no effect
    # A stop that never returns is left behind after its 6 s; the exit waits 2 s more for it.
    assert finished(worker) == 0
    assert worker.exit_lines() == [TAG + "native HTTP ready 127.0.0.1:0"]


def test_sigint_stops_in_order(base):
    worker = Worker(worker_env(base))
    worker.wait_ready()
    worker.proc.send_signal(signal.SIGINT)
    assert finished(worker) == 0
    assert "[worker-app] stopped" in worker.stderr_lines


def test_frames_queued_before_the_stop_arrive(base):
    worker = Worker(worker_env(base))
    worker.wait_ready()
    worker.send({"op": "send", "count": 60, "size": 200000, "id": "burst"})
    worker.close_input()
    assert finished(worker) == 0
    frames = []
    while (frame := worker.next_frame()) is not None:
        frames.append(frame)
    assert [f["seq"] for f in frames[:-1]] == list(range(60))


def test_a_gone_output_reader_fails_the_pipe(base):
    read_end, write_end = os.pipe()
    proc = subprocess.Popen([str(WORKER_BIN), str(APP_ROOT), "0"],
                            env=worker_env(base), stdin=subprocess.PIPE, stdout=write_end,
                            stderr=subprocess.PIPE)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as out:
        unpacker = msgpack.Unpacker(raw=False)
        while True:
            unpacker.feed(os.read(out.fileno(), 4096))
            frames = list(unpacker)
            if frames:
                assert frames[0] == READINESS
                break
    # The server end of the output is gone: the next frame the app sends cannot be written.
    proc.stdin.write(msgpack.packb({"op": "echo"}))
    proc.stdin.flush()
    _, err = proc.communicate(timeout=60)
    assert proc.returncode == 1
    lines = err.decode().splitlines()
    assert lines[-1] == TAG + "native framework pipe failed"
    assert "[worker-app] stop called: native worker stopping" in lines


def test_an_app_send_during_its_stop_fails_the_pipe(base):
    worker = Worker(worker_env(base, WORKER_APP_STOP="send"))
    worker.wait_ready()
    worker.close_input()
    assert finished(worker) == 1
    assert worker.exit_lines()[-1] == TAG + "native framework pipe failed"


def test_requests_are_served_on_kept_alive_connections_and_open_connections_end_with_the_stop(base):
    import http.client

    port = free_port()
    worker = Worker(worker_env(base), port=port)
    assert worker.wait_ready() == port
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    for path in ("/status", "/"):  # kept alive
        conn.request("GET", path)
        response = conn.getresponse()
        assert response.status == 200
        assert response.getheader("Content-Type") == "application/json"
        assert response.read() == b'{"ok":true,"data":{"message":"Vezu Dezidu VA6 app API ready"}}'
    idle = socket.create_connection(("127.0.0.1", port), timeout=10)
    assert worker.stop() == 0
    # Ended by the stop: closed once accepted, reset by the kernel when the stop came before the accept.
    try:
        assert idle.recv(1) == b""
    except ConnectionResetError:
        pass
    idle.close()
    conn.close()
