"""What zov-server, the code-zov-worker and the code app keep under the cache, config, data and
runtime roots is the user's alone: after a session that edits, saves, keeps an unsaved draft and runs
a terminal, another user (nobody, through setpriv) can open no file there for reading and list no
folder, and every entry is owner-only; what an earlier version left open to others is narrowed at
the next start. The project's own files keep their usual modes throughout."""

import json
import os
import stat
import subprocess
from pathlib import Path

import pytest

from apps_support import Api, wait_for
from code_app_support import RuntimeDebug, requires_worker, start_code_app, start_debug_code_server
from editor_channel_support import EditorClient
from explorer_rpc_support import ExplorerClient
from terminal.terminal_client import TerminalClient

NOBODY = 65534
AS_NOBODY = ("setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups")

pytestmark = [requires_worker, pytest.mark.skipif(os.geteuid() != 0, reason="setpriv to another user needs root")]

A = "client_aaaaaaaaaaaa"
DRAFT = "unsaved text nobody else may read"
# The XDG folders of a home zov has not run in yet, open to others as they often are.
XDG_FOLDERS = (".cache", ".config", ".local/share")

# Run as nobody: each folder it can list and each file it can open for reading, one a line.
PROBE = """
import json, os, sys
for path, is_dir in json.load(sys.stdin):
    try:
        if is_dir:
            os.listdir(path)
        else:
            os.close(os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW | os.O_CLOEXEC))
    except OSError:
        continue
    print(path)
"""


def process_umask():
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


class Session:
    """A server with the code app started, over a home whose XDG folders and a project in it are open
    to others; `roots`: where the programs keep their own files (velmor's base lies in the cache
    folder)."""

    def __init__(self, workdir):
        workdir.chmod(0o755)  # the test's folder itself is private: nobody must reach the roots to try them
        self.home = workdir / "home"
        for name in XDG_FOLDERS:
            (self.home / name).mkdir(parents=True, mode=0o755, exist_ok=True)
        self.project = workdir / "proj"
        self.project.mkdir(mode=0o755, exist_ok=True)
        self.roots = [self.home / name for name in XDG_FOLDERS] + [workdir / "runtime"]
        self.zov_roots = [self.home / name / "zov" for name in XDG_FOLDERS] + [workdir / "runtime"]
        self.workdir = workdir
        self.server = None

    def start(self, server_env):
        self.server = start_debug_code_server(server_env, self.workdir)
        start_code_app(Api(self.server))
        self.debug = RuntimeDebug(self.server, self.server.runtime_dir)
        self.debug.eval("from app.apps.code_zov.stores import get_history_store\n"
                        f"get_history_store().set_active_project({str(self.project)!r})\n")

    def stop(self):
        if self.server is not None and self.server.proc.poll() is None:
            self.server.stop()


@pytest.fixture
def session(workdir):
    made = Session(workdir)
    yield made
    made.stop()


def entries(roots):
    """Every entry below the roots as their owner sees it: (path, is a folder, permission bits); links
    are not followed."""
    found = []
    for root in roots:
        for folder, dirs, files in os.walk(root):
            for name in dirs + files:
                status = os.lstat(os.path.join(folder, name))
                if not stat.S_ISLNK(status.st_mode):
                    found.append((os.path.join(folder, name), stat.S_ISDIR(status.st_mode),
                                  stat.S_IMODE(status.st_mode)))
    return found


def open_to_others(found):
    return [(path, oct(mode)) for path, _, mode in found if mode & 0o077]


