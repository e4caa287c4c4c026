"""zov-server sets up its velmor runtime at start and shuts its shell tree down at stop."""

import hashlib
import json
import os
import re
import signal
import stat

from conftest import start_server
from test_velmor_hub import Hub, post_json, runtime_id_of, wait_for


def runtime_dirs(home, project):
    fingerprint = hashlib.sha256(str(project).encode()).hexdigest()[:16]
    return home / ".cache" / "framework_shells" / "runtimes" / fingerprint


def test_start_creates_the_runtime_layout_and_a_private_secret(server, workdir):
    fingerprint_dir = runtime_dirs(workdir / "home", (workdir / "project").resolve())
    secret = fingerprint_dir / "secret"
    assert stat.S_IMODE(secret.stat().st_mode) == 0o600
    text = secret.read_text()
    assert re.fullmatch(r"temporary_secret_[0-9a-f]{16}", text)
    runtime_id = runtime_id_of(text, server.port)
    for name in ("meta", "logs", "sockets"):
        assert (fingerprint_dir / runtime_id / name).is_dir()
    # The secret never reaches the log.
    code, err = server.stop(signal.SIGTERM)
    assert code == 0
    assert text not in "\n".join(server.lines) + err
    assert any("Velmor native ZEZ shutdown tree completed" in line and "target=all" in line.replace('"', "")
               for line in server.lines), server.lines


def test_a_second_start_reuses_the_stored_secret(server_env, workdir):
    first = start_server(server_env, workdir / "project")
    first.stop()
    fingerprint_dir = runtime_dirs(workdir / "home", (workdir / "project").resolve())
    before = (fingerprint_dir / "secret").stat().st_mtime_ns
    second = start_server(dict(server_env, ZOV_SERVER_PORT=str(first.port)), workdir / "project")
    second.stop()
    assert (fingerprint_dir / "secret").stat().st_mtime_ns == before
    assert len([p for p in fingerprint_dir.iterdir() if p.is_dir()]) == 1


def test_unwritable_base_dir_stops_the_start(server_env, workdir):
    blocker = workdir / "blocker"
    blocker.write_text("a file, not a folder")
    env = dict(server_env, FRAMEWORK_SHELLS_BASE_DIR=str(blocker / "base"))
    try:
        start_server(env, workdir / "project", timeout=10)
    except AssertionError as e:
        assert "failed to initialize Velmor native manager" in str(e)
        assert "failed to create ZEZ secret dir" in str(e)
    else:
        raise AssertionError("the server started without its runtime folders")
    assert not os.path.exists(blocker / "base")


def proc_state(pid):
    """The kernel's state letter of a process, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(") ", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return None


def alive(pid):
    return proc_state(pid) not in (None, "Z", "X")


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    if int(f.read().rsplit(") ", 1)[1].split()[1]) == pid:
                        found.append(int(entry))
            except (FileNotFoundError, ProcessLookupError, IndexError):
                pass
    return found


def test_stop_ends_the_shells_the_server_started(server, server_env, workdir):
    hub = Hub(server, workdir)
    status, reply = post_json(hub, "/api/framework_shells",
                              {"command": ["sh", "-c", "sleep 300 & wait"], "backend": "proc", "label": "tree"})
    assert status == 200, reply
    tree = reply["data"]
    status, reply = post_json(hub, "/api/framework_shells", {"command": ["sleep", "300"], "backend": "pipe"})
    assert status == 200, reply
    single = reply["data"]
    wait_for(lambda: children_of(tree["pid"]))
    grandchild = children_of(tree["pid"])[0]

    code, _ = server.stop(signal.SIGTERM)
    assert code == 0
    for pid in (tree["pid"], grandchild, single["pid"]):
        assert not alive(pid), pid
    assert any("Velmor native ZEZ shutdown tree completed" in line and "total=3" in line.replace('"', "")
               for line in server.lines), server.lines

    # The records say so on disk, and the next run reads them back as exited.
    for shell in (tree, single):
        record = json.loads((hub.meta_dir / shell["id"] / "meta.json").read_text())
        assert record["status"] == "exited" and record["exit_code"] == -15, record
    again = start_server(dict(server_env, ZOV_SERVER_PORT=str(server.port)), workdir / "project")
    try:
        hub = Hub(again, workdir)
        for shell in (tree, single):
            status, reply = hub.json("GET", "/api/framework_shells/" + shell["id"])
            assert status == 200
            assert (reply["data"]["status"], reply["data"]["exit_code"]) == ("exited", -15)
    finally:
        again.stop()
