"""The editor hub in the real worker under zov-server: a browser round trip whose client is killed
before it answers, and files changed on disk by another process while windows show them (a plain
write, a rename over the file, `git checkout -- F`), as the project's watcher reports them."""

import hashlib
import os
import subprocess
import sys
import time

import pytest

from apps_support import Api
# The fixture is used by name.
from code_app_support import debug_code_server  # noqa: F401
from code_app_support import TRACED_LOG_LEVEL, RuntimeDebug, requires_worker, start_code_app
from conftest import ROOT
from editor_channel_support import EditorClient, make_active_project
from test_ui_ipc import worker_log_text

pytestmark = requires_worker

A = "client_aaaaaaaaaaaa"
B = "client_bbbbbbbbbbbb"
K = "client_kkkkkkkkkkkk"
SETTLE = 1.0
OPENED = "editor.file.opened"


@pytest.fixture
def server_env(server_env):
    """The app's traces written: these tests watch them in the worker's log."""
    return dict(server_env, SPDLOG_LEVEL=TRACED_LOG_LEVEL)


def git(project, *args):
    subprocess.run(["git", *args], cwd=project, check=True, capture_output=True,
                   env={**os.environ, "GIT_AUTHOR_NAME": "t", "GIT_AUTHOR_EMAIL": "t@t", "GIT_COMMITTER_NAME": "t",
                        "GIT_COMMITTER_EMAIL": "t@t"})


@pytest.fixture
def app(debug_code_server, server_env, workdir):
    project = workdir / "proj"
    project.mkdir()
    (project / "F.txt").write_text("committed\n")
    (project / "G.txt").write_text("nobody shows me\n")
    git(project, "init", "-q")
    git(project, "add", ".")
    git(project, "commit", "-qm", "base")
    (project / "F.txt").write_text("working\n")  # so that a checkout changes it
    make_active_project(server_env, project)
    start_code_app(Api(debug_code_server))
    app = type("App", (), {})()
    app.url, app.project, app.home = debug_code_server.url, project, server_env["HOME"]
    app.debug = RuntimeDebug(debug_code_server, debug_code_server.runtime_dir)
    clients = []

    def editor(client_id):
        made = EditorClient(app.url, client_id)
        made.wait(lambda m: m.get("method") == "editor.state.ssot")
        clients.append(made)
        return made
    app.editor = editor
    yield app
    for made in clients:
        try:
            made.close()
        except Exception:
            pass


# -------------------------------------------------------------------------------- round trips

KILLED_BEFORE_ANSWER = """
import os, signal, sys
sys.path.insert(0, sys.argv[3])
from editor_channel_support import EditorClient

class Doomed(EditorClient):
    def _received(self, data):
        super()._received(data)
        if any(m.get("method") == sys.argv[2] for m in self.messages):
            os.kill(os.getpid(), signal.SIGKILL)  # asked, never answers

client = Doomed(sys.argv[1], "%s")
client.wait(lambda m: m.get("method") == "editor.state.ssot")
print("ready", flush=True)
client.wait(lambda m: False, timeout=600)
""" % K

ROUND_TRIP = """
import time
from app.apps.code_zov.monaco_editor.editor_ws import state, round_trips
asking = getattr(round_trips, ask)
started = time.monotonic()
try:
    await asking("rt-" + ask, client_instance_id=client, timeout_s=3.0)
    outcome = "answered"
except TimeoutError:
    outcome = "timeout"
result = {"outcome": outcome, "waiting": [len(state._SAVE_SNAPSHOT_WAITING), len(state._ISSUES_DUMP_WAITING)]}
"""


@pytest.mark.parametrize("ask, method", [
    ("editor_runtime_request_save_snapshot", "editor.save.snapshot.request"),
    ("editor_runtime_request_issues_dump", "editor.issues.dump.request"),
])
def test_a_client_killed_before_it_answers_ends_in_a_timeout(app, ask, method):
    doomed = subprocess.Popen([sys.executable, "-c", KILLED_BEFORE_ANSWER, app.url, method,
                               str(ROOT / "tests" / "e2e")], stdout=subprocess.PIPE, text=True)
    try:
        assert doomed.stdout.readline().strip() == "ready"
        result = app.debug.eval_bound("", ROUND_TRIP, ask=ask, client=K)
        assert doomed.wait(timeout=30) == -9  # it was asked, and died before answering
    finally:
        doomed.kill()
        doomed.wait()
    assert result == {"outcome": "timeout", "waiting": [0, 0]}


# ---------------------------------------------------------------------------- external change

def quiet(*clients):
    def total():
        return sum(len(client.messages) for client in clients)
    last, since = total(), time.monotonic()
    while time.monotonic() - since < SETTLE:
        time.sleep(0.05)
        if total() != last:
            last, since = total(), time.monotonic()


def external_opens(client):
    return [p for p in client.notifications(OPENED) if str(p.get("request_id", "")).startswith("ext_")]


def reported(app, *paths):
    """The watcher's notice of changed files, as it hands them to the app."""
    app.debug.eval_bound("from app.apps.code_zov import workspace_events\n", """
await workspace_events.publish_file_change_event(project, created_abs=[], changed_abs=paths, deleted_abs=[])
result = True
""", project=str(app.project), paths=[str(path) for path in paths])


