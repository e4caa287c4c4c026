"""The workbench as a person starts it in a project and keeps working through what goes away under the
page: scripts/start run inside a temporary git project, the server stopped and started again, the
worker killed, two windows on one file; and what the page shows on the way. Chromium scenarios of
tests/e2e/browser/recovery_page.mjs against the real server and worker; every scenario also fails on
a console error, a page error or a failed request outside the times the test takes something away."""

import contextlib
import hashlib
import hmac
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import time

import pytest
import requests

from apps_support import Api, start_apps_server, wait_for
from code_app_support import WORKER_DIR, requires_worker, start_code_app, steady_workers, workers_of
from conftest import ROOT, SERVER_BIN, TOKEN, start_server
from editor_channel_support import EditorClient, make_active_project
from ide_page_support import drive as drive_page
from ide_page_support import git_project, watcher_mode

pytestmark = requires_worker

FILES = {"README.md": "# demo\n", "src/main.py": "print('hello')\n", "src/util.py": "X = 1\n",
         "src/notes.txt": "one\ntwo\n"}
# The tree the tests run from (build/server/zov-server below it).
BUILD = SERVER_BIN.parent.parent
# What a start on a built, unchanged tree must leave as it was: ninja's log (no command ran), the
# programs it starts, the node packages' install stamp and the copied browser files' stamp
# (bench/ide_page.mjs measures how long such a start takes).
UNTOUCHED_BY_A_START = [BUILD / ".ninja_log", SERVER_BIN, BUILD / "worker" / "code-zov-worker",
                        BUILD / "worker" / "tools" / "watchexec", ROOT / "node_modules" / ".zov-lock-sha256",
                        ROOT / "app" / "apps" / "code_zov" / "static" / "vendor" / ".zov-vendor-stamp"]


@pytest.fixture
def project(workdir):
    return git_project(workdir / "repo", FILES)


def drive(server, project, scenario, asks=None, **extra):
    return drive_page("recovery_page", server, project, scenario, asks=asks, **extra)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def start_script(env, folder):
    """scripts/start run in `folder` (the server it ends in keeps its pid); a Server once it serves.
    The bound is wide: the script installs and builds what is missing first."""
    return start_server(env, folder, timeout=900, command=[str(ROOT / "scripts" / "start")])


def stamps(paths):
    return {str(path): (stat.st_size, stat.st_mtime_ns, stat.st_ino) for path in paths for stat in [path.stat()]}


def started_again(env, folder):
    server = start_script(env, folder)
    try:
        assert requests.get(server.url + "/api/health", timeout=10).status_code == 200
    finally:
        server.stop()


def test_started_in_a_project_by_scripts_start(server_env, project):
    env = dict(server_env, BUILD_DIR=str(BUILD))
    server = start_script(env, project)
    try:
        seen = drive(server, project, "start_in_project", printed=server.printed_url)
    finally:
        server.stop()
    assert server.printed_url.startswith(server.url + "/app/code_zov?token=") and seen["landed"] == "/app/code_zov"
    assert seen["apps"] == ["Code"] and seen["mentionsServiceWorker"] is False
    assert "starting…" in seen["statuses"]
    assert seen["project"] == str(project)
    assert {"README.md", "src"} <= set(seen["tree"]) and ".git" not in seen["tree"]
    assert seen["title"] == "repo — Code"
    # The second start, on the tree the first one built: nothing to build, nothing to install.
    before = stamps(UNTOUCHED_BY_A_START)
    started_again(env, project)
    assert stamps(UNTOUCHED_BY_A_START) == before


