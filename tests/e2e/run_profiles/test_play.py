"""Play in the real worker under zov-server, from UI clients on "/ui_ipc" through the server's
proxy, with an editor client holding the unsaved buffer: a dev server profile launched, reached
through its run-target tunnel by a relay (requests and headless Chromium) and stopped; the terminal
road; a URL that never answers."""

import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import threading
import urllib.parse
from pathlib import Path

import pytest
import requests
import websocket

from apps_support import Api, pid_alive, wait_for
# The fixtures are used by name.
from code_app_support import debug_code_server, page_preview_turn  # noqa: F401
from code_app_support import RuntimeDebug, node_runs_typescript, requires_worker, start_code_app, workers_of
from conftest import ROOT
from editor_channel_support import EditorClient, UiClient, make_active_project
from run_target_support import Relay, free_port, refused, silent_port
from terminal.terminal_client import TerminalClient
from terminal.terminal_worker import PRELUDE
from test_host_requests import SnapshotAnswerer
from test_open_state_fanout import open_file, quiet
from ui_ipc_support import UiClient as PlainUiClient

pytestmark = requires_worker

A = "client_aaaaaaaaaaaa"
B = "client_bbbbbbbbbbbb"
SURFACE_SCRIPT = ROOT / "tests" / "e2e" / "browser" / "run_profile_surface.mjs"


@pytest.fixture
def app(debug_code_server, server_env, workdir):
    project = workdir / "proj"
    project.mkdir()
    (project / "tool.py").write_text("print('on disk')\n")
    make_active_project(server_env, project)
    start_code_app(Api(debug_code_server))
    app = type("App", (), {})()
    app.url, app.project, app.clients = debug_code_server.url, project, []
    app.api = Api(debug_code_server)
    app.debug = RuntimeDebug(debug_code_server, debug_code_server.runtime_dir)
    app.port = urllib.parse.urlsplit(app.url).port
    yield app
    for client in app.clients:
        client.close()


def profiles(app, *entries):
    (app.project / ".code_zov").mkdir(exist_ok=True)
    (app.project / ".code_zov" / "run_profiles.json").write_text(json.dumps(list(entries)))


def surface_slots(app):
    return app.debug.eval(
        "from app.apps.code_zov.ui_ipc.sidebar_window_state import get_sidebar_window_state\n"
        "result = {h: s for h, s in get_sidebar_window_state()['slots'].items() if s.get('runProfileSurface')}\n")


def play(ui, params):
    return ui.request("ui.host.file.run", params)