def readable_by_nobody(found):
    done = subprocess.run([*AS_NOBODY, "/usr/bin/python3", "-c", PROBE],
                          input=json.dumps([(path, is_dir) for path, is_dir, _ in found]),
                          env={"PATH": "/usr/bin:/bin", "HOME": "/"}, cwd="/", capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


def edit_save_draft_and_run(session):
    """Saves one file, keeps an unsaved draft of another, makes a file and a folder from the explorer,
    runs a command in a terminal and writes the server's state, settings and bookmarks."""
    (session.project / "saved.py").write_text("before\n")
    (session.project / "drafted.py").write_text("on disk\n")
    editor = EditorClient(session.server.url, A)
    explorer = ExplorerClient(session.server.url, A)
    terminal = TerminalClient(session.server.url)
    try:
        path = str(session.project / "saved.py")
        opened = editor.request("editor.open", {"path": path})["result"]
        saved = editor.request("editor.save", {"path": path, "content": "after\n",
                                               "base_sha256": opened["base_sha256"]})
        assert saved["result"]["ok"] is True, saved
        path = str(session.project / "drafted.py")
        opened = editor.request("editor.open", {"path": path})["result"]
        drafted = editor.request("editor.mirror.publish", {"path": path, "content": DRAFT,
                                                           "base_sha256": opened["base_sha256"]})
        assert drafted["result"] == {"ok": True}, drafted
        for method, name in (("explorer.file.createFile", "made.txt"), ("explorer.file.createDirectory", "made")):
            made = explorer.request(method, {"parent": str(session.project), "name": name})
            assert "error" not in made, made
        shell_id, _ = terminal.registered()
        terminal.type("echo ran-$((20+22))\r")
        terminal.wait_output(shell_id, b"ran-42")
    finally:
        for client in (editor, explorer, terminal):
            client.close()
    api = Api(session.server)
    assert api.post("/api/state", json={"key": "k", "value": 1}).status_code == 200
    assert api.post("/api/settings", json={"k": 1}).status_code == 200
    assert api.get("/api/bookmarks").status_code == 200


def holds_draft(session):
    sidecars = session.home / ".local/share/zov/code_zov/projects"
    return any(DRAFT in path.read_text(errors="replace") for path in sidecars.glob("*.json"))


def test_nothing_under_the_roots_is_open_to_another_user_after_a_session(session, server_env):
    session.start(server_env)
    edit_save_draft_and_run(session)
    wait_for(lambda: holds_draft(session), timeout=30)
    found = entries(session.roots)
    names = {Path(path).name for path, _, _ in found}
    # What the walk must have met: the app's history and preferences, the server's stores, a shell's
    # log, the connection file of runtime debugging.
    assert {"history.json", "preferences.json", "state_store.json", "settings.json", "bookmarks.json",
            f"runtime-debug-{session.server.port}.json"} <= names, sorted(names)
    assert any(name.endswith(".stderr.log") for name in names), sorted(names)
    assert readable_by_nobody(found) == []
    assert open_to_others(found) == []
    # The project's files keep the modes any program of the user's would give them.
    usual = {False: 0o666 & ~process_umask(), True: 0o777 & ~process_umask()}
    for name, is_dir in (("saved.py", False), ("made.txt", False), ("made", True)):
        assert stat.S_IMODE(os.stat(session.project / name).st_mode) == usual[is_dir], name


def test_what_an_earlier_version_left_open_is_narrowed_at_the_next_start(session, server_env):
    session.start(server_env)
    edit_save_draft_and_run(session)
    wait_for(lambda: holds_draft(session), timeout=30)
    session.stop()
    # As earlier versions left them: folders 0755, files 0644 (the runtime root and velmor's base
    # were kept private), a program of the app's own 0755.
    for path, is_dir, _ in entries(session.zov_roots) + [(root, True, 0) for root in session.zov_roots[:3]]:
        os.chmod(path, 0o755 if is_dir else 0o644)
    assert len(open_to_others(entries(session.roots))) > 10
    program = session.home / ".local/share/zov/code_zov/code_server/tool.sh"
    program.write_text("#!/bin/sh\n")
    program.chmod(0o755)
    # A link below the roots to a file of the project's: the file is not the programs' to narrow.
    (session.project / "linked.txt").write_text("the user's\n")
    (session.project / "linked.txt").chmod(0o644)
    (session.home / ".local/share/zov/code_zov/linked").symlink_to(session.project / "linked.txt")

    session.start(server_env)
    found = entries(session.roots)
    assert open_to_others(found) == []
    assert readable_by_nobody(found) == []
    assert stat.S_IMODE(os.stat(program).st_mode) == 0o700
    assert stat.S_IMODE(os.stat(session.project / "linked.txt").st_mode) == 0o644
    assert stat.S_IMODE(os.stat(session.project / "saved.py").st_mode) == 0o666 & ~process_umask()