class Restartable:
    """The code app's server on a port of its own, stopped and started again on the same port."""

    def __init__(self, env):
        self.env = dict(env, PATH=f"{WORKER_DIR}:{os.environ['PATH']}", ZOV_SERVER_PORT=str(free_port()))
        self.server = None

    def start(self):
        self.server = start_apps_server(self.env, ROOT, [ROOT / "app" / "apps"])
        self.url = self.server.url

    def stop(self):
        code, _ = self.server.stop()
        assert code == 0

    def kill_worker(self):
        self._kill_the_worker()

    def kill_worker_until_replaced(self):
        """Kills the code app's worker and returns once the app's page comes from the one the server
        starts in its place: a page that still looks ready right after the kill has not seen it yet."""
        killed = self._kill_the_worker()

        def replaced():
            workers = workers_of(self.server.proc.pid)
            if not workers or killed in workers:
                return False
            with contextlib.suppress(requests.RequestException):
                return requests.get(self.url + "/api/app/code_zov/static/index.html", timeout=5).status_code == 200
            return False

        wait_for(replaced, timeout=60, interval=0.1)

    def _kill_the_worker(self):
        deadline = time.monotonic() + 60
        while len(workers := workers_of(self.server.proc.pid)) != 1:
            assert time.monotonic() < deadline, workers
            time.sleep(0.1)
        os.kill(workers[0], signal.SIGKILL)
        return workers[0]


@pytest.fixture
def restartable(server_env, project):
    make_active_project(server_env, project)
    served = Restartable(server_env)
    served.start()
    start_code_app(Api(served.server))
    yield served
    if served.server.proc.poll() is None:
        served.server.stop()


@pytest.mark.parametrize("reload", [False, True])
def test_what_is_typed_while_the_server_is_away_is_kept_and_saved(restartable, project, reload):
    seen = drive(restartable, project, "offline_save", asks={"stop": restartable.stop, "start": restartable.start},
                 reload=reload)
    assert seen["waiting"] == "Not connected: the save waits for the connection and happens when it returns."
    assert seen["notice"] == ""
    if reload:
        assert "net::ERR_CONNECTION_REFUSED" in seen["reloadedWhileAway"]
    expected = "print('hello')\nprint('online')\nprint('offline')\n"
    assert seen["disk"] == expected == (project / "src" / "main.py").read_text()
    assert seen["text"].startswith(expected.rstrip("\n")) and seen["bar"] is False


class Squatter:
    """Another user (nobody) on the server's address while the server is away, answering every
    connection as itself and keeping what each one sent (tests/e2e/loopback_squatter.py)."""

    def __init__(self, port):
        self.port = port
        self.proc = None
        self.received = None

    def bind(self):
        self.proc = subprocess.Popen(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3",
                                      str(ROOT / "tests" / "e2e" / "loopback_squatter.py"),
                                      json.dumps([["127.0.0.1", self.port]])],
                                     env={"PATH": "/usr/bin:/bin", "HOME": "/"}, cwd="/", stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        binds = json.loads(self.proc.stdout.readline() or self.proc.stderr.read())
        assert binds == {f"127.0.0.1:{self.port}": "bound"}, binds

    def leave(self):
        self.proc.stdin.close()
        self.received = json.loads(self.proc.stdout.readline())
        self.proc.wait(timeout=30)


@pytest.mark.skipif(os.geteuid() != 0, reason="setpriv to another user needs root")
def test_a_page_waiting_for_the_server_sends_nothing_of_the_token_to_another_user_on_its_port(restartable, project):
    squatter = Squatter(int(restartable.env["ZOV_SERVER_PORT"]))
    try:
        seen = drive(restartable, project, "squatted_while_away",
                     asks={"stop": restartable.stop, "squat": squatter.bind, "unsquat": squatter.leave,
                           "start": restartable.start})
    finally:
        if squatter.proc and squatter.proc.poll() is None:
            squatter.proc.kill()
    # A connection the browser opened ahead and sent nothing on carries nothing.
    heads = [each["head"] for each in squatter.received if each["head"]]
    carrying = [head for head in heads if TOKEN in head or "zov-token-" in head.lower()
                or "authorization:" in head.lower()]
    assert carrying == [], ([i for i, head in enumerate(heads) if "sw.js" in head], len(heads))
    # Each page asked, without credentials, for a proof the other program could not give.
    assert heads and all(re.match(r"GET /api/server-proof\?nonce=[0-9a-f]{64} HTTP/1.1\r\n", head) for head in heads)
    other = ("Something else answers at this address, not this workbench's server: this page sends it nothing and "
             "waits for the server.")
    assert (seen["shell"], seen["index"]) == (other, other)
    assert seen["ide"] != "online" and seen["alone"] == "not connected: something else answers at this address"
    assert seen["indexAfter"] == "connected"


