"""The UI host's requests end to end: "/ui_ipc", "/sidebar_ipc", "/rpc/editor" and "/terminal" clients
through the server's proxy, the real worker behind them, and the files, history and repositories it
changes read back from disk (git through its CLI)."""

import hashlib
import json
import os
import signal
import stat
import subprocess
import sys
import threading
from pathlib import Path

import pytest
from sio_client import OrderedClient

from apps_support import Api, wait_for, worker_log_text
# The fixture is used by name.
from code_app_support import debug_code_server  # noqa: F401
from code_app_support import TRACED_LOG_LEVEL, RuntimeDebug, requires_worker, start_code_app
from editor_channel_support import EditorClient, make_active_project
from test_git_client import daemon_url
# The fixture is used by name.
from test_git_client import stop_daemons  # noqa: F401
from ui_ipc_support import SIO_PATH, SidebarClient, UiClient

pytestmark = requires_worker

A = "client_aaaaaaaaaaaa"
B = "client_bbbbbbbbbbbb"
LIST_BROWSERS = ("from app.apps.code_zov.ui_ipc.ui_ipc_ws import list_ui_ipc_browser_clients\n"
                 "result = list_ui_ipc_browser_clients()")
PATHS = "from app.apps.code_zov.stores import get_history_store\nfrom app.apps.code_zov.project_sidecar import ProjectSidecar\n"


@pytest.fixture
def server_env(server_env):
    """The app's traces written: these tests watch them in the worker's log."""
    return dict(server_env, SPDLOG_LEVEL=TRACED_LOG_LEVEL)


def git(cwd, *args) -> str:
    return subprocess.run(["git", *args], cwd=cwd, check=True, capture_output=True, text=True, timeout=60).stdout.strip()


def make_repository(path: Path) -> Path:
    path.mkdir()
    git(path, "init", "-q", "-b", "main")
    git(path, "config", "user.email", "t@example.invalid")
    git(path, "config", "user.name", "T")
    (path / "main.py").write_text("print('hello')\n")
    git(path, "add", "main.py")
    git(path, "commit", "-q", "-m", "first")
    return path


class HostApp:
    def __init__(self, server, env, project):
        self.url, self.env, self.project, self.server = server.url, env, project, server
        self.debug = RuntimeDebug(server, server.runtime_dir)
        self.clients = []

    def ui(self, client_instance_id=A, **kwargs):
        made = UiClient(self.url, f"client_instance_id={client_instance_id}", **kwargs)
        self.clients.append(made)
        return made

    def native(self, client_id):
        made = UiClient(self.url, f"source=android_native&client_id={client_id}")
        self.clients.append(made)
        return made

    def sidebar(self):
        made = SidebarClient(self.url)
        self.clients.append(made)
        return made

    def editor(self, client_instance_id=A):
        made = EditorClient(self.url, client_instance_id)
        self.clients.append(made)
        return made

    def history(self) -> dict:
        return json.loads(Path(self.debug.eval(PATHS + "result = str(get_history_store().path)")).read_bytes())

    def sidecar_path(self, project) -> Path:
        return Path(self.debug.eval_bound(PATHS, "result = str(ProjectSidecar.get_sidecar_path(p))", p=str(project)))

    def close(self):
        for made in self.clients:
            try:
                made.close()
            except Exception:
                pass


@pytest.fixture
def app(debug_code_server, server_env, workdir):
    project = make_repository(workdir / "proj")
    make_active_project(server_env, project)
    start_code_app(Api(debug_code_server))
    made = HostApp(debug_code_server, server_env, project)
    yield made
    made.close()


def result(reply):
    assert "result" in reply, reply
    return reply["result"]


def error(reply):
    assert "error" in reply and reply["error"]["code"] == -32603, reply
    return reply["error"]["message"]


# ------------------------------------------------------------------------------- projects view