def test_a_dev_server_through_its_tunnel_and_its_stop(app):
    port = free_port()
    (app.project / "site").mkdir()
    (app.project / "site" / "hello.txt").write_text("hello\n")
    url = f"http://127.0.0.1:{port}/"
    profiles(app, {"profileId": "web", "runner": "custom", "include": ["*.py"], "cwd": "site",
                   "exec": f"/usr/bin/python3 -m http.server {port} --bind 127.0.0.1", "port": port,
                   "sidebarUrl": url})
    editor = EditorClient(app.url, A)
    uis = [UiClient(app.url, A), UiClient(app.url, B)]
    native = PlainUiClient(app.url, "source=android_native&client_id=phone")
    app.clients += [editor, *uis, native]
    tool = app.project / "tool.py"
    open_file(editor, tool)
    quiet(editor, *uis, native)
    # The editor holds an unsaved edit, which its page says: asked about before it is written.
    asked = play(uis[0], {"path": str(tool), "activeFileUnsaved": True})["result"]
    assert "data" in asked, asked
    asked = asked["data"]
    assert (asked["action"], asked["saveDrafts"]) == ("confirmDraftSave", "included")
    base = hashlib.sha256(tool.read_bytes()).hexdigest()
    answerer = SnapshotAnswerer(editor, str(tool), "print('saved')\n", base)
    answer = play(uis[0], {"path": str(tool), "confirmDraftSave": True,
                           "draftSaveConfirmationKey": asked["confirmationKey"]})["result"]
    answerer.thread.join(30)
    assert answer["ok"] is True, answer
    data = answer["data"]
    assert tool.read_text() == "print('saved')\n"
    assert (data["action"], data["profileId"], data["reused"], data["message"]) == (
        "runProfile", "web", False, f"Run profile 'web' started; opened {url}")
    route = data["sidebar"]["slot"]["runTargetRoute"]
    assert route["primary"]["originalUrl"] == url and route["shellId"] == data["shell_id"]
    (slot,) = surface_slots(app).values()
    assert slot["runProfileSurface"]["shellId"] == data["shell_id"] and slot["url"] == url
    listed = app.api.data(app.api.get("/api/run-targets/routes"))
    assert wait_for(lambda: native.of("ui.runTarget.routes.changed")[-1] == listed or None)
    for ui in uis:
        wait_for(lambda ui=ui: any(p.get("source") == f"{A}:run_profile_started"
                                   for p in ui.of("ui.runProfile.state.changed")) or None)

    relay = Relay(f"ws://127.0.0.1:{app.port}{route['primary']['tunnelPath']}")
    try:
        direct = requests.get(url + "hello.txt", timeout=30)
        relayed = requests.get(relay.url + "hello.txt", timeout=30)
        assert (relayed.status_code, relayed.content) == (direct.status_code, direct.content) == (200, b"hello\n")
        shown = subprocess.run([shutil.which("node") or "node", str(SURFACE_SCRIPT), relay.url], cwd=ROOT,
                               capture_output=True, text=True, timeout=120)
        assert shown.returncode == 0, shown.stderr + shown.stdout
        page = json.loads(shown.stdout.strip().splitlines()[-1])
        assert page["status"] == 200 and "hello.txt" in page["text"] and page["errors"] == []
    finally:
        relay.close()

    pid = shell_pid(app, data["shell_id"])
    stopped = uis[1].request("ui.host.runProfile.stop", {"profileId": "web"})["result"]
    assert stopped["ok"] is True and (stopped["data"]["stopped"], stopped["data"]["message"]) == (
        True, "Run profile 'web' stopped")
    wait_for(lambda: not pid_alive(pid))
    wait_for(lambda: refused(port))
    with pytest.raises(websocket.WebSocketBadStatusException) as gone:
        websocket.create_connection(f"ws://127.0.0.1:{app.port}{route['primary']['tunnelPath']}", timeout=30)
    assert gone.value.status_code == 404
    assert surface_slots(app) == {}


def test_the_terminal_road(app):
    (app.project / "scripts").mkdir()
    go = app.project / "go"
    (app.project / "scripts" / "hello.py").write_text(
        "import os, time\n"
        f"while not os.path.exists({str(go)!r}):\n    time.sleep(0.05)\nprint('played ' + 'here', flush=True)\n")
    (app.project / "notes.txt").write_text("text\n")
    editor = EditorClient(app.url, A)
    uis = [UiClient(app.url, A), UiClient(app.url, B)]
    app.clients += [editor, *uis]
    open_file(editor, app.project / "scripts" / "hello.py")
    quiet(editor, *uis)
    # nothing unsaved: no question, and the save step finds the buffer clean
    base = hashlib.sha256((app.project / "scripts" / "hello.py").read_bytes()).hexdigest()
    answerer = SnapshotAnswerer(editor, str(app.project / "scripts" / "hello.py"),
                                (app.project / "scripts" / "hello.py").read_text(), base)
    answer = play(uis[0], {"path": "scripts/hello.py"})["result"]
    answerer.thread.join(30)
    assert answer["ok"] is True, answer
    data = answer["data"]
    assert (data["action"], data["message"]) == ("terminal", "Running active file in terminal")
    assert str(app.project / "scripts" / "hello.py") in data["command_preview"]
    for ui in uis:
        assert ui.wait("ui.terminal.open") == data
    terminal = TerminalClient(app.url)
    app.clients.append(terminal)
    terminal.registered(shellId=data["shell_id"])
    go.write_text("")
    terminal.wait_output(data["shell_id"], b"played here")

    open_file(editor, app.project / "notes.txt")
    quiet(editor, *uis)
    with editor.changed:
        editor.messages.clear()  # the answerer takes the first snapshot request it finds
    SnapshotAnswerer(editor, str(app.project / "notes.txt"), "text\n",
                     hashlib.sha256(b"text\n").hexdigest())
    assert play(uis[0], {"path": str(app.project / "notes.txt")})["result"] == {
        "ok": False, "error": "No run profile or default runner for this file", "data": {"action": "none"}}