def test_a_save_made_offline_on_a_file_changed_meanwhile_lands_as_a_conflict(restartable, project):
    seen = drive(restartable, project, "offline_save_conflict",
                 asks={"stop": restartable.stop, "start": restartable.start})
    assert seen["jumpedAway"] == "Ln 2, Col 1"
    assert seen["bar"].startswith("main.py changed on disk since this text was edited from it.")
    assert seen["actions"] == ["Reload from disk", "Overwrite", "Compare"]
    typed = "print('hello')\nprint('online')\nprint('offline')\n"
    assert seen["disk"] == "changed meanwhile\n" == (project / "src" / "main.py").read_text()
    assert seen["text"].startswith(typed.rstrip("\n")) and seen["dirty"] == "true"
    assert seen["stored"] == {"text": typed, "saveWanted": False}


def test_closing_an_edited_tab_saves_it_or_drops_its_draft(server_env, project):
    # Watched by the worker, the page lists no folder again by itself: only what it is told moves its marks.
    make_active_project(server_env, project)
    watcher_mode(server_env, project, "watchexec")
    server = start_apps_server(dict(server_env, PATH=f"{WORKER_DIR}:{os.environ['PATH']}"), ROOT, [ROOT / "app" / "apps"])
    try:
        start_code_app(Api(server))
        seen = drive(server, project, "close_save_or_drop")
        assert seen["watcher"] == "watchexec"
        assert seen["folderMarked"] is True and seen["folderUnmarked"] is True
        assert seen["droppedDisk"] == FILES["src/notes.txt"] == (project / "src" / "notes.txt").read_text()
        assert seen["reopened"].startswith("one\ntwo") and "dropped" not in seen["reopened"]
        assert seen["reopenedDirty"] == "false"
        assert seen["savedDisk"] == "# demo\nsaved\n" == (project / "README.md").read_text()
        # The worker keeps no draft of either file.
        editor = EditorClient(server.url, "client_closecheck01")
        try:
            for rel in ("README.md", "src/notes.txt"):
                opened = editor.request("editor.open", {"path": str(project / rel)})["result"]
                assert (opened["content"], opened["has_draft"]) == ((project / rel).read_text(), False), rel
        finally:
            editor.close()
    finally:
        server.stop()


def test_a_killed_worker_is_started_again_once_by_itself(restartable, project):
    seen = drive(restartable, project, "worker_killed", asks={"kill": restartable.kill_worker})
    assert "stopped: killed by signal 9 (SIGKILL); starting it again…" in seen["statuses"]
    assert "print('draft')" in seen["text"] and seen["dirty"] == "true"
    assert "before-42" in seen["terminal"] and seen["newTerminalOffered"] is True
    assert seen["second"] == "stopped: killed by signal 9 (SIGKILL). It stopped twice within a minute."
    assert seen["startOffered"] is True and "print('draft')" in seen["textAfterStart"]


def test_keys_typed_across_a_second_kill_within_a_minute_are_kept(restartable, project):
    seen = drive(restartable, project, "typing_across_a_second_kill", asks={"kill": restartable.kill_worker})
    assert seen["statusBar"] == "worker stopped"
    assert seen["text"] == seen["textLater"] == seen["reloaded"] == seen["expected"], seen
    # The other window on the file follows the draft.
    assert seen["other"] == seen["expected"]
    assert (project / "src" / "main.py").read_text() == FILES["src/main.py"]


@pytest.mark.parametrize("behind", [False, True])
def test_a_tab_opened_while_the_server_was_away_reads_its_file_once_it_is_back(restartable, project, behind):
    seen = drive(restartable, project, "opened_while_away", behind=behind,
                 asks={"stop": restartable.stop, "start": restartable.start})
    assert seen["refusal"] == "Not connected: util.py opens when the connection is back."
    assert seen["text"] == FILES["src/util.py"] and seen["refusalAfter"] == "", seen
    assert seen["shown"].startswith("X = 1")