def test_projects_list_open_remove_and_reset(app, workdir):
    ui = app.ui()
    others = [make_repository(workdir / f"p{n:02}") for n in range(12)]
    for other in others:
        assert error(ui.request("ui.host.projects.open", {"path": str(other)})) == \
            "Project is no longer in recent projects; refresh Projects"
        ticket = result(ui.request("ui.host.project.directory", {"action": "prepare", "directory": str(other)}))
        assert result(ui.request("ui.host.project.directory", {"action": "commit",
                                                               "ticket": ticket["ticket"]}))["ok"] is True
    listed = result(ui.request("ui.host.projects.list"))["data"]
    # twelve kept, the last opened first
    assert [entry["path"] for entry in listed] == [str(p) for p in reversed(others)]
    assert listed[0]["is_active"] is True and [e["is_active"] for e in listed[1:]] == [False] * 11
    assert all(entry["sidecar_exists"] and entry["session_count"] == 0 for entry in listed)
    opened = result(ui.request("ui.host.projects.open", {"path": f" {others[3]} "}))
    assert opened["ok"] is True and opened["state"]["activeProject"] == str(others[3])
    assert app.history()["active_project"] == str(others[3])
    assert error(ui.request("ui.host.projects.open", {"path": str(app.project)})) == \
        "Project is no longer in recent projects; refresh Projects"
    sidecar = app.sidecar_path(others[5])
    assert sidecar.exists()
    removed = result(ui.request("ui.host.projects.remove", {"path": str(others[5])}))
    assert removed == {"ok": True, "data": {"removed": True, "sidecar_deleted": True, "is_active": False}}
    assert not sidecar.exists() and str(others[5]) not in [e["path"] for e in app.history()["recent_projects"]]
    before = app.history()
    assert error(ui.request("ui.host.projects.reset", {"path": str(others[4])})) == \
        "Active project changed; refresh Projects and confirm Reset again"
    assert app.history() == before
    reset = result(ui.request("ui.host.projects.reset", {"path": str(others[3])}))
    assert reset == {"ok": True, "data": {"history_reset": True, "is_active": True}}
    stored = json.loads(app.sidecar_path(others[3]).read_bytes())
    assert stored["recent_files"] == [] and stored["diff_base"] == "HEAD"


def node_requests(app, namespace, query, requests):
    from conftest import ROOT
    out = subprocess.run(["node", str(Path(__file__).parent / "host_requests_node.js"), app.url, SIO_PATH, namespace,
                          query, json.dumps(requests)], capture_output=True, text=True, timeout=120,
                         env=dict(os.environ, NODE_PATH=str(ROOT / "node_modules")))
    assert out.returncode == 0, out.stderr + out.stdout
    return json.loads(out.stdout.strip().splitlines()[-1])


def test_npm_clients_reach_the_host_and_sidebar_requests(app, workdir):
    picked = workdir / "picked"
    picked.mkdir()
    prepared, committed, listed = node_requests(app, "/ui_ipc", f"client_instance_id={A}", [
        ["ui.host.project.directory", {"action": "prepare", "directory": str(picked)}],
        ["ui.host.project.directory", {"action": "commit", "ticket": {"$from": 0, "key": "ticket"}}],
        ["ui.host.projects.list", {}]])
    assert result(prepared)["requiresConfirmation"] is True and result(committed)["path"] == str(picked)
    assert [entry["path"] for entry in result(listed)["data"]] == [str(picked), str(app.project)]
    [lookup, blank] = node_requests(app, "/sidebar_ipc", "", [
        ["sidebar.project.lookup", {"path": str(picked)}], ["sidebar.project.lookup", {"path": " "}]])
    assert result(lookup)["known"] is True and result(lookup)["project"]["is_active"] is True
    assert error(blank) == "path is required"


# ------------------------------------------------------------------------------ open and save

class SnapshotAnswerer:
    """The editor answering the next buffer snapshot request with `content` for `path`."""

    def __init__(self, editor, path, content, base):
        self.thread = threading.Thread(target=self._run, args=(editor, path, content, base), daemon=True)
        self.thread.start()

    @staticmethod
    def _run(editor, path, content, base):
        asked = editor.wait(lambda m: m.get("method") == "editor.save.snapshot.request")["params"]
        editor.send({"jsonrpc": "2.0", "id": 9001, "method": "editor.save.snapshot.response",
                     "params": {"requestId": asked["requestId"], "path": path, "content": content,
                                "base_sha256": base}})