# The shells a terminal may run, as the command text it starts: `env` starts a bash that marks no
# prompt (a shell the workbench does not know).
SHELLS = {"bash": "bash -l -i", "zsh": "zsh -l -i", "fish": "fish -l -i", "sh": "sh -l -i",
          "unmarked": "env bash --norc -i"}
# A prompt and a continuation prompt of their own, so that the output tells when the shell shows one
# (the words are cut, so that their echo does not), and what the output ends with then. sh keeps its
# own prompt, which carries the mark.
PROMPTS = {"fish": ("function fish_prompt; echo -n 'PS'1'> '; end\n", rb"PS1> "),
           "sh": ("PS2='CO''NT> '; echo READY-$((1+1))\n", rb"READY-2\r\n[#$] $"),
           "posix": ("PS1='PS''1> '; PS2='CO''NT> '\n", rb"PS1> ")}
# What a terminal is left doing, typed in bash, zsh and sh ("posix") and in fish, with what its output
# shows once the shell has taken it (a pattern), or the steps of that; `{f}` is a file, which the
# command must not reach.
STATES = {
    "at its prompt": {"posix": [], "fish": []},
    "a here-document open": {"posix": ("cat <<'EOF' > {f}\n", b"CONT> ")},
    "a quote open": {"posix": ('echo "OPEN-\n', b"CONT> "), "fish": ('echo "OPEN-\n', b'OPEN-\r\r\n')},
    "a while-read loop": {"posix": ('echo start > {f}; while read -r l; do echo "GOT[$l]" >> {f}; done\n', None),
                          "fish": ('echo start > {f}; while read -l l; echo "GOT[$l]" >> {f}; end\n', None)},
    "read -r v": {"posix": ("echo WAITING-$((1+1)); read -r v\n", b"WAITING-2"),
                  "fish": ("echo WAITING-(math 1+1); read v\n", b"WAITING-2")},
    "exec cat > f": {"posix": ("exec cat > {f}\n", None), "fish": ("exec cat > {f}\n", None)},
    "a line half typed": {"posix": ("sort a >", b"sort a >"), "fish": ("sort a >", b"sort a >")},
    "a line typed and cancelled": {
        "posix": [("sort a >", b"sort a >"), ("\x03", rb"sort a >[\s\S]*PS1> ")],
        "fish": [("sort a >", b"sort a >"), ("\x03", rb"sort a >[\s\S]*PS1> ")],
        "sh": [("sort a >", b"sort a >"), ("\x03", rb"sort a >[\s\S]*[#$] ")]},
}
FREE = {"at its prompt", "a line typed and cancelled", "never typed into"}
CASES = [(shell, state) for shell in ("bash", "zsh", "fish", "sh") for state, typed in STATES.items()
         if shell in typed or shell != "fish" and "posix" in typed]
CASES += [("unmarked", "never typed into"), ("unmarked", "typed into, at its prompt")]
ESCAPES = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]|\x1b\][^\x07]*\x07|\x1b[()][A-Z0-9]|\x1b[=>]")


def shell_pid(app, shell_id):
    return app.debug.eval_bound(PRELUDE, "result = (await m.get_shell(s)).pid", s=shell_id)


def project_terminal(app, command):
    """A terminal of the project running `command`, made the one Play types into."""
    return app.debug.eval_bound(PRELUDE, """
created = await terminal_shell.create_editor_shell(cwd=p, shell_cmd=c, project_path=p, sequence=1)
h.set_terminal_shell_id(created["id"], p)
sidecar = ProjectSidecar.load_or_create(p)
sidecar.add_terminal_shell_id(created["id"])
sidecar.save()
result = created["id"]
""", p=str(app.project), c=command)


def shown(terminal, shell_id):
    """The terminal's output as text, without the escapes a shell paints its line with."""
    return ESCAPES.sub(b"", terminal.output(shell_id))


