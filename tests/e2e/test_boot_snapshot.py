"""The boot snapshot and the language back end through the real server and worker: browser clients on
"/ui_ipc" ask at once and share one build, each with its own file; the managed code-server stand-in of
the tests is primed for the project on the worker's Unix socket, and the app's quit ends it."""

import json
import os
import subprocess
import threading
import time
from pathlib import Path

import pytest

from apps_support import Api, wait_for
# The fixture is used by name.
from code_app_support import debug_code_server  # noqa: F401
from code_app_support import RuntimeDebug, requires_worker, start_code_app, workers_of
from conftest import ROOT
from editor_channel_support import EditorClient, UiClient, make_active_project
from test_ui_ipc import worker_log_text
from ui_ipc_support import UiClient as PlainUiClient

pytestmark = requires_worker

IDS = [f"client_{n:012d}" for n in range(8)]
BOOT = "ui.host.bootSnapshot.get"
SWITCH = "ui.host.languageBackend.set"
MARK = '"appId": "code_zov.boot_snapshot", "pid": '


def install_launcher(env, mode):
    script = ("import sys\nfrom app.tests.boot_snapshot.support import install_fake_launcher\n"
              "print(install_fake_launcher(sys.argv[1]))\n")
    done = subprocess.run(["/usr/bin/python3", "-c", script, mode], check=True, cwd=ROOT, text=True,
                          env={**env, "PYTHONPATH": str(ROOT)}, capture_output=True, timeout=60)
    return Path(done.stdout.strip())