def test_open_and_save_through_the_clients_editor(app):
    editor = app.editor(A)
    ui = app.ui(A)
    path = app.project / "main.py"
    opened = result(ui.request("ui.host.file.open", {"rel": "main.py", "line": "3"}))
    assert opened["path"] == str(path) and opened["rel"] == "main.py" and opened["request_id"].startswith("ui_open_")
    event = editor.wait(lambda m: m.get("method") == "editor.file.opened")["params"]
    disk = path.read_bytes()
    assert event["content"] == disk.decode() and event["line"] == 3 and event["request_id"] == opened["request_id"]
    base = hashlib.sha256(disk).hexdigest()
    answerer = SnapshotAnswerer(editor, str(path), "print('saved')\n", base)
    saved = result(ui.request("ui.host.file.save", {"expected_path": str(path)}))
    answerer.thread.join(30)
    assert saved["ok"] is True, saved
    assert path.read_text() == "print('saved')\n"
    # changed underneath: the editor's base no longer matches the disk
    path.write_text("changed on disk\n")
    with editor.changed:
        editor.messages.clear()
    SnapshotAnswerer(editor, str(path), "mine\n", hashlib.sha256(b"print('saved')\n").hexdigest())
    conflict = result(ui.request("ui.host.file.save", {"requestId": "r-2"}))
    assert conflict["ok"] is False and conflict["error"] == "BASE_MISMATCH"
    assert conflict["current_meta"]["sha256"] == hashlib.sha256(b"changed on disk\n").hexdigest()
    assert path.read_text() == "changed on disk\n"
    assert error(ui.request("ui.host.file.open", {"rel": "none.py"})) == "target does not exist"


# -------------------------------------------------------------------------------------------- git

def test_branches_and_remotes_with_git_as_the_oracle(app, workdir):
    ui = app.ui()
    assert result(ui.request("ui.host.git.branches.list")) == {"current": "main", "branches": ["main"]}
    created = result(ui.request("ui.host.git.branch.create", {"name": " feature "}))
    assert created["current"] == "feature" and sorted(created["branches"]) == ["feature", "main"]
    assert git(app.project, "branch", "--show-current") == "feature"
    checked = result(ui.request("ui.host.git.branch.checkout", {"name": "main"}))
    assert checked["current"] == "main" and git(app.project, "branch", "--show-current") == "main"
    assert error(ui.request("ui.host.git.branch.checkout", {"name": ""})) == "Branch name required"
    added = result(ui.request("ui.host.git.remote.add", {"name": "origin", "url": "https://example.invalid/r.git"}))
    assert added == {"ok": True, "origin": "https://example.invalid/r.git"}
    assert git(app.project, "remote", "get-url", "origin") == "https://example.invalid/r.git"
    assert app.history()["projects"][str(app.project)]["origin"] == "https://example.invalid/r.git"
    # a password written into a URL stays in git's configuration: neither answered nor kept in the history
    git(app.project, "remote", "set-url", "origin", "https://ada:s3cret@example.invalid/r.git")
    added = result(ui.request("ui.host.git.remote.add", {"name": "backup", "url": "https://bob:pw@example.invalid/b"}))
    assert added == {"ok": True, "origin": "https://ada@example.invalid/r.git"}
    assert app.history()["projects"][str(app.project)]["origin"] == "https://ada@example.invalid/r.git"
    assert git(app.project, "remote", "get-url", "backup") == "https://bob:pw@example.invalid/b"
    # a detached HEAD: the service names the commit by its first seven hex digits
    git(app.project, "checkout", "-q", "--detach", "HEAD")
    assert result(ui.request("ui.host.git.branches.list"))["current"] == git(app.project, "rev-parse", "--short=7",
                                                                             "HEAD")
    # a repository whose branch has no commit yet: the branch HEAD names, and no branch listed
    empty = workdir / "empty"
    empty.mkdir()
    git(empty, "init", "-q", "-b", "main")
    ticket = result(ui.request("ui.host.project.directory", {"action": "prepare", "directory": str(empty)}))
    result(ui.request("ui.host.project.directory", {"action": "commit", "ticket": ticket["ticket"]}))
    assert result(ui.request("ui.host.git.branches.list")) == {"current": git(empty, "symbolic-ref", "--short", "HEAD"),
                                                               "branches": []}
    ticket = result(ui.request("ui.host.project.directory", {"action": "prepare", "directory": str(app.project)}))
    result(ui.request("ui.host.project.directory", {"action": "commit", "ticket": ticket["ticket"]}))
    os.rename(app.project, str(app.project) + "-gone")
    assert error(ui.request("ui.host.git.branches.list")) == f'Project "{app.project}" not found'