def texts_of(value):
    if isinstance(value, dict):
        return b"".join(texts_of(item) for item in value.values())
    if isinstance(value, list):
        return b"".join(texts_of(item) for item in value)
    return value if isinstance(value, bytes) else str(value).encode()


def play_me(app, editor, ui):
    """Play of a script that prints once it is told to: the terminal it ran in, a client of that
    terminal and the replay it registered with."""
    script, go = app.project / "play_me.py", app.project / "go"
    script.write_text(f"import os, time\nwhile not os.path.exists({str(go)!r}):\n    time.sleep(0.05)\n"
                      "print('played ' + 'here', flush=True)\n")
    open_file(editor, script)
    quiet(editor, ui)
    answerer = SnapshotAnswerer(editor, str(script), script.read_text(),
                                hashlib.sha256(script.read_bytes()).hexdigest())
    answer = play(ui, {"path": str(script)})["result"]
    answerer.thread.join(30)
    assert answer["ok"] is True, answer
    played_in = answer["data"]["shell_id"]
    other = TerminalClient(app.url)
    app.clients.append(other)
    _, replayed = other.registered(shellId=played_in)
    go.write_text("")
    other.wait_output(played_in, b"played here", timeout=90)
    go.unlink()
    return played_in, other, replayed


# Play types its command only into a terminal whose shell waits at its main prompt with nothing typed
# since that prompt: in a here-document, a quote, a program or a builtin reading its input, or on a
# half-typed line, the command would be the program's input or part of the line, so it runs in a
# terminal of its own and the busy one gets nothing of it. A shell that marks no prompt is taken for
# free only while nothing was ever typed into it. The marks never show in the terminal.
@pytest.mark.parametrize("shell, busy", CASES)
def test_play_types_only_at_a_shells_main_prompt(app, shell, busy):
    if shutil.which(shell if shell != "unmarked" else "bash") is None:
        pytest.skip(f"no {shell} on this machine")
    caught = app.project / "caught.txt"
    editor, ui, terminal = EditorClient(app.url, A), UiClient(app.url, A), TerminalClient(app.url)
    app.clients += [editor, ui, terminal]
    terminal_id = project_terminal(app, SHELLS[shell])
    terminal.registered(shellId=terminal_id)
    free = busy in FREE
    if busy != "never typed into":
        text, prompt = PROMPTS.get(shell, PROMPTS["posix"])
        terminal.type(text, shell_id=terminal_id)
        wait_for(lambda: re.search(prompt, shown(terminal, terminal_id)), timeout=90)
    typed = STATES.get(busy, {})
    steps = typed.get(shell, typed.get("posix", []))
    for text, needle in steps if isinstance(steps, list) else [steps]:
        terminal.type(text.replace("{f}", str(caught)), shell_id=terminal_id)
        if needle:
            wait_for(lambda: re.search(needle, shown(terminal, terminal_id)), timeout=90)
        elif busy == "exec cat > f":
            pid = shell_pid(app, terminal_id)
            wait_for(lambda: Path(f"/proc/{pid}/cmdline").read_bytes().startswith(b"cat\0"), timeout=90)
        else:
            wait_for(lambda: caught.exists() and caught.read_text() == "start\n", timeout=90)
    played_in, other, replayed = play_me(app, editor, ui)
    assert (played_in == terminal_id) is free
    if not free:
        assert b"python3" not in shown(terminal, terminal_id)
        assert not caught.exists() or "python3" not in caught.read_text()
    # Neither the live output, nor a replay of the screen, nor the log holds a mark.
    again = TerminalClient(app.url)
    app.clients.append(again)
    _, history = again.registered(shellId=terminal_id)
    log = app.debug.eval_bound(PRELUDE, "result = str((await m.get_shell(s)).stdout_log)", s=terminal_id)
    for seen in (terminal.output(terminal_id), other.output(played_in), texts_of(history), texts_of(replayed),
                 Path(log).read_bytes()):
        assert b"]133;" not in seen


