"""Browser terminals on the real worker's "/terminal" namespace through zov-server's proxy (python3-
socketio, WebSocket and polling): registration and replay, live output, keystrokes, resizes, the
destroy action, the request channel and the Play action, over real bash PTYs under the real hub."""

import os
import re
import signal
import subprocess
import time
from pathlib import Path

import pytest

from apps_support import Api, pid_alive, wait_for
# The fixtures are used by name.
from code_app_support import debug_code_server  # noqa: F401
from code_app_support import RuntimeDebug, requires_worker, start_code_app
from editor_channel_support import SavingEditors
from terminal_worker import PRELUDE
from terminal_client import ALIAS_PATH, SIO_PATH, NodeTerminalClient, TerminalClient, paint
from ui_ipc_support import UiClient

pytestmark = requires_worker


class App:
    def __init__(self, server):
        self.url = server.url
        self.debug = RuntimeDebug(server, server.runtime_dir)
        self.clients: list[TerminalClient] = []

    def eval(self, code, **values):
        return self.debug.eval_bound(PRELUDE, code, **values)

    def client(self, **options) -> TerminalClient:
        client = TerminalClient(self.url, **options)
        self.clients.append(client)
        return client

    def node_client(self, **options) -> NodeTerminalClient:
        client = NodeTerminalClient(self.url, **options)
        self.clients.append(client)
        return client

    def shell(self, shell_id):
        return self.eval("r = await m.get_shell(i)\nresult = r and {'status': r.status, 'pid': r.pid, "
                         "'exit_code': r.exit_code, 'stdout_log': str(r.stdout_log or ''), 'label': r.label}",
                         i=shell_id)


@pytest.fixture
def app(debug_code_server):
    start_code_app(Api(debug_code_server))
    session = App(debug_code_server)
    wait_for(lambda: session.eval("result = bridge._client is not None and bridge._client.connected"))
    yield session
    for client in session.clients:
        client.close()


@pytest.fixture
def project(app, tmp_path):
    root = tmp_path / "proj"
    root.mkdir()
    app.eval("h.set_active_project(p)", p=str(root))
    return root


def prompt_of(client, shell_id):
    """Types a marker command and waits for its answer, so the shell is ready for input."""
    client.type("echo ready-$((40+2))\r")
    client.wait_output(shell_id, b"ready-42")


@pytest.mark.parametrize("transport, path", [("websocket", SIO_PATH), ("polling", ALIAS_PATH)])
def test_auto_registration_replays_then_streams_and_takes_keystrokes(app, project, transport, path):
    client = app.client(transport=transport, path=path)
    answer = client.register()
    assert answer["requested_shell_id"] == "auto" and answer["bind_generation"] == 1
    assert answer["project_path"] == str(project)
    shell_id = answer["shell_id"]
    history = client.wait_event("terminal:history")
    assert history["ok"] and history["shell_id"] == shell_id and (history["cols"], history["rows"]) == (80, 24)
    listed = client.wait_event("terminal:shell_list")
    assert listed["shells"] == [] or listed["shells"][0]["id"] == shell_id
    # A prompt that never wraps, whatever the length of the temporary path: the replay's loss of a
    # redrawn wrapped prompt's line is the next test's.
    client.type("PS1='$ '\r")
    prompt_of(client, shell_id)
    # Live output continues the replay: its first delta starts where the checkpoint ended.
    assert client.deltas(shell_id)[0]["start_offset"] == history["output_offset"]

    client.type("sleep 100\r")
    wait_for(lambda: b"sleep 100" in client.output(shell_id))
    client.type("\x03")
    client.type("echo after-$((1+1))\r")
    client.wait_output(shell_id, b"after-2")

    client.emit("terminal:resize", {"cols": 120, "rows": 40})
    client.type("stty size\r")
    client.wait_output(shell_id, b"40 120")

    again = client.register(shellId=shell_id, cols=100)
    assert again["bind_generation"] == 2 and again["requested_shell_id"] == shell_id
    replay = client.wait_event("terminal:history", lambda data: data["bind_generation"] == 2)
    assert replay["cols"] == 100 and "after-2" in replay["checkpoint_ansi"]


def test_a_replay_at_another_width_keeps_the_line_above_a_wrapped_prompt_redrawn_on_resize(app, project):
    client = app.client()
    shell_id, _ = client.registered()
    client.type("PS1=\"$(printf '%090d' 0)\\$ \"\r")  # 92 columns: wraps at 80, not at 100 or 120
    prompt_of(client, shell_id)
    client.type("echo kept-$((3+4))\r")
    client.wait_output(shell_id, b"kept-7")
    client.emit("terminal:resize", {"cols": 120, "rows": 40})
    client.type("stty size\r")
    client.wait_output(shell_id, b"40 120")
    client.register(shellId=shell_id, cols=100)
    replay = client.wait_event("terminal:history", lambda data: data["bind_generation"] == 2)
    assert "kept-7" in replay["checkpoint_ansi"]