def test_a_checkout_that_waits_holds_no_other_connections_request(app, workdir):
    # A fetch from a git daemon whose access hook waits for a file holds the repository's key, so a
    # checkout sent after it waits on the server until the test makes that file.
    bare = workdir / "remote.git"
    git(workdir, "clone", "-q", "--bare", str(app.project), str(bare))
    waiting, go = workdir / "hook-waiting", workdir / "hook-go"
    hook = workdir / "access-hook"
    hook.write_text(f"#!/bin/sh\ntouch '{waiting}'\nwhile [ ! -e '{go}' ]; do sleep 0.05; done\n")
    hook.chmod(0o755)
    git(app.project, "remote", "add", "slow", daemon_url(workdir, bare, f"--access-hook={hook}"))
    git(app.project, "branch", "other")
    ui, other = app.ui(A), app.ui(B)
    try:
        app.debug.eval_bound("import asyncio, builtins\n"
                             "from app.apps.code_zov.worker_services.git_service import fetch_remote\n",
                             "builtins.fetching = asyncio.get_running_loop().create_task("
                             "asyncio.to_thread(fetch_remote, root, 'slow'))", root=str(app.project))
        wait_for(waiting.exists)
        answers = []
        checkout = threading.Thread(target=lambda: answers.append(
            ui.request("ui.host.git.branch.checkout", {"name": "other"})))
        checkout.start()
        wait_for(lambda: "git.branchCheckout.pipe start" in worker_log_text(app.env["HOME"]))
        assert result(other.request("ui.host.themes.list"))["themes"]
        assert answers == [] and git(app.project, "branch", "--show-current") == "main"
    finally:
        go.touch()
    checkout.join(60)
    assert result(answers[0])["current"] == "other" and git(app.project, "branch", "--show-current") == "other"


# ------------------------------------------------------------------------- files in the project

@pytest.fixture
def umask(request):
    """The umask the server (and the worker it starts) inherits: asked for before the app."""
    previous = os.umask(request.param)
    yield request.param
    os.umask(previous)


@pytest.mark.parametrize("umask", [0o022, 0o002], indirect=True, ids=oct)
def test_files_the_app_makes_in_the_project_get_the_modes_of_a_project_file(umask, app):
    mode = lambda path: stat.S_IMODE(os.lstat(path).st_mode)  # noqa: E731
    ui = app.ui()
    profiles = json.dumps([{"profileId": "py", "runner": "python", "include": ["*.py"], "exec": "python3"}])
    saved = result(ui.request("ui.host.runProfiles.save", {"rawJson": profiles}))
    config = app.project / ".code_zov" / "run_profiles.json"
    assert saved["ok"] is True and saved["data"]["configPath"] == str(config)
    assert mode(config) == 0o666 & ~umask and mode(config.parent) == 0o777 & ~umask
    result(ui.request("ui.host.diagnostics.export", {"action": "mkdir"}))
    written = result(ui.request("ui.host.diagnostics.export", {"path": ".code_zov/diagnostics/r.txt",
                                                               "content": "report\n", "op_id": "op-1"}))
    report = app.project / ".code_zov" / "diagnostics" / "r.txt"
    assert written["ok"] is True and mode(report) == 0o666 & ~umask and mode(report.parent) == 0o777 & ~umask
    # What is there keeps the mode its owner gave it.
    config.chmod(0o640)
    report.chmod(0o640)
    result(ui.request("ui.host.runProfiles.save", {"rawJson": "[]"}))
    result(ui.request("ui.host.diagnostics.export", {"path": ".code_zov/diagnostics/r.txt", "content": "again\n",
                                                     "op_id": "op-2"}))
    assert (mode(config), mode(report)) == (0o640, 0o640) and report.read_text() == "again\n"
    assert sorted(os.listdir(config.parent)) == ["diagnostics", "run_profiles.json"]


# ------------------------------------------------------------------------------------ diagnostics