# A TypeScript file no profile owns, edited and not saved, with a Node that cannot run it: refused at
# once, saying why, before anything is asked or written.
def test_play_refuses_typescript_its_node_cannot_run_before_asking(app):
    version, runs = node_runs_typescript()
    if runs:
        pytest.skip(f"the node on PATH ({version}) runs TypeScript")
    source = app.project / "compose.ts"
    source.write_text("const n: number = 1;\n")
    editor, ui = EditorClient(app.url, A), UiClient(app.url, A)
    app.clients += [editor, ui]
    open_file(editor, source)
    quiet(editor, ui)
    answer = play(ui, {"path": str(source), "activeFileUnsaved": True})["result"]
    assert answer == {"ok": False, "data": {"action": "none"}, "error": (
        f"No run profile or default runner for this file: Node {version} ({shutil.which('node')}) "
        "runs TypeScript files only from 22.18 and 23.6 on")}
    assert not [m for m in editor.messages if m.get("method") == "editor.save.snapshot.request"]
    assert source.read_text() == "const n: number = 1;\n"


def test_a_url_that_never_answers(app):
    with silent_port() as port:
        profiles(app, {"profileId": "mute", "runner": "custom", "include": ["*.py"], "saveDrafts": "none",
                       "exec": "/usr/bin/python3 -c 'import time; time.sleep(600)'", "port": port,
                       "sidebarUrl": f"http://127.0.0.1:{port}/"})
        editor = EditorClient(app.url, A)
        ui = UiClient(app.url, A)
        app.clients += [editor, ui]
        open_file(editor, app.project / "tool.py")
        quiet(editor, ui)
        answer = ui.request("ui.host.file.run", {"path": str(app.project / "tool.py")})["result"]
    assert answer["ok"] is False and answer["error"].startswith(
        "Run profile URL setup failed: Run profile 'mute' URL was not ready: "), answer
    state = ui.request("ui.host.runProfile.state.get", {"path": str(app.project / "tool.py")})["result"]["data"]
    assert state["running"] is False
    groups = app.api.data(app.api.get("/api/run-targets/routes"))["groups"]
    assert groups == [] and surface_slots(app) == {}


def raw_play(ui, params, timeout):
    """The request sent as `UiClient.request` does, with its own wait for the answer: None when none came."""
    import msgpack
    import socketio
    message = msgpack.packb({"jsonrpc": "2.0", "id": 7001, "method": "ui.host.file.run", "params": params},
                           use_bin_type=True)
    try:
        return ui.sio.call("rpc", message, namespace=ui.namespace, timeout=timeout)
    except socketio.exceptions.TimeoutError:
        return None


def test_stop_during_the_url_wait(app):
    # Silent until the stop has ended the run and its wait for the URL.
    with silent_port() as port:
        profiles(app, {"profileId": "slow", "runner": "custom", "include": ["*.py"], "saveDrafts": "none",
                       "exec": "/usr/bin/python3 -c 'import time; time.sleep(600)'", "port": port,
                       "sidebarUrl": f"http://127.0.0.1:{port}/"})
        (app.project / "notes.txt").write_text("text\n")
        editor = EditorClient(app.url, A)
        player, stopper = UiClient(app.url, A), UiClient(app.url, B)
        app.clients += [editor, player, stopper]
        open_file(editor, app.project / "tool.py")
        quiet(editor, player, stopper)
        answers = []
        thread = threading.Thread(target=lambda: answers.append(
            raw_play(player, {"path": str(app.project / "tool.py")}, timeout=20)))
        thread.start()
        state = wait_for(lambda: (lambda s: s["running"] and s)(stopper.request(
            "ui.host.runProfile.state.get", {"path": str(app.project / "tool.py")})["result"]["data"]), timeout=30)
        pid = shell_pid(app, state["shellId"])
        stopped = stopper.request("ui.host.runProfile.stop", {"profileId": "slow"})["result"]
        assert stopped["ok"] is True and stopped["data"]["message"] == "Run profile 'slow' stopped"
        wait_for(lambda: not pid_alive(pid))
    open_file(editor, app.project / "notes.txt")
    quiet(editor, player)
    with editor.changed:
        editor.messages.clear()
    SnapshotAnswerer(editor, str(app.project / "notes.txt"), "text\n", hashlib.sha256(b"text\n").hexdigest())
    # the project's Play lock was let go: the next Play runs
    assert play(player, {"path": str(app.project / "notes.txt")})["result"]["error"] == \
        "No run profile or default runner for this file"
    thread.join(60)
    assert answers == [None]
    assert surface_slots(app) == {} and app.api.data(app.api.get("/api/run-targets/routes"))["groups"] == []


