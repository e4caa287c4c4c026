"""zov-server sets up its velmor runtime at start and shuts its shell tree down at stop."""

import hashlib
import os
import re
import signal
import stat

from conftest import start_server


def runtime_dirs(home, project):
    fingerprint = hashlib.sha256(str(project).encode()).hexdigest()[:16]
    return home / ".cache" / "framework_shells" / "runtimes" / fingerprint


def test_start_creates_the_runtime_layout_and_a_private_secret(server, workdir):
    fingerprint_dir = runtime_dirs(workdir / "home", (workdir / "project").resolve())
    secret = fingerprint_dir / "secret"
    assert stat.S_IMODE(secret.stat().st_mode) == 0o600
    text = secret.read_text()
    assert re.fullmatch(r"temporary_secret_[0-9a-f]{16}", text)
    runtime_id = hashlib.sha256(text.encode()).hexdigest()[:16]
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
    second = start_server(server_env, workdir / "project")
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