def test_diagnostics_export_stays_inside_the_project(app, workdir):
    ui = app.ui()
    folder = str(app.project / ".code_zov" / "diagnostics")
    assert result(ui.request("ui.host.diagnostics.export", {"action": "directory"})) == {"exists": False,
                                                                                        "path": folder}
    assert result(ui.request("ui.host.diagnostics.export", {"action": "mkdir"})) == {"exists": True, "path": folder}
    written = result(ui.request("ui.host.diagnostics.export", {"path": ".code_zov/diagnostics/r.txt",
                                                               "content": "report\n", "op_id": "op-1"}))
    assert written["ok"] is True and written["data"]["sha256"] == hashlib.sha256(b"report\n").hexdigest()
    assert (app.project / ".code_zov" / "diagnostics" / "r.txt").read_text() == "report\n"
    tool = app.project / "tool.sh"
    tool.write_text("old")
    tool.chmod(0o755)
    result(ui.request("ui.host.diagnostics.export", {"path": "tool.sh", "content": "#!/bin/sh\n", "op_id": "o"}))
    assert stat.S_IMODE(tool.stat().st_mode) == 0o755 and tool.read_text() == "#!/bin/sh\n"
    beside = workdir / "proj2"
    beside.mkdir()
    outside = workdir / "outside"
    outside.mkdir()
    (app.project / "inner").symlink_to(outside / "f")
    before = sorted(str(p) for p in workdir.rglob("*") if not str(p).startswith(str(app.project)))
    for path in ("../x", str(workdir / "elsewhere.txt"), str(beside / "x"), "inner"):
        assert error(ui.request("ui.host.diagnostics.export", {"path": path, "content": "x", "op_id": "o"})) == \
            "Export path is outside the project", path
    tool_meta = tool.stat()
    (app.project / ".code_zov").rename(app.project / ".code_zov-real")
    (app.project / ".code_zov").symlink_to(outside)
    assert error(ui.request("ui.host.diagnostics.export", {"action": "mkdir"})) == \
        "Diagnostic directory is outside the project"
    assert error(ui.request("ui.host.diagnostics.export", {"path": ".code_zov/diagnostics/x", "content": "x",
                                                            "op_id": "o"})) == "Export path is outside the project"
    after = sorted(str(p) for p in workdir.rglob("*") if not str(p).startswith(str(app.project)))
    assert after == before and list(outside.iterdir()) == [] and tool.stat().st_mtime_ns == tool_meta.st_mtime_ns
    editor = app.editor(A)
    result(editor.request("editor.mirror.publish", {"path": str(tool), "content": "unsaved\n",
                                                    "base_sha256": hashlib.sha256(tool.read_bytes()).hexdigest()}))
    assert result(ui.request("ui.host.diagnostics.export", {"path": "tool.sh", "content": "x"})) == {
        "ok": False, "error": "DRAFT_EXISTS"}
    assert tool.read_text() == "#!/bin/sh\n"


# ------------------------------------------------------------------------- project directory intent

CHOOSER = ("import sys, time, json\nsys.path.insert(0, sys.argv[3])\nfrom ui_ipc_support import UiClient\n"
           "c = UiClient(sys.argv[1], 'client_instance_id=' + sys.argv[2])\n"
           "print(json.dumps(c.request('ui.host.project.directory', {'action': 'prepare', 'directory': sys.argv[4]})),"
           " flush=True)\ntime.sleep(600)\n")


def test_directory_intent_across_clients(app, workdir):
    picked = workdir / "picked"
    picked.mkdir()
    chooser, other = app.ui(A), app.ui(B)
    ready = result(chooser.request("ui.host.project.directory", {"action": "prepare", "directory": str(picked)}))
    assert ready["requiresConfirmation"] is True and ready["known"] is False and ready["path"] == str(picked)
    stolen = other.request("ui.host.project.directory", {"action": "commit", "ticket": ready["ticket"]})
    assert error(stolen) == "Project confirmation expired or belongs to another presentation"
    opened = result(chooser.request("ui.host.project.directory", {"action": "commit", "ticket": ready["ticket"]}))
    assert opened["ok"] is True and opened["path"] == str(picked)
    assert app.history()["active_project"] == str(picked)
    again = result(chooser.request("ui.host.project.directory", {"action": "prepare", "directory": str(picked)}))
    assert again["requiresConfirmation"] is False
    # the same name, another directory
    picked.rename(workdir / "picked-old")
    picked.mkdir()
    assert error(chooser.request("ui.host.project.directory", {"action": "commit", "ticket": again["ticket"]})) == \
        "Project directory changed; select it again"