def test_a_killed_dev_server_closes_its_surface_and_releases_its_route(app):
    port = free_port()
    (app.project / "site").mkdir()
    profiles(app, {"profileId": "web", "runner": "custom", "include": ["*.py"], "cwd": "site", "saveDrafts": "none",
                   "exec": f"/usr/bin/python3 -m http.server {port} --bind 127.0.0.1", "port": port,
                   "sidebarUrl": f"http://127.0.0.1:{port}/"})
    editor, ui = EditorClient(app.url, A), UiClient(app.url, A)
    app.clients += [editor, ui]
    open_file(editor, app.project / "tool.py")
    quiet(editor, ui)
    answer = play(ui, {"path": str(app.project / "tool.py")})["result"]
    assert answer["ok"] is True, answer
    tunnel = f"ws://127.0.0.1:{app.port}{answer['data']['sidebar']['slot']['runTargetRoute']['primary']['tunnelPath']}"
    websocket.create_connection(tunnel, timeout=30).close()
    assert len(surface_slots(app)) == 1
    os.kill(shell_pid(app, answer["data"]["shell_id"]), signal.SIGKILL)
    wait_for(lambda: surface_slots(app) == {}, timeout=30)

    def gone():
        try:
            websocket.create_connection(tunnel, timeout=30).close()
        except websocket.WebSocketBadStatusException as refused:
            return refused.status_code == 404
        return False
    wait_for(gone, timeout=30)


def test_page_preview_through_its_tunnel_and_a_second_projects_conflict(page_preview_turn, app, workdir):
    if not refused(3000):
        pytest.skip("the preview port 3000 is taken on this machine")
    (app.project / "index.html").write_text("<html><head><title>Preview here</title></head>"
                                            "<body><h1>previewed page</h1></body></html>\n")
    editor, ui = EditorClient(app.url, A), UiClient(app.url, A)
    app.clients += [editor, ui]
    installed = ui.request("ui.host.pagePreview.template.install", {"path": str(app.project / "index.html")})
    assert installed["result"]["ok"] is True
    open_file(editor, app.project / "index.html")
    quiet(editor, ui)
    base = hashlib.sha256((app.project / "index.html").read_bytes()).hexdigest()
    answerer = SnapshotAnswerer(editor, str(app.project / "index.html"),
                                (app.project / "index.html").read_text(), base)
    answer = play(ui, {"path": str(app.project / "index.html")})["result"]
    answerer.thread.join(30)
    try:
        assert answer["ok"] is True, answer
        data = answer["data"]
        assert (data["action"], data["url"], data["command_preview"]) == (
            "pagePreview", "http://127.0.0.1:3000/", "Page Preview index.html")
        (group,) = app.api.data(app.api.get("/api/run-targets/routes"))["groups"]
        assert [(r["preferredPort"], r["label"]) for r in group["additional"]] == [(24678, "Vite / HMR")]
        relay = Relay(f"ws://127.0.0.1:{app.port}{group['primary']['tunnelPath']}")
        try:
            shown = subprocess.run([shutil.which("node") or "node", str(SURFACE_SCRIPT), relay.url], cwd=ROOT,
                                   capture_output=True, text=True, timeout=120)
        finally:
            relay.close()
        assert shown.returncode == 0, shown.stderr + shown.stdout
        page = json.loads(shown.stdout.strip().splitlines()[-1])
        assert (page["title"], "previewed page" in page["text"]) == ("Preview here", True)

        second = workdir / "second"
        second.mkdir()
        (second / "index.html").write_text("<p>second</p>\n")
        app.debug.eval("from app.apps.code_zov.stores import get_history_store\n"
                       f"get_history_store().set_active_project({str(second)!r})\n")
        assert ui.request("ui.host.pagePreview.template.install",
                          {"path": str(second / "index.html")})["result"]["ok"] is True
        open_file(editor, second / "index.html")
        quiet(editor, ui)
        with editor.changed:
            editor.messages.clear()  # the answerer takes the first snapshot request it finds
        SnapshotAnswerer(editor, str(second / "index.html"), "<p>second</p>\n",
                         hashlib.sha256(b"<p>second</p>\n").hexdigest())
        conflict = play(ui, {"path": str(second / "index.html")})
        assert "error" in conflict, conflict
        assert conflict["error"]["code"] == -32603
        assert conflict["error"]["message"].startswith("Page Preview already has a running port 3000 shell: ")
    finally:
        app.debug.eval("from app.apps.code_zov.stores import get_history_store\n"
                       f"get_history_store().set_active_project({str(app.project)!r})\n")
        ui.request("ui.host.runProfile.stop", {"profileId": "page-preview"})