def test_a_tab_and_go_to_file_asked_while_the_worker_is_stopped_say_so_and_come_once_it_is_back(restartable, project):
    seen = drive(restartable, project, "opened_while_the_worker_is_stopped", asks={"kill": restartable.kill_worker})
    assert seen["refusal"] == "The worker is stopped: util.py opens when it is back."
    assert seen["goto"] == "The worker is stopped: the project's files are listed when it is back."
    assert seen["text"] == FILES["src/util.py"] and seen["refusalAfter"] == "", seen
    assert "src/util.py" in seen["listed"] and "src/main.py" in seen["listed"], seen["listed"]


def test_a_quit_while_the_page_is_open_leaves_one_worker_listed_and_serving(restartable, project):
    server = restartable.server
    api = Api(server)
    seen = drive(restartable, project, "quit_while_open",
                 asks={"quit": lambda: api.data(api.post("/api/apps/code_zov/quit")) and None,
                       "workers": lambda: json.dumps(steady_workers(server, api, restartable.env["HOME"]))})
    workers = json.loads(seen["workers"])
    assert len(workers["pids"]) == 1 and workers["listed"] == workers["shells"], (workers, seen["statuses"])
    assert api.readiness("code_zov")["shell_id"] == workers["listed"][0]
    assert seen["text"].startswith("X = 1")


ENDED_NAME = re.compile(r"(.+) \(ended \d\d:\d\d:\d\d(?:, \d+)?\)")


def unended(name):
    """An ended terminal's name without the time it ended, which it must hold."""
    named = ENDED_NAME.fullmatch(name)
    assert named, name
    return named.group(1)


def unended_keys(screens):
    return {unended(name): words for name, words in screens.items()}


def test_terminals_ended_by_a_server_restart_become_one_ended_tab_and_no_number_shows_twice(restartable, project):
    seen = drive(restartable, project, "terminals_after_restart",
                 asks={"stop": restartable.stop, "start": restartable.start})
    assert seen["before"] == ["Terminal 1 live", "Terminal 2 live"]
    # The one in front keeps its screen and offers a new terminal in its place.
    assert seen["restart1"] == seen["restart2"] == ["Ended closed"]
    assert (seen["screen1"], seen["offered1"], seen["screen2"], seen["offered2"]) == (True, True, True, True)
    assert seen["new1"] == seen["new2"] == ["Ended closed", "Terminal 1 live"]
    # The ended ones are named with the time they ended: apart from each other and from the new "Terminal 1".
    assert [unended(name) for name in seen["endedNames"]] == ["Terminal 1", "Terminal 2", "Terminal 1"], seen
    assert len(set(seen["endedNames"])) == 3
    assert seen["afterMemberClose"] == seen["endedNames"][1:] and seen["keyboardOnName"] is True
    assert seen["afterClose"] == ["Terminal 1 live"]


@pytest.mark.parametrize("how", ["restart", "kill"])
def test_play_after_a_restart_runs_in_a_new_terminal_and_the_ended_ones_keep_their_names(restartable, project, how):
    seen = drive(restartable, project, "play_after_restart", how=how,
                 asks={"restart": restartable.stop, "start": restartable.start, "kill": restartable.kill_worker})
    # Nothing unsaved: no question, before the restart and after it.
    assert (seen["before"], seen["after"]) == ("ran", "ran")
    assert seen["tabsBefore"] == ["server live", "Terminal 2 live"]
    assert seen["ended"] == ["Ended closed"] and [unended(name) for name in seen["endedNames"]] == ["server", "Terminal 2"]
    assert unended_keys(seen["endedScreens"]) == {"server": ["first-41"], "Terminal 2": ["second-42"]}
    assert seen["said"] == ["Running active file in terminal"]
    assert seen["tabsAfterPlay"] == ["Ended closed", "Terminal 1 live"]
    assert seen["tabsAfterNew"] == ["Ended closed", "Terminal 1 live", "Terminal 2 live"]
    # An edit is asked about, then saved and run.
    assert seen["edited"] == "asked" and seen["disk"] == "print('hello')\nprint('edited')\n"