def launchers(executable):
    """Pids of processes running the stand-in launcher."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            argv = (entry / "cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        if any(arg.decode(errors="replace") == str(executable) for arg in argv) and b"--socket" in argv:
            found.append(int(entry.name))
    return found


def tcp_listening_inodes():
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        for line in Path(table).read_text().splitlines()[1:]:
            fields = line.split()
            if fields[3] == "0A":
                inodes.add(fields[9])
    return inodes


def socket_inodes(pid):
    found = set()
    for fd in Path(f"/proc/{pid}/fd").iterdir():
        try:
            target = os.readlink(fd)
        except OSError:
            continue
        if target.startswith("socket:["):
            found.add(target[8:-1])
    return found


@pytest.fixture
def app_factory(debug_code_server, server_env, workdir):
    made = []

    def start(mode):
        project = workdir / "proj"
        project.mkdir(exist_ok=True)
        for n in range(12):
            (project / f"f{n}.py").write_text(f"# {n}\n")
        make_active_project(server_env, project)
        executable = install_launcher(server_env, mode) if mode else None
        start_code_app(Api(debug_code_server))
        app = type("App", (), {})()
        app.url, app.project, app.home, app.executable = debug_code_server.url, project, server_env["HOME"], executable
        app.server = debug_code_server
        app.debug = RuntimeDebug(debug_code_server, debug_code_server.runtime_dir)
        app.runtime_dir = debug_code_server.runtime_dir

        def ui(client_id):
            client = UiClient(app.url, client_id)
            made.append(client)
            return client

        def editor(client_id):
            client = EditorClient(app.url, client_id)
            client.wait(lambda m: m.get("method") == "editor.state.ssot")
            made.append(client)
            return client
        app.ui, app.editor = ui, editor
        return app
    yield start
    for client in made:
        try:
            client.close()
        except Exception:
            pass


def shared_begins(home):
    return [line for line in worker_log_text(home).splitlines() if MARK in line and '"shared.begin"' in line]


def test_eight_windows_at_once_share_one_build_and_each_gets_its_own_file(app_factory):
    app = app_factory("version-late")
    docs = []
    for n, client_id in enumerate(IDS):
        answer = app.editor(client_id).request("editor.open", {"path": str(app.project / f"f{n}.py")})
        assert "result" in answer, answer
        docs.append(str(app.project / f"f{n}.py"))
    uis = [app.ui(client_id) for client_id in IDS]
    before = len(shared_begins(app.home))
    answers = [None] * len(uis)
    start = threading.Barrier(len(uis))

    def ask(n):
        start.wait()
        answers[n] = uis[n].request(BOOT, {})

    threads = [threading.Thread(target=ask, args=(n,)) for n in range(len(uis))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    snapshots = [answer["result"]["snapshot"] for answer in answers]
    assert [s["host_state"]["currentPath"] for s in snapshots] == docs
    for key in ("session_state", "ui_prefs", "code_server"):
        assert all(s[key] == snapshots[0][key] for s in snapshots)
    assert snapshots[0]["code_server"]["installed"] is True
    assert wait_for(lambda: len(shared_begins(app.home)) == before + 1 or None)

    # with every opened file deleted underneath, no window has a file to show
    for doc in docs:
        os.unlink(doc)
    gone = uis[0].request(BOOT, {})["result"]["snapshot"]["host_state"]
    assert (gone["currentPath"], gone["lastFileExists"]) == (None, False)

    host_only = uis[1].request(BOOT, {"scope": "hostState"})["result"]["snapshot"]
    assert list(host_only) == ["host_state"] and host_only["host_state"]["activeProject"] == str(app.project)

    native = PlainUiClient(app.url, "source=android_native&client_id=phone")
    try:
        refused = native.request(BOOT, {})
    finally:
        native.close()
    assert refused["error"]["code"] == -32603 and refused["error"]["message"] == "client_identity_required"


def test_the_runtime_is_primed_on_the_unix_socket_and_the_quit_ends_it(app_factory):
    app = app_factory("ok")
    app.ui(IDS[0]).request(BOOT, {})
    pids = wait_for(lambda: launchers(app.executable) or None, timeout=60)
    assert len(pids) == 1
    socket_path = app.runtime_dir / "code_zov" / "code_server.sock"
    assert wait_for(lambda: socket_path.exists() or None)
    # what the worker holds the launcher may inherit; it opens no TCP listener of its own
    inherited = set().union(*(socket_inodes(worker) for worker in workers_of(app.server.proc.pid)))
    assert not (socket_inodes(pids[0]) - inherited) & tcp_listening_inodes()
    app.ui(IDS[1]).request(BOOT, {})
    time.sleep(0.5)
    assert launchers(app.executable) == pids  # a later boot snapshot starts no second runtime
    app.server.stop()
    assert wait_for(lambda: not launchers(app.executable) or None, timeout=30)


def test_switch_failures_answer_and_keep_the_flag(app_factory, server_env):
    app = app_factory(None)
    ui = app.ui(IDS[0])
    answer = ui.request(SWITCH, {"mode": "code-server"})["result"]
    assert answer["ok"] is False and answer["error"].startswith("Code Server installation failed: ")
    install_launcher(server_env, "exit")
    answer = ui.request(SWITCH, {"mode": "code-server"})["result"]
    assert answer["error"].startswith("Code Server was installed, but its extension host failed to start: ")
    assert answer["data"]["installed"] is True
    assert ui.request(SWITCH, {"mode": "Code-Server"})["result"] == {
        "ok": False, "error": "mode must be 'code-server' or 'web-workers'."}
    executable = install_launcher(server_env, "hang")
    replies = []
    asking = threading.Thread(target=lambda: replies.append(ui.request(SWITCH, {"mode": "code-server"})))
    asking.start()
    pids = wait_for(lambda: launchers(executable) or replies, timeout=30)
    assert not replies, replies
    os.kill(pids[0], 9)
    asking.join(60)
    assert replies[0]["result"]["ok"] is False
    # the lock is free again: the next switch is answered
    install_launcher(server_env, "exit")
    assert ui.request(SWITCH, {"mode": "code-server"})["result"]["ok"] is False


def test_two_chromium_pages_each_get_their_own_snapshot(app_factory):
    app = app_factory(None)
    docs = {}
    for n, client_id in enumerate(IDS[:2]):
        app.editor(client_id).request("editor.open", {"path": str(app.project / f"f{n}.py")})
        docs[client_id] = str(app.project / f"f{n}.py")
    out = subprocess.run(["node", str(Path(__file__).parent / "browser" / "boot_snapshot_pages.mjs"),
                          app.url + "/app/code_zov", "/api/app/code_zov/socket.io", *docs], cwd=ROOT,
                         capture_output=True, text=True, timeout=180)
    assert out.returncode == 0, out.stderr + out.stdout
    seen = json.loads(out.stdout.strip().splitlines()[-1])
    assert seen["errors"] == []
    for client_id, doc in docs.items():
        snapshot = seen["answers"][client_id]["result"]["snapshot"]
        assert snapshot["host_state"]["currentPath"] == doc
        assert snapshot["editor_ssot"]["clientInstanceId"] == client_id


def test_switches_to_code_server_to_web_workers_and_back(app_factory):
    app = app_factory("ok")
    ui = app.ui(IDS[0])
    state_path = Path(app.debug.eval("from app.apps.code_zov.code_zov_paths import code_zov_paths\n"
                                     "result = str(code_zov_paths().intelligence_state_path)"))
    socket_path = app.runtime_dir / "code_zov" / "code_server.sock"
    project = str(app.project.resolve())

    def entry():
        return json.loads(state_path.read_text())["codeServerInstallation"]

    def web_workers_preference():
        return ui.request(BOOT, {})["result"]["snapshot"]["ui_prefs"]["webWorkersEnabled"]

    def to_code_server():
        answer = ui.request(SWITCH, {"mode": "code-server"})["result"]
        assert answer["ok"] is True, answer
        data = answer["data"]
        assert (data["mode"], data["webWorkersEnabled"], data["executable"]) == ("code-server", False,
                                                                                  str(app.executable))
        assert data["code_server"]["installed"] is True and data["ui"]["webWorkersEnabled"] is False
        # the switch answers once the runtime answers on its socket: it runs for the project now
        pids = launchers(app.executable)
        assert len(pids) == 1, pids
        assert project in (Path(f"/proc/{pids[0]}/cmdline").read_bytes().decode().split("\0"))
        assert socket_path.exists()
        inherited = set().union(*(socket_inodes(worker) for worker in workers_of(app.server.proc.pid)))
        assert not (socket_inodes(pids[0]) - inherited) & tcp_listening_inodes()
        assert entry() == {"installed": True, "version": "4.130.0", "layout": "standalone"}
        assert web_workers_preference() is False
        time.sleep(0.5)
        assert launchers(app.executable) == pids  # the boot snapshot starts no second runtime
        return pids[0]

    first = to_code_server()
    answer = ui.request(SWITCH, {"mode": "web-workers"})["result"]
    assert answer["ok"] is True, answer
    data = answer["data"]
    assert (data["mode"], data["webWorkersEnabled"], data["codeServerStopped"]) == ("web-workers", True, True)
    assert data["code_server"]["installed"] is False and data["ui"]["webWorkersEnabled"] is True
    assert wait_for(lambda: not launchers(app.executable) or None, timeout=30)
    assert not socket_path.exists()
    assert entry()["installed"] is False
    assert web_workers_preference() is True
    time.sleep(0.5)
    assert launchers(app.executable) == []  # with web workers a boot snapshot primes nothing
    assert to_code_server() != first