def sleeper_profile(app, **extra):
    profiles(app, {"profileId": "sleeper", "runner": "custom", "include": ["*.py"],
                   "exec": "/usr/bin/python3 -c 'import time; time.sleep(600)'", **extra})


def running(ui, app):
    return ui.request("ui.host.runProfile.state.get", {"path": str(app.project / "tool.py")})["result"]["data"]


def test_the_foreground_switched_during_the_save_launches_nothing(app):
    sleeper_profile(app, showSaveWarning=False)
    (app.project / "other.py").write_text("")
    editor, ui = EditorClient(app.url, A), UiClient(app.url, A)
    app.clients += [editor, ui]
    open_file(editor, app.project / "tool.py")
    quiet(editor, ui)

    def switch_then_answer():
        asked = editor.wait(lambda m: m.get("method") == "editor.save.snapshot.request")["params"]
        open_file(editor, app.project / "other.py")
        editor.send({"jsonrpc": "2.0", "id": 9001, "method": "editor.save.snapshot.response",
                     "params": {"requestId": asked["requestId"], "path": str(app.project / "tool.py"),
                                "content": "print('kept')\n",
                                "base_sha256": hashlib.sha256(b"print('on disk')\n").hexdigest()}})

    answerer = threading.Thread(target=switch_then_answer, daemon=True)
    answerer.start()
    answer = play(ui, {"path": str(app.project / "tool.py")})["result"]
    answerer.join(30)
    assert answer == {"ok": False, "error": "Active project or file changed while drafts were being saved",
                      "data": {"action": "none", "staleRunIntent": True}}
    assert (app.project / "tool.py").read_text() == "print('kept')\n"  # the save stays made
    assert running(ui, app)["running"] is False


def test_a_client_gone_while_its_play_awaits_its_buffer(app):
    sleeper_profile(app, showSaveWarning=False)
    editor, ui = EditorClient(app.url, A), UiClient(app.url, A)
    app.clients.append(ui)
    open_file(editor, app.project / "tool.py")
    quiet(editor, ui)
    closer = threading.Thread(target=lambda: (editor.wait(
        lambda m: m.get("method") == "editor.save.snapshot.request"), editor.close()), daemon=True)
    closer.start()
    answer = play(ui, {"path": str(app.project / "tool.py")})["result"]
    closer.join(30)
    assert answer["ok"] is False and answer["error"].startswith(("save_", "Save failed")), answer
    assert running(ui, app)["running"] is False
    # the project's lock is free: the next Play of the project runs
    editor = EditorClient(app.url, A)
    app.clients.append(editor)
    open_file(editor, app.project / "tool.py")
    quiet(editor, ui)
    SnapshotAnswerer(editor, str(app.project / "tool.py"), "print('on disk')\n",
                     hashlib.sha256(b"print('on disk')\n").hexdigest())
    again = play(ui, {"path": str(app.project / "tool.py")})["result"]
    assert again["ok"] is True and again["data"]["message"] == "Run profile 'sleeper' started", again
    ui.request("ui.host.runProfile.stop", {"profileId": "sleeper"})