def test_two_windows_that_both_edited_keep_both_texts(restartable, project):
    seen = drive(restartable, project, "both_edited")
    assert "also edited in another window" in seen["bar"] and seen["diffTabs"] == 0
    assert "mine = 1" in seen["mine"] and "theirs = 2" not in seen["mine"]
    assert "theirs = 2" in seen["theirs"]
    assert "theirs = 2" in seen["diff"] and "mine = 1" in seen["diff"]
    assert (project / "src" / "util.py").read_text() == FILES["src/util.py"]


# Lengths about the 64-byte blocks and their 9 bytes of padding, and text beyond ASCII.
@pytest.mark.parametrize("text", ["", "abc", "x" * 55, "x" * 56, "x" * 64, "x" * 119, "é✓€𝄞 text\n" * 50,
                                  "y" * 100_000])
def test_the_page_hashes_texts_as_the_worker_does_without_the_browsers_digest(text):
    assert sha256_check([text]) == [hashlib.sha256(text.encode()).hexdigest()]
    # The MAC with which the server proves itself to a waiting page, under a key of the server's length.
    key = bytes(range(32))
    assert sha256_check([text], key.hex()) == [hmac.new(key, text.encode(), "sha256").hexdigest()]


def sha256_check(texts, *key):
    out = subprocess.run([shutil.which("node") or "node", str(ROOT / "tests" / "e2e" / "browser" / "sha256_check.mjs"),
                          json.dumps(texts), *key], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


@pytest.fixture
def active(server_env, project):
    make_active_project(server_env, project)
    env = dict(server_env, PATH=f"{WORKER_DIR}:{os.environ['PATH']}")
    server = start_apps_server(env, ROOT, [ROOT / "app" / "apps"])
    start_code_app(Api(server))
    yield server
    if server.proc.poll() is None:
        server.stop()


def test_what_a_person_sees(server_env, workdir, project):
    other = git_project(workdir / "other", {"a.txt": "a\n"})
    make_active_project(server_env, other)
    make_active_project(server_env, project)
    env = dict(server_env, PATH=f"{WORKER_DIR}:{os.environ['PATH']}")
    server = start_apps_server(env, ROOT, [ROOT / "app" / "apps"])
    try:
        start_code_app(Api(server))
        seen = drive(server, project, "what_a_person_sees", other=str(other))
    finally:
        server.stop()
    assert seen["title"] == "repo — Code"
    assert seen["gitRows"] == 0
    main, util = project / "src" / "main.py", project / "src" / "util.py"
    assert seen["statusEdited"] == f"{main} (unsaved)"
    assert seen["statusOther"] == str(util)
    assert seen["noticeSaved"] == "Saved." and seen["noticeAtConflict"] == ""
    assert "Save the changes to main.py before closing?" in seen["closeAsks"] and seen["tabAfterCancel"] == 1
    assert seen["folderMissing"] == "Folder not found: /no/such/folder"
    assert seen["recentAsks"].startswith(f"Switch the project to {other}?")
    assert seen["projectAfterCancel"] == str(project)


def test_the_dragged_layout_is_remembered(active, project):
    seen = drive(active, project, "layout_remembered")
    assert seen["dragged"]["side"] > seen["initial"]["side"] + 60
    assert seen["dragged"]["panel"] > seen["initial"]["panel"] + 50
    assert seen["reloaded"] == seen["dragged"]


def test_a_new_window_opens_the_projects_tabs(active, project):
    seen = drive(active, project, "tabs_in_new_window")
    assert set(seen["tabs"]) == {str(project / "README.md"), str(project / "src" / "util.py")}


def restarted(served, project, scenario, **extra):
    served.start()
    try:
        start_code_app(Api(served.server))
        return drive(served, project, scenario, asks={"stop": served.stop, "start": served.start}, **extra)
    finally:
        if served.server.proc.poll() is None:
            served.server.stop()


def test_a_terminal_ended_by_a_restart_keeps_its_screen_when_the_first_list_after_it_fails(server_env, project):
    make_active_project(server_env, project)
    seen = restarted(Restartable(server_env), project, "ended_when_the_first_list_fails")
    assert (seen["spoiled"], seen["endedScreen"]) == (1, True), seen


def test_ended_terminals_closed_in_one_window_go_from_the_other(server_env, project):
    make_active_project(server_env, project)
    seen = restarted(Restartable(server_env), project, "ended_closed_in_another_window")
    assert "Ended" not in seen["secondTabs"], seen


def test_an_untracked_files_tab_keeps_its_mark_through_a_restart_and_a_play(server_env, project):
    (project / "src" / "new.py").write_text("print('played-' + 'new')\n")
    make_active_project(server_env, project)
    seen = restarted(Restartable(server_env), project, "marks_after_restart_and_play")
    marks = [seen[when] for when in ("before", "afterRestart", "afterPlay")]
    assert marks == [{"git": "untracked", "letter": "U"}] * 3


@pytest.mark.parametrize("reload", [False, True])
def test_ended_terminals_keep_their_names_and_screens_through_reloads_and_restarts_until_closed(server_env, project,
                                                                                               reload):
    make_active_project(server_env, project)
    seen = restarted(Restartable(server_env), project, "ended_across_reloads_and_restarts", reload=reload)
    assert unended_keys(seen["firstScreens"]) == {"first": ["first-41"]}
    assert unended_keys(seen["secondScreens"]) == {"first": ["first-41"], "Terminal 1": ["second-42"]}
    # kept through the reload and the second restart as they were named when they ended
    assert set(seen["firstScreens"]) < set(seen["secondScreens"])
    assert seen["afterClose"] == ["Terminal 1 live"]


def test_the_terminal_loads_once_the_server_is_back_after_its_code_failed_to_load(server_env, project):
    make_active_project(server_env, project)
    seen = restarted(Restartable(server_env), project, "terminal_loads_after_a_failed_fetch")
    assert seen["failed"].startswith("The terminal could not be loaded: ")
    assert (seen["tabs"], seen["notice"]) == (["Terminal 1 live"], "")


def test_keys_typed_while_a_server_started_in_another_folder_takes_the_port_stay_in_their_file(server_env, workdir):
    db = "DB = 'here'\n"
    here = git_project(workdir / "here", {"db.py": db})
    other_db = "DB = 'there'\n"
    there = git_project(workdir / "there", {"db.py": other_db})
    make_active_project(server_env, there)
    make_active_project(server_env, here)
    served = Restartable(server_env)
    served.start()
    started = []
    try:
        start_code_app(Api(served.server))
        seen = drive(served, here, "typing_while_a_new_server_takes_the_port", other=str(there),
                     asks={"takeover": lambda: started.append(start_script(dict(served.env, BUILD_DIR=str(BUILD)), there))})
    finally:
        for server in [served.server, *started]:
            if server.proc.poll() is None:
                server.stop()
    typed = seen["typed"]
    assert seen["notice"].startswith(f"A new server was started on this port in {there}."), seen["notice"]
    assert "in another window" not in seen["notice"]
    assert seen["otherDb"] in (None, other_db) and (there / "db.py").read_text() == other_db, seen
    assert seen["readOnly"] == 0 and "readOnlySeen" not in seen, (seen.get("readOnlySeen"), seen["tabs"], typed)
    kept = seen["db"].removeprefix(db)
    assert typed.startswith(kept), (typed, seen["db"])
    # Every key a document of the page got is in db.py or said to be dropped; a key the browser got
    # between two documents reached none.
    said = re.search(r"(\d+) keys? pressed while the window changed projects", seen["notice"])
    dropped = int(said.group(1)) if said else 0
    assert seen["received"] <= len(kept) + dropped <= len(typed), (typed, kept, seen["received"], seen["notice"])