def test_a_chooser_killed_between_prepare_and_commit(app, workdir):
    picked = workdir / "picked"
    picked.mkdir()
    child = subprocess.Popen([sys.executable, "-c", CHOOSER, app.url, A, os.path.dirname(__file__), str(picked)],
                             stdout=subprocess.PIPE, text=True)
    try:
        ready = result(json.loads(child.stdout.readline()))
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()
    assert wait_for(lambda: A not in app.debug.eval(LIST_BROWSERS), timeout=90)
    # a native client under the chooser's id presents the ticket: no browser of that id is left
    late = app.native(A)
    assert error(late.request("ui.host.project.directory", {"action": "commit", "ticket": ready["ticket"]})) == \
        "Project target host is disconnected"
    assert app.history()["active_project"] == str(app.project)


# ---------------------------------------------------------------------- sidebar create, terminals

BIND = ("from app.apps.code_zov.socketio_gateway import CODE_ZOV_SIO\n"
        "from app.apps.code_zov.terminal_backend.binding import _bind_terminal_sid\n"
        "await _bind_terminal_sid(CODE_ZOV_SIO.namespace_handlers['/terminal'], sid, 'shell-e2e')\nresult = True\n")


def test_creating_a_project_without_opening_it_moves_sidebars_and_terminals(app, workdir):
    sidebar, watcher = app.sidebar(), app.sidebar()
    terminal_events = []
    terminal = OrderedClient(reconnection=False)
    terminal.on("terminal:rebind_required", lambda data: terminal_events.append(data), namespace="/terminal")
    terminal.connect(app.url, namespaces=["/terminal"], socketio_path=SIO_PATH, transports=["websocket"])
    try:
        assert app.debug.eval_bound("", BIND, sid=terminal.get_sid("/terminal")) is True
        target = workdir / "made" / "new-project"
        (workdir / "made").mkdir()
        created = result(sidebar.request("sidebar.project.create", {"path": str(target), "open": "false"}))
        assert created["ok"] is True and created["created"] is True and created["source"] == "sidebar_ipc_rpc"
        assert "state" not in created and target.is_dir()
        for client in (sidebar, watcher):
            [cwd] = client.wait("sidebar.cwd.set")
            assert (cwd["cwd"], cwd["reason"]) == (str(target), "project_create")
        assert wait_for(lambda: terminal_events)[0]["reason"] == "project switch"
        assert app.history()["active_project"] == str(target)
        stranger = workdir / "stranger"
        stranger.mkdir()
        refused = result(sidebar.request("sidebar.project.open", {"path": str(stranger)}))
        assert (refused["ok"], refused["reason"]) == (False, "not_in_history") and "source" not in refused
    finally:
        terminal.disconnect()


# ------------------------------------------------------------------------------------ state

def test_scroll_lines_and_session_state(app):
    ui = app.ui()
    sidecar = app.sidecar_path(app.project)
    path = str(app.project / "main.py")
    assert result(ui.request("ui.host.state.fileScroll.update", {"path": path, "scroll_line": 12.5})) == {
        "ok": True, "data": {"updated": True}}
    assert error(ui.request("ui.host.state.fileScroll.update", {"path": path, "scroll_line": "nan"})) == \
        "scroll_line must be a number"

    def refuse(name):
        raise ValueError(name)
    stored = json.loads(sidecar.read_bytes(), parse_constant=refuse)
    assert stored["scroll_lines"][path] == 12.5
    assert error(ui.request("ui.host.session.update", {"activeProject": 5})) == \
        "activeProject must be a string or null"
    session = result(ui.request("ui.host.session.update", {"currentPath": path, "unsaved": False}))
    assert session["currentPath"] == path and app.history()["session_state"] == session
    state = result(ui.request("ui.host.editorState.get", {"ignored": True}))
    assert state["session_state"] == session and "theme" in state["view_state"]