def test_a_new_worker_reuses_a_profile_that_outlived_the_old_one(app, debug_code_server):
    sleeper_profile(app, saveDrafts="none")
    editor, ui = EditorClient(app.url, A), UiClient(app.url, A)
    app.clients += [editor, ui]
    open_file(editor, app.project / "tool.py")
    quiet(editor, ui)
    first = play(ui, {"path": str(app.project / "tool.py")})["result"]
    assert first["ok"] is True, first
    pid = shell_pid(app, first["data"]["shell_id"])
    server_pid = debug_code_server.proc.pid
    (worker,) = workers_of(server_pid)
    os.kill(worker, signal.SIGKILL)
    wait_for(lambda: worker not in workers_of(server_pid), timeout=30, interval=0.1)

    def restarted():
        app.api.post("/api/apps/code_zov/start", json={})
        return [w for w in workers_of(server_pid) if w != worker] and app.api.readiness("code_zov")["status"] == "ready"
    wait_for(restarted, timeout=60, interval=0.5)
    for client in app.clients:
        client.close()
    editor, ui = EditorClient(app.url, A), UiClient(app.url, A)
    app.clients[:] = [editor, ui]
    open_file(editor, app.project / "tool.py")
    quiet(editor, ui)
    again = play(ui, {"path": str(app.project / "tool.py")})["result"]
    assert again["ok"] is True, again
    assert (again["data"]["shell_id"], again["data"]["reused"], again["data"]["message"]) == (
        first["data"]["shell_id"], True, "Run profile 'sleeper' already running")
    assert pid_alive(pid)
    ui.request("ui.host.runProfile.stop", {"profileId": "sleeper"})
    wait_for(lambda: not pid_alive(pid))


# The person's own start-up files run as the shell runs them, a login shell's (bash reads them as
# one), their prompt commands and variables kept, and the hooks after them: Play still finds the
# shell at its prompt, and nothing of the hooks is left in its environment.
RC_FILES = {
    "bash": {".bash_profile": "LOGIN=5\n. ~/.bashrc\n",
             ".bashrc": "PROMPT_COMMAND='printf \"OWN-%s \" $((6*7))'\nPS1='PS''1> '\nMINE=m$((1+1))\n"},
    "zsh": {".zshenv": "export MINE=m\n", ".zprofile": "MINE=$MINE$((1+1))\n",
            ".zshrc": "precmd() { print -n \"OWN-$((6*7)) \" }\nPS1='PS''1> '\n"},
    "fish": {".config/fish/config.fish": "set -gx MINE m(math 1+1)\n"
                                         "function fish_prompt; printf 'OWN-%s PS1> ' (math '6*7'); end\n"},
}
LOGIN = {"bash": "echo LOGIN-$LOGIN", "zsh": "[[ -o login ]] && echo LOGIN-$((2+3))",
         "fish": "status is-login; and echo LOGIN-(math 2+3)"}


@pytest.mark.parametrize("shell", ["bash", "zsh", "fish"])
def test_a_terminals_shell_reads_the_persons_own_files_first(app, server_env, shell):
    if shutil.which(shell) is None:
        pytest.skip(f"no {shell} on this machine")
    home = Path(server_env["HOME"])
    for name, text in RC_FILES[shell].items():
        (home / name).parent.mkdir(parents=True, exist_ok=True)
        (home / name).write_text(text)
    editor, ui, terminal = EditorClient(app.url, A), UiClient(app.url, A), TerminalClient(app.url)
    app.clients += [editor, ui, terminal]
    terminal_id = project_terminal(app, SHELLS[shell])
    terminal.registered(shellId=terminal_id)
    terminal.type(f"{LOGIN[shell]}; echo \"[$MINE]\"; env | grep -c -e ZOV_ -e ZDOTDIR -e PROMPT_COMMAND\n",
                  shell_id=terminal_id)
    # Its own start-up files' variables, none of the hooks', then the prompt again.
    # (zsh draws its prompt from the line's start, after what precmd printed.)
    wait_for(lambda: re.search(rb"OWN-42 \r?PS1> ",
                               shown(terminal, terminal_id).partition(b"LOGIN-5\r\n[m2]\r\n0\r\n")[2]), timeout=90)
    played_in, _, _ = play_me(app, editor, ui)
    assert played_in == terminal_id