@pytest.mark.parametrize("transport, path", [("websocket", SIO_PATH), ("polling", ALIAS_PATH)])
def test_inputs_sent_back_to_back_reach_the_shell_in_the_order_sent(app, project, transport, path):
    client = app.client(transport=transport, path=path)
    shell_id, _ = client.registered()
    prompt_of(client, shell_id)
    # Once the marker is out, bash has handed the terminal to cat in canonical mode.
    client.type("stty -echo; echo go-$((5*5)); cat > typed.txt\r")
    client.wait_output(shell_id, b"go-25")
    # Fewer than the event lane's permits, so that none is refused while the others wait.
    lines = [f"line-{n:02d}" for n in range(40)]
    for line in lines:
        client.type(line + "\n")
    # End of file only after every line: out of order, cat would end early or a line follow it.
    client.type("\x04")
    client.type("stty echo; echo done-$((6*7))\r")
    client.wait_output(shell_id, b"done-42")
    assert (project / "typed.txt").read_text().splitlines() == lines


def socket_inodes(pid):
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except FileNotFoundError:
            continue  # closed since the listing
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    return inodes


def listening_inodes():
    rows = [row.split() for table in ("/proc/net/tcp", "/proc/net/tcp6") for row in open(table).readlines()[1:]]
    return {row[9] for row in rows if row[3] == "0A"}