WRITERS = {
    "plain": "open(sys.argv[1], 'w').write('written elsewhere\\n')",
    "rename": "open(sys.argv[1] + '.new', 'w').write('renamed over\\n'); os.rename(sys.argv[1] + '.new', sys.argv[1])",
}


def change_elsewhere(project, how):
    target = project / "F.txt"
    if how == "checkout":
        subprocess.run(["git", "checkout", "--", "F.txt"], cwd=project, check=True, capture_output=True)
    else:
        subprocess.run([sys.executable, "-c", "import os, sys\n" + WRITERS[how], str(target)], check=True)
    return target.read_bytes()


def showing_f(app):
    first, second = app.editor(A), app.editor(B)
    path = str(app.project / "F.txt")
    opened = [client.request("editor.open", {"path": path})["result"] for client in (first, second)]
    return first, second, path, opened[0]["base_sha256"]


@pytest.mark.parametrize("how", ["plain", "rename", "checkout"])
def test_a_mirrored_draft_survives_a_change_on_disk_that_its_windows_hear_of(app, how):
    first, second, path, base = showing_f(app)
    assert first.request("editor.mirror.publish", {"path": path, "content": "my draft", "base_sha256": base})[
        "result"] == {"ok": True}
    disk = change_elsewhere(app.project, how)
    reported(app, app.project / "F.txt")
    quiet(first, second)
    # Each window that shows the file hears what the disk holds now; the draft stays the document.
    for client in (first, second):
        notice, = external_opens(client)
        assert (notice["content"], notice["reason"], notice["has_draft"]) == (disk.decode(), "external_change", False)
    reopened = first.request("editor.open", {"path": path})["result"]
    assert (reopened["content"], reopened["has_draft"]) == ("my draft", True)
    refused = first.request("editor.save", {"path": path, "content": "my draft", "base_sha256": base})["result"]
    assert refused["error"] == "BASE_MISMATCH"
    assert refused["current_meta"]["sha256"] == hashlib.sha256(disk).hexdigest()
    assert (app.project / "F.txt").read_bytes() == disk
    assert f"[editor_ws] external change: kept unsaved draft for {path}" in worker_log_text(app.home)


def test_a_clean_file_changed_on_disk_reaches_each_window_once(app):
    first, second, path, _ = showing_f(app)
    disk = change_elsewhere(app.project, "rename")
    reported(app, app.project / "F.txt")
    quiet(first, second)
    for client in (first, second):
        notice, = external_opens(client)
        assert (notice["content"], notice["reason"], notice["has_draft"]) == (disk.decode(), "external_change", False)


def test_the_own_save_echo_is_swallowed_once(app):
    first, second, path, base = showing_f(app)
    saved = first.request("editor.save", {"path": path, "content": "saved here\n", "base_sha256": base})["result"]
    assert saved["ok"] is True
    reported(app, app.project / "F.txt")
    quiet(first, second)
    assert external_opens(first) == external_opens(second) == []
    reported(app, app.project / "F.txt")  # the same text again is no longer the save's echo
    quiet(first, second)
    assert [len(external_opens(client)) for client in (first, second)] == [1, 1]


def test_a_draft_equal_to_the_disk_is_cleared(app):
    first, second, path, base = showing_f(app)
    first.request("editor.mirror.publish", {"path": path, "content": "written elsewhere\n", "base_sha256": base})
    change_elsewhere(app.project, "plain")
    reported(app, app.project / "F.txt")
    quiet(first, second)
    for client in (first, second):
        notice, = external_opens(client)
        assert (notice["content"], notice["has_draft"]) == ("written elsewhere\n", False)
    assert first.request("editor.open", {"path": path})["result"]["has_draft"] is False


@pytest.mark.parametrize("case", ["shown by nobody", "deleted", "past the cap"])
def test_changes_that_send_nothing(app, case):
    first, second, path, _ = showing_f(app)
    target = app.project / "F.txt"
    if case == "shown by nobody":
        target = app.project / "G.txt"
        target.write_text("changed, unseen\n")
    elif case == "deleted":
        target.unlink()
    else:
        # Renamed over it: the project's watcher never finds the file cut short while it is written.
        (app.project / "F.new").write_bytes(b"x" * 384_001)
        os.replace(app.project / "F.new", target)
    reported(app, target)
    quiet(first, second)
    assert external_opens(first) == external_opens(second) == []
    if case == "past the cap":
        assert f"[editor_ws] external change: broadcast failed: " in worker_log_text(app.home)


@pytest.mark.parametrize("form", ["home", "link"])
def test_a_change_reported_through_another_spelling_of_the_path(app, workdir, form):
    first, second, path, _ = showing_f(app)
    home = app.home
    link = (workdir / "home" / "projlink") if form == "home" else (workdir / "projlink")
    link.symlink_to(app.project)
    spelled = "~/projlink/F.txt" if form == "home" else str(link / "F.txt")
    assert str(link).startswith(home) or form == "link"
    change_elsewhere(app.project, "plain")
    reported(app, spelled)
    quiet(first, second)
    assert [len(external_opens(client)) for client in (first, second)] == [1, 1]
    assert external_opens(first)[0]["path"] == path
