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


def read_text(path):
    with open(path) as f:
        return f.read()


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


@pytest.fixture
def keeping_server(server_env, workdir):
    """A server that keeps every finished shell, so that every log can still be read at the end."""
    server = start_server(dict(server_env, FRAMEWORK_SHELLS_KEEP_FINISHED="100000"), workdir / "project")
    yield server
    if server.proc.poll() is None:
        server.stop()


@pytest.mark.long
def test_finished_shells_leave_no_descriptors(keeping_server, workdir):
    server = keeping_server
    hub = Hub(server, workdir)
    server_pid = server.proc.pid
    # Event loops and timers the server creates on first use stay for its life: count from after them.
    for backend in BACKENDS:
        finish_shells(hub, backend, 8)
    time.sleep(1)
    start = descriptors(server_pid)

    def back_within_a_few(limit, shells_of):
        deadline = time.monotonic() + limit
        while len(descriptors(server_pid)) > len(start) + 4 and time.monotonic() < deadline:
            time.sleep(0.1)
        now = descriptors(server_pid)
        if len(now) > len(start) + 4:
            # Which shells' descriptors stayed, and what the server says of those shells.
            kept = {fd: os.path.basename(target) for fd, target in now.items() if start.get(fd) != target}
            ids = {name.split(".")[0] for name in kept.values() if name.startswith("vlm_")}
            records = {shell_id: hub.json("GET", f"/api/framework_shells/{shell_id}")[1] for shell_id in sorted(ids)}
            pytest.fail(f"{shells_of}: {len(now)} descriptors, {len(start)} before; kept {kept}; their shells {records}")

    for backend in BACKENDS:
        finish_shells(hub, backend, 2)
    back_within_a_few(30, "every backend")

    for backend in BACKENDS:
        shells = finish_shells(hub, backend, 200)
        back_within_a_few(60, backend)
        # Output nobody read goes to the logs. The descriptors' count allows a few shells still
        # open, whose output waits in its pipe until the grace for a reader has passed.
        for shell in shells:
            wait_for(lambda: read_text(shell["stdout_log"]) == "hi\n", limit=10)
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

    server = start_server(dict(server_env, ZOV_SERVER_PORT=str(crashed.port)), workdir / "project")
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


def shell_files(hub, shell):
    """The shell's record and logs that are on disk."""
    paths = [shell["record_path"], shell["stdout_log"], shell["stderr_log"]]
    return [path for path in paths if os.path.exists(path)]


def test_finished_shells_are_kept_for_a_bounded_count_and_age_per_kind(server_env, workdir):
    env = dict(server_env, FRAMEWORK_SHELLS_KEEP_FINISHED="3")
    server = start_server(env, workdir / "project")
    try:
        hub = Hub(server, workdir)
        running = create(hub, "proc", "sleep 60")
        status, reply = post_json(hub, "/api/framework_shells", {"command": ["true"], "backend": "proc",
                                                                 "label": "other:kind"})
        assert status == 200, reply
        other = reply["data"]
        finished = []
        for _ in range(8):
            shell = create(hub, "proc", "echo hi")
            wait_for(lambda: hub.json("GET", "/api/framework_shells/" + shell["id"])[1]["data"]["status"] == "exited")
            finished.append(shell)
        # Of the eight finished, the newest three stay; the running shell and the other kind's stay too.
        wait_for(lambda: [bool(shell_files(hub, shell)) for shell in finished] == [False] * 5 + [True] * 3)
        for shell in finished[5:]:
            assert len(shell_files(hub, shell)) == 3
            assert open(shell["stdout_log"]).read() == "hi\n"
        assert len(shell_files(hub, running)) == 3 and len(shell_files(hub, other)) == 3
        status, reply = hub.json("GET", "/api/framework_shells")
        listed = {shell["id"] for shell in reply["data"]}
        assert {shell["id"] for shell in finished[:5]}.isdisjoint(listed)
        assert {running["id"], other["id"]} | {shell["id"] for shell in finished[5:]} <= listed
        assert hub.json("GET", "/api/framework_shells/" + finished[0]["id"])[0] == 404
    finally:
        code, _ = server.stop()
    assert code == 0

    # Past the age, at the next start: every finished shell goes, of every kind.
    time.sleep(2)
    server = start_server(dict(env, FRAMEWORK_SHELLS_KEEP_FINISHED_SECONDS="1", ZOV_SERVER_PORT=str(server.port)),
                          workdir / "project")
    try:
        hub = Hub(server, workdir)
        assert [shell_files(hub, shell) for shell in [running, other, *finished[5:]]] == [[]] * 5
        assert os.listdir(hub.meta_dir) == []
    finally:
        code, _ = server.stop()
    assert code == 0