def test_spawned_processes_hold_no_descriptor_they_were_not_given(app, project, debug_code_server):
    client = app.client()
    shell_id, _ = client.registered()
    prompt_of(client, shell_id)
    pid = app.shell(shell_id)["pid"]
    held = {fd: os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")}
    assert held and all(target.startswith("/dev/pts/") for target in held.values()), held
    # The worker, which the server spawns the same way, holds none of the server's listening sockets.
    worker = app.eval("result = __import__('os').getpid()")
    server_listening = socket_inodes(debug_code_server.proc.pid) & listening_inodes()
    assert server_listening and not server_listening & socket_inodes(worker)


def test_two_sockets_on_one_shell_see_the_same_bytes_and_a_third_on_another_none(app, project):
    first, second, other = app.client(), app.node_client(), app.client()
    shell_id, other_id = [first.request("shell.create")["result"]["shell_id"] for _ in range(2)]
    assert shell_id != other_id
    other.registered(shellId=other_id)
    _, history = first.registered(shellId=shell_id)
    second.registered(shellId=shell_id)
    start = history["output_offset"]
    first.type("seq 1 20000; echo done-$((2*3))\r")
    first.wait_output(shell_id, b"done-6")
    second.wait_output(shell_id, b"done-6")
    log = Path(app.shell(shell_id)["stdout_log"]).read_bytes()
    for client in (first, second):
        contiguous_from(client, shell_id, start, log)
    assert other.deltas(shell_id) == []


def test_a_killed_bash_ends_the_terminal_for_its_socket(app, project):
    client = app.client()
    shell_id, _ = client.registered()
    pid = app.shell(shell_id)["pid"]
    os.kill(pid, signal.SIGKILL)
    closed = client.wait_event("terminal:closed", lambda data: data["shell_id"] == shell_id)
    record = wait_for(lambda: (app.shell(shell_id) or {}).get("exit_code") is not None and app.shell(shell_id))
    assert closed["status"] == "exited" and closed["exit_code"] == record["exit_code"]
    marker = f"[exited: {record['exit_code']}]"
    assert any(data["data"] == closed["marker"] and marker in data["data"] for data in client.of("terminal:output")
               if isinstance(data["data"], str))


def test_a_truncated_log_and_refused_names(app, project, tmp_path):
    client = app.client()
    shell_id, _ = client.registered()
    prompt_of(client, shell_id)
    subprocess.run(["truncate", "-s", "0", app.shell(shell_id)["stdout_log"]], check=True)
    client.type("echo x\r")
    notice = client.wait_event("terminal:rebind_required", lambda data: data.get("shell_id") == shell_id)
    assert notice["reason"] == "terminal output transport reconnected"

    spec = tmp_path / "spec.yaml"
    spec.write_text('{"shells": {"pipe": {"backend": "pipe", "command": ["sh", "-c", "cat > /dev/null"]}}}')
    pipe = app.eval("""
r = await Orchestrator(m).start_from_ref("spec.yaml#pipe", base_dir=b, ctx={}, label="runner-profile:code_zov:t",
                                         record_spec_id="t", wait_ready=False)
result = r.id
""", b=str(tmp_path))
    client.type("echo no\r", shell_id=pipe)
    assert client.wait_event("terminal:error") == {"message": "Shell not found"}
    refused = client.register(shellId=pipe)
    assert (refused["message"], refused["shell_id"]) == ("Shell not found", pipe)
    # The binding stayed on the terminal.
    assert app.eval("result = tb._terminal_sid_shells.get(s)", s=client.sio.get_sid("/terminal")) == shell_id


def test_overlapping_registrations_leave_one_shell_room(app, project):
    client, watcher = app.client(), app.client()
    shells = [client.request("shell.create")["result"]["shell_id"] for _ in range(2)]
    for _ in range(5):
        for shell_id in shells:
            client.emit("terminal:register", {"shellId": shell_id})
    client.wait(lambda: len(client.of("terminal:history")) >= 1 and len(client.of("terminal:shell_id")) == 10)
    # Either may bind last; the maps name one shell and the socket is in that shell's room alone.
    bound = app.eval("result = tb._terminal_sid_shells.get(s)", s=client.sio.get_sid("/terminal"))
    unbound = next(shell_id for shell_id in shells if shell_id != bound)
    for shell_id, command, marker in [(unbound, "echo theirs-$((3*4))", b"theirs-12"),
                                      (bound, "echo mine-$((3*3))", b"mine-9")]:
        # The watcher's registration points the followed log at the shell.
        watcher.registered(shellId=shell_id)
        watcher.type(command + "\r")
        watcher.wait_output(shell_id, marker)
    client.wait_output(bound, b"mine-9")
    assert client.deltas(unbound) == []


def test_destroy_action_ends_the_process_tree(app, project):
    client, watcher = app.client(), app.client()
    shell_id, _ = client.registered()
    watcher.registered(shellId=shell_id)
    client.type("sleep 1000 & echo child=$!\r")
    child = int(re.search(rb"child=(\d+)", client.wait_output(shell_id, b"child=")
                          and client.wait(lambda: re.search(rb"child=\d+\r", client.output(shell_id)) and
                                          client.output(shell_id))).group(1))
    pid = app.shell(shell_id)["pid"]
    client.emit("terminal:action", {"action": " Destroy "})
    closed = client.wait_event("terminal:closed", lambda data: data["status"] == "destroyed")
    assert closed["shell_id"] == shell_id
    for socket in (client, watcher):
        socket.wait_event("terminal:rebind_required", lambda data: data["reason"] == "terminal destroyed")
    wait_for(lambda: not pid_alive(pid) and not pid_alive(child))
    stored = app.eval("result = ProjectSidecar.load_or_create(p).get_terminal_shell_ids()", p=str(project))
    assert shell_id not in stored


def test_requests_by_acknowledgement(app, project):
    client = app.client()
    assert client.request("shells.get")["result"] == {"active_shell_id": None, "shells": []}
    created = client.request("shell.create")["result"]
    one = created["shell_id"]
    assert created["label"] == "Terminal 1" and created["shell_list"]["active_shell_id"] == one
    two = client.request("shell.create")["result"]
    assert two["label"] == "Terminal 2"
    titled = client.request("shell.title", shell_id=one, title="  build  ")
    assert titled["result"]["title"] == "build"
    assert client.request("shell.title", shell_id=one, title="x" * 17)["error"] == "title must be <= 16 characters"
    listed = client.request("shells.get")["result"]
    assert [(s["id"], s["display_label"], s["status"]) for s in listed["shells"]] == [
        (one, "build", "live"), (two["shell_id"], "Terminal 2", "live")]
    assert listed["active_shell_id"] == two["shell_id"]
    activated = client.request("shell.activate", shell_id=one)["result"]
    assert activated["shell_list"]["active_shell_id"] == one
    history = client.request("shell.history", shell_id=one, cols="120")
    assert history["ok"] and (history["result"]["cols"], history["result"]["rows"]) == (120, 24)
    os.kill(app.shell(two["shell_id"])["pid"], signal.SIGKILL)
    wait_for(lambda: app.shell(two["shell_id"])["status"] == "exited")
    assert client.request("shell.activate", shell_id=two["shell_id"])["error"] == "Shell is not running"
    assert client.request("shell.activate", shell_id=two["shell_id"])["error"] == \
        "Shell not tracked for this project"
    # Ended and no longer the project's, its record is still a shell's: removed.
    assert client.request("shell.remove", shell_id=two["shell_id"])["ok"] is True
    pid = app.shell(one)["pid"]
    destroyed = client.request("shell.remove", shell_id=one)
    assert destroyed["result"] == {"id": one, "shell_list": {"active_shell_id": None, "shells": []}}
    wait_for(lambda: not pid_alive(pid))
    assert client.request("nope")["error"] == "Unsupported terminal request 'nope'"


SOURCES = [
    ("it's.py", "print('py', 6*7)", b"py 42"),
    ("my script.py", "print('spaced', 2+3)", b"spaced 5"),
    ("run.sh", "echo sh $((3*3))", b"sh 9"),
    ("main.js", "console.log('node', 4*4)", b"node 16"),
    ("main.c", '#include <stdio.h>\nint main(void){printf("c %d\\n", 7*7);return 0;}', b"c 49"),
    ("main.cpp", '#include <iostream>\nint main(){std::cout << "cpp " << 8*8 << "\\n";}', b"cpp 64"),
]


IS_BUSY = "from app.apps.code_zov.terminal_backend.busy import terminal_is_busy\nresult = await terminal_is_busy(s)\n"


def test_play_runs_each_kind_of_file_in_the_projects_terminal(app, project, tmp_path):
    client = app.client()
    shell_id, _ = client.registered()
    prompt_of(client, shell_id)
    for name, text, expected in SOURCES:
        (project / name).write_text(text)
        reply = app.eval("result = await tb.handle_run_active_file_request({'path': p})", p=str(project / name))
        assert reply["ok"] and reply["data"]["shell_id"] == shell_id
        client.wait_output(shell_id, expected)
        # The next file goes into this terminal only once the shell is back at its prompt: a program
        # still ending keeps it busy, and Play then takes a terminal of its own.
        wait_for(lambda: not app.eval(IS_BUSY, s=shell_id))
    outside = tmp_path / "outside.py"
    outside.write_text("print(1)")
    (project / "link.py").symlink_to(outside)
    refused = "try:\n    await tb.handle_run_active_file_request({'path': p})\n    result = None\n" \
              "except Exception as error:\n    result = error.detail\n"
    assert app.eval(refused, p=str(project / "link.py")) == "Active file is outside the project"


def painted_from(deltas, start: int) -> bytes:
    """The live output a page paints past `start`, a replay's offset: each delta cut where it overlaps
    what was painted, one before it dropped; a gap fails."""
    offset, painted = start, b""
    for delta in deltas:
        if delta["end_offset"] <= offset:
            continue
        assert delta["start_offset"] <= offset, f"live output from {delta['start_offset']} after {offset}"
        painted += delta["data"][offset - delta["start_offset"]:]
        offset = delta["end_offset"]
    return painted


def contiguous_from(client, shell_id, start, log: bytes) -> bytes:
    """The live output painted from `start` on: gapless, and byte for byte the log's."""
    sent = painted_from(client.deltas(shell_id), start)
    assert sent and sent == log[start:start + len(sent)]
    return sent


def tmux_screen(tmp_path, data: bytes, cols: int, rows: int) -> list[str]:
    """A tmux pane of that size fed `data`: its visible lines, right-trimmed."""
    (tmp_path / "fed").write_bytes(data)
    tmux = ["tmux", "-S", str(tmp_path / "tmux.sock")]
    subprocess.run([*tmux, "new-session", "-d", "-x", str(cols), "-y", str(rows),
                    f"cat {tmp_path / 'fed'}; {' '.join(tmux)} wait-for -S fed; exec sleep 600"], check=True)
    try:
        subprocess.run([*tmux, "wait-for", "fed"], check=True, timeout=30)
        shown = subprocess.run([*tmux, "capture-pane", "-p"], check=True, capture_output=True, text=True).stdout
    finally:
        subprocess.run([*tmux, "kill-server"], capture_output=True)
    return [line.rstrip() for line in shown.split("\n")[:rows]]


@pytest.mark.parametrize("transport", ["websocket", "polling"])
def test_a_client_killed_mid_output_then_a_new_one_paints_what_tmux_paints(app, project, tmp_path, transport):
    watcher = app.client()
    shell_id, _ = watcher.registered()
    prompt_of(watcher, shell_id)
    watched = replayed(watcher, shell_id)
    first = app.node_client(transport=transport)
    first.registered(shellId=shell_id)
    first.type("for i in $(seq 1 3000); do printf '\\e[3%dmline %d\\e[0m\\n' $((i % 8)) $i; done; "
               "echo fin-$((1+1))\r")
    first.wait(lambda: len(first.deltas(shell_id)) >= 2)
    os.kill(first.proc.pid, signal.SIGKILL)
    # An emit the killed socket refuses costs the watcher nothing.
    caught_up(watcher, shell_id, b"fin-2", watched)
    assert watcher.of("terminal:rebind_required") == []

    second = app.node_client(transport=transport)
    registration = replayed(second, shell_id, cols=80, rows=24)
    second.type("echo tail-$((2+2))\r")
    history, sent = caught_up(second, shell_id, b"tail-4", registration)
    log = Path(app.shell(shell_id)["stdout_log"]).read_bytes()
    if sent:
        contiguous_from(second, shell_id, history["output_offset"], log)
    end = history["output_offset"] + len(sent)
    painted = paint(80, 24, [history["checkpoint_ansi"].encode(), history["pending_bytes"], sent])
    assert painted == tmux_screen(tmp_path, log[:end], 80, 24)
    assert any("line 3000" in line for line in painted)


def replayed(client, shell_id, **size) -> tuple[dict, int]:
    """Registers for the shell: its replay, and how many rebind notices came before the registration."""
    seen = len(client.of("terminal:rebind_required"))
    return client.registered(shellId=shell_id, **size)[1], seen


def caught_up(client, shell_id, marker: bytes, registration: tuple[dict, int]) -> tuple[dict, bytes]:
    """As a browser does: registers again after each rebind notice, until the marker shows in the replay
    or the live output after the last replay (that of `registration` at first); answers that replay and
    that output."""
    history, seen = registration
    while True:
        client.wait(lambda: len(client.of("terminal:rebind_required")) > seen or
                    marker in output_after(client, shell_id, history))
        notices = len(client.of("terminal:rebind_required"))
        if notices == seen:
            return history, output_after(client, shell_id, history)
        history, seen = replayed(client, shell_id)
        if marker.decode() in history["checkpoint_ansi"]:
            return history, b""


def output_after(client, shell_id, history) -> bytes:
    return painted_from(client.deltas(shell_id), history["output_offset"])


def last_output(client, shell_id, deltas=4) -> bytes:
    """The live output of the shell's last deltas: cheap to look at after every event of a long stream."""
    with client.changed:
        tail = [data for event, data in client.events[-4 * deltas:] if event == "terminal:output"]
    return b"".join(data["data"] for data in tail[-deltas:] if data["shell_id"] == shell_id)


def kept(log: Path) -> tuple[int, bytes]:
    """Where the log's kept bytes start (its head past the bound is a hole), and the whole log."""
    with log.open("rb") as file:
        data = file.read()
        try:
            return os.lseek(file.fileno(), 0, os.SEEK_DATA), data
        except OSError:  # nothing but a hole
            return len(data), data


def test_a_client_that_stops_reading_costs_only_itself_a_replay(app, project, tmp_path):
    """A page that stops reading refuses the room's emits once its send buffer is full: the others still
    get every byte live, with no rebind notice and on the same hub connection; the stopped one, once it
    reads again, is told to register again, and its replay shows the end."""
    big = tmp_path / "big"
    with big.open("wb") as out:
        subprocess.run(["seq", "1", "1500000"], stdout=out, check=True)
    first = app.client()
    shell_id, _ = first.registered()
    prompt_of(first, shell_id)
    second, stopped = app.client(), app.node_client()
    replays = [replayed(client, shell_id) for client in (first, second, stopped)]
    epoch = app.eval("result = bridge._client.epoch")
    log = Path(app.shell(shell_id)["stdout_log"])
    os.kill(stopped.proc.pid, signal.SIGSTOP)
    try:
        # The kernel's buffers take some MB before the worker's: the shell writes until it refused.
        for n in range(1, 9):
            first.type(f"cat {big}; echo big-$((0+{n}))\r")
            for client in (first, second):
                client.wait(lambda: f"big-{n}".encode() in last_output(client, shell_id), timeout=120)
            if app.eval("result = s in tb.state._terminal_behind_notices", s=stopped.sid):
                break
        else:
            raise AssertionError("the stopped socket never refused")
        start, data = kept(log)
        for client, (history, _) in zip((first, second), replays):
            sent = output_after(client, shell_id, history)  # gapless, or it fails
            end = history["output_offset"] + len(sent)
            assert sent[start - end:] == data[start:end] and b"\n1500000\r\n" in data[start:end]
        assert [len(client.of("terminal:rebind_required")) for client in (first, second)] == [0, 0]
    finally:
        os.kill(stopped.proc.pid, signal.SIGCONT)
    notice = stopped.wait_event("terminal:rebind_required", lambda data: data["reason"] != "terminal destroyed")
    assert (notice["reason"], notice["shell_id"]) == ("terminal output fell behind", shell_id)
    history, _ = replayed(stopped, shell_id)
    sent = output_after(stopped, shell_id, history)
    start, data = kept(log)
    end = history["output_offset"] + len(sent)
    screen = paint(history["cols"], history["rows"],
                   [history["checkpoint_ansi"].encode(), history["pending_bytes"], sent])
    # Only the last bytes show: the kept ones paint the same screen.
    assert screen == tmux_screen(tmp_path, data[start:end], history["cols"], history["rows"])
    assert f"big-{n}" in "\n".join(screen) and "1500000" in "\n".join(screen)
    assert app.eval("result = bridge._client.epoch") == epoch


SIZE_REFUSED = "Terminal columns and rows must be between 1 and 10000"


def stty_size(client, shell_id) -> str:
    """What `stty size` prints in the shell: rows, then columns."""
    client.type("echo size=$(stty size)=\r")
    found = client.wait(lambda: re.search(rb"size=(\d+ \d+)=", client.output(shell_id)))
    return found.group(1).decode()


def test_a_terminal_starts_at_the_size_of_the_page_that_asked_for_it(app, project):
    client = app.client()
    auto = client.register(cols=132, rows=43)["shell_id"]
    client.wait_event("terminal:history")
    prompt_of(client, auto)
    assert stty_size(client, auto) == "43 132"
    # A terminal made on request is a new one, also right after the project's own was made for "auto",
    # and starts at the size the request names.
    created = client.request("shell.create", cols=101, rows=37)["result"]["shell_id"]
    assert created != auto and app.shell(auto)["status"] == "running"
    client.registered(shellId=created, cols=101, rows=37)
    prompt_of(client, created)
    assert stty_size(client, created) == "37 101"
    refused = client.request("shell.create", cols=0, rows=24)
    assert (refused["ok"], refused["error"]) == (False, SIZE_REFUSED)


def test_sizes_no_pty_takes_are_refused(app, project):
    client = app.client()
    refused = client.register(cols=1e9, rows=1e9)
    assert (refused["message"], refused["shell_id"]) == (SIZE_REFUSED, "auto")
    assert app.eval("result = tb._terminal_sid_shells.get(s)", s=client.sio.get_sid("/terminal")) is None
    shell_id, _ = client.registered()
    prompt_of(client, shell_id)
    client.emit("terminal:resize", {"cols": 1e9, "rows": -1})
    assert client.wait(lambda: client.of("terminal:error")[1:]) == [{"message": SIZE_REFUSED}]
    assert stty_size(client, shell_id) == "24 80"


def test_unknown_events_are_acknowledged_with_null(app, project):
    client = app.client()
    # No handler: acknowledged with null, and the socket stays.
    for event in ["terminal:ping", "terminal", "ping"]:
        assert client.sio.call(event, {"data": "x"}, namespace="/terminal", timeout=30) is None
    assert client.request("shells.get")["ok"]


def test_the_destroy_of_an_id_that_names_no_shell_is_refused_and_the_shells_stay(app, project):
    client = app.client()
    shell_id, _ = client.registered()
    for params in [{}, {"shell_id": ""}, {"shell_id": None}, {"shell_id": 5}, {"shell_id": [shell_id]},
                   {"shell_id": shell_id + "\x00"}, {"shell_id": "x" * (1 << 20)}]:
        reply = client.request("shell.destroy", **params)
        assert (reply["ok"], reply["error"]) == (
            False, "shell_id must be a non-empty text of at most 256 printable characters"), params
    # Well formed, and no shell's: nothing to destroy, and nothing told back.
    for method in ("shell.destroy", "shell.remove"):
        for unknown in ("*", "../../../x", "vlm_1_1_1_1"):
            reply = client.request(method, shell_id=unknown)
            assert (reply["ok"], reply["error"], "result" in reply) == (False, "Shell not found", False), reply
    assert app.shell(shell_id)["status"] == "running"
    assert [shell["id"] for shell in client.request("shells.get")["result"]["shells"]] == [shell_id]


MIB = "x" * (1 << 20)
SHORT = "x" * 79 + "\u2026"


def test_what_a_request_gave_is_told_back_at_most_80_characters_long(app, project):
    client = app.client()
    shell_id, _ = client.registered()
    reply = client.sio.call("terminal:request", {"id": MIB, "method": MIB}, namespace="/terminal", timeout=30)
    assert reply == {"id": SHORT, "ok": False, "error": f"Unsupported terminal request '{SHORT}'"}
    client.emit("terminal:action", {"action": MIB})
    assert client.wait_event("terminal:error") == {"message": f"Unsupported action '{SHORT}'", "shell_id": shell_id}
    other = app.client()
    refused = other.register(shellId=MIB)
    assert (refused["message"], refused["shell_id"]) == (MALFORMED_ID, SHORT)
    assert app.shell(shell_id)["status"] == "running"


MALFORMED_ID = "shell_id must be a non-empty text of at most 256 printable characters"


def inexact(shell_id: str) -> list[str]:
    """Ids that are not `shell_id`, though a loose look-up could take them for it."""
    lookalike = shell_id.replace("l", "\u217c", 1) if "l" in shell_id else "\u0430" + shell_id[1:]
    return [" " + shell_id, shell_id + " ", f" {shell_id} ", "\t" + shell_id, shell_id + "\x00", shell_id.upper(),
            shell_id.swapcase(), lookalike, shell_id[:-1], shell_id + "0", "\u200b" + shell_id]


def refusal(client, kind: str, shell_id) -> str:
    """What `client` is answered when it names `shell_id` in a shell request of `kind`."""
    if kind.startswith("shell."):
        extra = {"shell.title": {"title": "taken"}, "shell.history": {"cols": 100}}.get(kind, {})
        reply = client.request(kind, shell_id=shell_id, **extra)
        assert reply["ok"] is False and "result" not in reply, (kind, shell_id, reply)
        return reply["error"]
    if kind == "terminal:register":
        answer = client.register(shellId=shell_id)
        assert "bind_generation" not in answer, (kind, shell_id, answer)
        return answer["message"]
    seen = len(client.of("terminal:error"))
    data = {"data": "\x03exit\r"} if kind == "terminal:input" else {"cols": 33, "rows": 7}
    client.emit(kind, {**data, "shell_id": shell_id})
    return client.wait(lambda: client.of("terminal:error")[seen:])[0]["message"]


SHELL_REQUESTS = ["shell.activate", "shell.title", "shell.destroy", "shell.remove", "shell.programs",
                  "shell.history", "terminal:register", "terminal:input", "terminal:resize"]


def still_runs_sleep(app, client, shell_id):
    assert app.shell(shell_id)["status"] == "running"
    assert shell_id in [shell["id"] for shell in client.request("shells.get")["result"]["shells"]]
    assert "sleep 47" in client.request("shell.programs", shell_id=shell_id)["result"]["programs"]


def switch_project(app, path) -> None:
    """The switch a window makes from its Projects view, through the UI host's requests."""
    ui = UiClient(app.url, "client_instance_id=client_aaaaaaaaaaaa")
    try:
        ticket = ui.request("ui.host.project.directory", {"action": "prepare", "directory": str(path)})["result"]
        committed = ui.request("ui.host.project.directory", {"action": "commit", "ticket": ticket["ticket"]})
        assert committed["result"]["ok"] is True, committed
    finally:
        ui.close()


def test_every_shell_request_takes_only_the_exact_id_of_a_terminal_of_its_own_project(app, project, tmp_path):
    owner = app.client()
    shell_id, _ = owner.registered()
    prompt_of(owner, shell_id)
    owner.type("sleep 47\r")
    wait_for(lambda: "sleep 47" in owner.request("shell.programs", shell_id=shell_id)["result"]["programs"])
    stranger = app.client()
    answers = {(kind, named): refusal(stranger, kind, named) for kind in SHELL_REQUESTS for named in inexact(shell_id)}
    assert {answer for answer in answers.values()} <= {"Shell not found", MALFORMED_ID}, answers
    assert [key for key, answer in answers.items() if answer == "Shell not found"], answers
    assert stranger.of("terminal:removed") == []
    still_runs_sleep(app, owner, shell_id)
    # A window of another project: even the exact id names no shell of its own.
    other = tmp_path / "other"
    other.mkdir()
    switch_project(app, other)
    window = app.client()
    own, _ = window.registered()
    prompt_of(window, own)
    assert {kind: refusal(window, kind, shell_id) for kind in SHELL_REQUESTS} == dict.fromkeys(
        SHELL_REQUESTS, "Shell not found")
    window.type("echo still-mine-$((6*7))\r")
    window.wait_output(own, b"still-mine-42")
    switch_project(app, project)
    still_runs_sleep(app, owner, shell_id)
    owner.type("\x03")
    prompt_of(owner, shell_id)
    assert stty_size(owner, shell_id) == "24 80"
    # The exact id, in its own project, does what is asked.
    assert owner.request("shell.destroy", shell_id=shell_id)["ok"] is True
    wait_for(lambda: app.shell(shell_id) is None or app.shell(shell_id)["status"] != "running")


def test_events_sent_without_data_are_served_and_keep_the_socket(app, project):
    client = app.client()
    client.emit("terminal:register")  # no argument at all: the project's terminal, at 80x24
    answer = client.wait_event("terminal:shell_id")
    assert answer["requested_shell_id"] == "auto" and answer["project_path"] == str(project)
    history = client.wait_event("terminal:history")
    assert history["ok"] and history["shell_id"] == answer["shell_id"]
    assert (history["cols"], history["rows"]) == (80, 24)
    for event in ("terminal:input", "terminal:resize", "terminal:action", "terminal:ping"):
        client.emit(event)
    assert client.sio.call("terminal:request", namespace="/terminal", timeout=30) == {
        "id": "", "ok": False, "error": "Terminal request requires id and method"}
    client.type("stty size\r")
    client.wait_output(answer["shell_id"], b"24 80")
    assert client.sio.connected and client.request("shells.get")["ok"]


def all_see(sockets, shell_id, command, marker: bytes) -> None:
    """The first socket types the command until every socket sees the marker: the hub follows a log a
    little after it is asked to, and output before that reaches the log alone until the next."""
    for _ in range(6):
        sockets[0].type(command + "\r")
        try:
            for client in sockets:
                client.wait(lambda: marker in client.output(shell_id), timeout=5)
            return
        except AssertionError:
            continue
    raise AssertionError(f"{marker!r} did not reach every socket of {shell_id}")


def page_view(client, shell_id) -> tuple[dict, bytes] | None:
    """What a page's terminal tab shows after its last registration, None while that is unanswered: the
    replay, and the live output after the last rebind notice painted past it."""
    with client.changed:
        events = list(client.events)
    notices = [n for n, (event, _) in enumerate(events) if event == "terminal:rebind_required"]
    after = events[notices[-1] + 1:] if notices else events
    answers = [data for event, data in after if event == "terminal:shell_id"]
    if not answers:
        return None
    history = next((data for event, data in after if event == "terminal:history"
                    and data["bind_generation"] == answers[-1]["bind_generation"]), None)
    if history is None:
        return None
    assert history["ok"] and history["shell_id"] == shell_id, history
    return history, painted_from([data for event, data in after if event == "terminal:output"],
                                 history["output_offset"])


ANSI = re.compile(r"\x1b(\[[0-9;?]*[ -/]*[@-~]|[()][0-9A-Za-z]|[78=>])")


def replay_lines(history) -> list[str]:
    return [line.rstrip() for line in ANSI.sub("", history["checkpoint_ansi"]).split("\r\n")]


def test_ten_shells_with_five_sockets_each_get_their_own_shells_whole_output_in_order(app, project):
    """Every shell a socket shows streams at once, and each socket ends showing exactly its shell's whole
    output: the page registers again when asked to, and its replay then covers what came before."""
    shells = [app.client().request("shell.create")["result"]["shell_id"] for _ in range(10)]
    clients = {shell_id: [app.client(follows_rebinds=True) if n % 2 else app.node_client(follows_rebinds=True)
                          for n in range(5)] for shell_id in shells}
    for shell_id, sockets in clients.items():
        for client in sockets:
            client.emit("terminal:register", {"shellId": shell_id})
    for number, (shell_id, sockets) in enumerate(clients.items()):
        all_see(sockets, shell_id, f"echo ready-$(({number}*11))", f"ready-{number * 11}".encode())
    for number, (shell_id, sockets) in enumerate(clients.items()):
        sockets[0].type(f"seq 1 3000; echo done-$(({number}*7))\r")
    for number, (shell_id, sockets) in enumerate(clients.items()):
        done = f"done-{number * 7}"
        log = Path(app.shell(shell_id)["stdout_log"])
        end = wait_for(lambda: (found := log.read_bytes().find(done.encode())) >= 0 and found + len(done))
        for client in sockets:
            history, painted = client.wait(lambda: (view := page_view(client, shell_id)) and
                                           view[0]["output_offset"] + len(view[1]) >= end and view)
            start = history["output_offset"]
            assert painted == log.read_bytes()[start:start + len(painted)]
            assert b"\n3000\r\n" in painted or "3000" in replay_lines(history)
            assert {data["shell_id"] for data in client.of("terminal:output")} == {shell_id}


LINE_WRITER = """import sys, time
tag, count, every = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
start = time.monotonic()
for number in range(count):
    sys.stdout.write(f"{tag} {number:06d}\\n")
    sys.stdout.flush()
    time.sleep(max(0.0, start + (number + 1) * every - time.monotonic()))
print(f"{tag} last", flush=True)
"""
BUSY_SHELLS = 10
BUSY_LINES = 30_000  # a line every 2 ms for 60 s
SAVING_EDITORS = 50


@pytest.mark.long
@pytest.mark.alone  # ten busy shells and fifty saving editors for a minute: a load of its own
def test_ten_busy_shells_beside_fifty_saving_editors_stream_every_line_on_one_connection(app, project, tmp_path):
    """Each shell prints a line every 2 ms for a minute while fifty editors save: every terminal gets
    every line live, up to its last, with no rebind notice (so a page that never registers again
    loses nothing) and the worker never opens another connection to the hub."""
    writer = tmp_path / "lines.py"
    writer.write_text(LINE_WRITER)
    maker = app.client()
    shells = [maker.request("shell.create")["result"]["shell_id"] for _ in range(BUSY_SHELLS)]
    clients = {shell_id: app.node_client() for shell_id in shells}
    for shell_id, client in clients.items():
        client.registered(shellId=shell_id)
        prompt_of(client, shell_id)
    epoch = app.eval("result = bridge._client.epoch")
    saving = SavingEditors(app.url, project, SAVING_EDITORS)
    try:
        for number, (shell_id, client) in enumerate(clients.items()):
            client.type(f"/usr/bin/python3 {writer} s{number} {BUSY_LINES} 0.002\r")
        deadline = time.monotonic() + BUSY_LINES * 0.002 + 60
        for number, (shell_id, client) in enumerate(clients.items()):
            while f"s{number} last".encode() not in client.output(shell_id) and time.monotonic() < deadline:
                time.sleep(1)
    finally:
        saving.stop()
    figures = {"rebinds": sum(len(client.of("terminal:rebind_required")) for client in clients.values()),
               "connections": app.eval("result = bridge._client.epoch") - epoch,
               "lines lost": [BUSY_LINES - len(set(re.findall(rb"s%d (\d{6})\r\n" % number, client.output(shell_id))))
                              for number, (shell_id, client) in enumerate(clients.items())],
               "saves": sum(saving.saves)}
    print(figures)
    assert saving.failures == [] and figures["saves"] > 0, saving.failures
    assert figures["rebinds"] == 0 and figures["connections"] == 0, figures
    assert figures["lines lost"] == [0] * BUSY_SHELLS, figures
    for number, (shell_id, client) in enumerate(clients.items()):
        assert f"s{number} last".encode() in client.output(shell_id)


# Evaluated on the worker's loop: a moment later, twice as many jobs as the loop's shared pool has
# threads, each counting itself in `started` and then waiting for the file `gate`; the eval's own
# answer goes out through that pool first.
HOLD_SHARED_POOL = """
import os, time
def hold():
    with open(started, "a") as out:
        out.write(".")
    while not os.path.exists(gate):
        time.sleep(0.01)
threads = min(32, (os.cpu_count() or 1) + 4)
loop = asyncio.get_running_loop()
loop.call_later(0.5, lambda: [loop.run_in_executor(None, hold) for _ in range(2 * threads)])
result = threads
"""


def test_live_output_does_not_wait_for_the_apps_shared_pool(app, project, tmp_path):
    """Every thread of the pool the app's blocking work shares is taken (as saves waiting for a slow
    disk take them) and more work waits for one: a busy shell's output still streams."""
    client = app.client()
    shell_id, _ = client.registered()
    prompt_of(client, shell_id)
    client.type("for i in $(seq 1 600); do echo tick-$i; sleep 0.05; done\r")
    client.wait_output(shell_id, b"tick-3\r\n")
    started, gate = tmp_path / "started", tmp_path / "gate"
    try:
        threads = app.eval(HOLD_SHARED_POOL, started=str(started), gate=str(gate))
        wait_for(lambda: started.exists() and len(started.read_text()) >= threads)
        ticks = len(re.findall(rb"tick-\d+\r\n", client.output(shell_id)))
        client.wait(lambda: len(re.findall(rb"tick-\d+\r\n", client.output(shell_id))) >= ticks + 5)
    finally:
        gate.touch()
