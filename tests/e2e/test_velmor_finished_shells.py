"""What the server keeps of shells that have finished: no descriptors, and records that survive a crash."""

import http.client
import json
import os
import signal
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import start_server
from test_velmor_hub import Hub, post_json, wait_for

BACKENDS = ["pipe", "proc", "pty"]


def descriptors(pid):
    found = {}
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            found[int(fd)] = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            pass
    return found


def create(hub, backend, script):
    status, reply = post_json(hub, "/api/framework_shells", {"command": ["sh", "-c", script], "backend": backend})
    assert status == 200, reply
    return reply["data"]


def finish_shells(hub, backend, count):
    """`count` shells that end, by eight clients at once: half end by themselves, half are terminated
    while their tree runs. Answers those that ended by themselves."""

    def terminated():
        shell = create(hub, backend, "sleep 60 & sleep 60")
        reply = post_json(hub, f"/api/framework_shells/{shell['id']}/terminate", b"", content_type=None)
        assert reply == (200, {"ok": True, "data": {"terminated": True}})

    with ThreadPoolExecutor(max_workers=8) as pool:
        ending = [pool.submit(create, hub, backend, "echo hi") for _ in range(count // 2)]
        for done in [pool.submit(terminated) for _ in range(count - count // 2)]:
            done.result()
        return [done.result() for done in ending]


@pytest.mark.long
def test_finished_shells_leave_no_descriptors(server, workdir):
    hub = Hub(server, workdir)
    server_pid = server.proc.pid
    # Event loops and timers the server creates on first use stay for its life: count from after them.
    for backend in BACKENDS:
        finish_shells(hub, backend, 8)
    time.sleep(1)
    start = descriptors(server_pid)

    def back_within_a_few(limit):
        deadline = time.monotonic() + limit
        while len(descriptors(server_pid)) > len(start) + 4 and time.monotonic() < deadline:
            time.sleep(0.1)
        now = descriptors(server_pid)
        assert len(now) <= len(start) + 4, {fd: target for fd, target in now.items() if start.get(fd) != target}

    for backend in BACKENDS:
        finish_shells(hub, backend, 2)
    back_within_a_few(30)

    for backend in BACKENDS:
        shells = finish_shells(hub, backend, 200)
        back_within_a_few(60)
        # Output nobody read is in the logs, drained there before they were closed.
        for shell in shells:
            with open(shell["stdout_log"]) as f:
                assert f.read() == "hi\n", backend
    code, _ = server.stop()
    assert code == 0


def test_kill_during_creation_leaves_only_readable_records(server_env, workdir):
    crashed = start_server(server_env, workdir / "project")
    hub = Hub(crashed, workdir)
    stop = threading.Event()

    def keep_creating(backend):
        while not stop.is_set():
            try:
                post_json(hub, "/api/framework_shells", {"command": ["true"], "backend": backend})
            except (OSError, http.client.HTTPException):
                return

    loops = [threading.Thread(target=keep_creating, args=(backend,)) for backend in BACKENDS * 2]
    for loop in loops:
        loop.start()
    try:
        wait_for(lambda: hub.meta_dir.is_dir() and len(os.listdir(hub.meta_dir)) >= 60, limit=60)
        crashed.stop(signal.SIGKILL)
    finally:
        stop.set()
        for loop in loops:
            loop.join()
    # What a crash between the creation of a shell's folder and its first record leaves behind.
    leftover = hub.meta_dir / f"vlm_{int(time.time() * 1000)}_{crashed.proc.pid}_999999_1"
    leftover.mkdir()
    (leftover / "meta.record.json.tmp").write_bytes(b"")

    server = start_server(server_env, workdir / "project")
    try:
        hub = Hub(server, workdir)
        status, reply = hub.json("GET", "/api/framework_shells")
        assert status == 200 and reply["ok"] is True
        base = workdir / "home" / ".cache" / "framework_shells"
        assert [str(p) for p in base.rglob("*.tmp")] == []
        assert not leftover.exists()
        folders = os.listdir(hub.meta_dir)
        assert len(folders) >= 30
        for shell_id in folders:
            record = json.loads((hub.meta_dir / shell_id / "meta.json").read_text())
            assert record["id"] == shell_id
            assert hub.json("GET", "/api/framework_shells/" + shell_id)[0] == 200
    finally:
        code, err = server.stop()
    assert code == 0
    assert "skipping unreadable" not in err
