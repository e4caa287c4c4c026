"""The app's native shells through the worker's Bridge: ownership, lookups, spawning with readiness,
readers and drainers, terminals, termination and removal, on real processes and PTYs."""

import hashlib
import json
import os
import signal
import subprocess
import time
from pathlib import Path

import pytest

from apps_support import app_worker_token, pid_alive
from worker_support import AppError, Worker, worker_env, workdir

SECRET = "shell-test-secret"

SPAWN = ("result = bridge.shell_spawn(frame['path'], frame['entry'], frame.get('ctx', {}), frame['label'], "
         "frame.get('spec_id', 's'), frame.get('wait_ready', False))")
# The next chunk of a reader's output: read when ready, else after its descriptor is readable.
READ = """
import select
while (chunk := bridge.shell_read_now(frame['t'])) is None:
    select.select([bridge.shell_read_fd(frame['t'])], [], [], 5)
result = chunk
"""
TERMINAL = ("result = bridge.shell_spawn_terminal(frame['path'], frame['entry'], frame.get('ctx', {}), "
            "frame['label'], frame.get('subgroups', []), frame.get('cols', 80), frame.get('rows', 24))")


class Shells:
    """A worker over a private velmor base directory, with a shellspec file of the test's entries."""

    def __init__(self, base, **env):
        self.base = Path(base)
        if "FRAMEWORK_SHELLS_RUNTIME_ID" in env:  # a runtime shared with the server's, without its secret
            self.runtime_id = env["FRAMEWORK_SHELLS_RUNTIME_ID"]
        else:
            env = {"FRAMEWORK_SHELLS_SECRET": SECRET, **env}
            self.runtime_id = hashlib.sha256(env["FRAMEWORK_SHELLS_SECRET"].encode()).hexdigest()[:16]
        self.worker = Worker(worker_env(base, **env))
        self.worker.wait_ready()
        self.spec = self.base / "shells.yaml"
        self.entries = {}

    @property
    def meta_dir(self):
        return self.base / "velmor" / "runtimes" / "worker-test" / self.runtime_id / "meta"

    def entry(self, name, **fields):
        self.entries[name] = fields
        self.spec.write_text(json.dumps({"shells": self.entries}))  # JSON is YAML
        return name

    def run(self, code, **fields):
        return self.worker.run(code, **fields)

    def refused(self, code, **fields):
        with pytest.raises(AppError) as error:
            self.worker.run(code, **fields)
        return error.value.text

    def spawn(self, entry, label, **fields):
        return self.run(SPAWN, path=str(self.spec), entry=entry, label=label, **fields)

    def terminal(self, entry, label="code-editor-terminal:1", **fields):
        return self.run(TERMINAL, path=str(self.spec), entry=entry, label=label, **fields)

    def listing(self):
        return self.run("result = bridge.shell_list()")


@pytest.fixture
def shells():
    with workdir() as d:
        s = Shells(d)
        yield s
        if s.worker.proc.poll() is None:
            s.worker.stop()


def wait_for(predicate, limit=20):
    deadline = time.monotonic() + limit
    while not predicate():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.05)


def log_text(record):
    try:
        return Path(record["stdout_log"]).read_text(errors="replace")
    except FileNotFoundError:
        return ""


@pytest.mark.parametrize("label, owned", [
    ("code-editor-terminal", True), ("code-editor-terminal:7", True), ("code-editor-terminal:", False),
    ("workbench_adapter:code_zov:global", True), ("code_server:code_zov:global", True),
    ("Code_server:code_zov:global", False), ("code_server:code_zov:Global", False),
    ("runner-profile:code_zov:", False), ("runner-profile:code_zov:x", True), ("page-preview:code_zov:p", True),
    ("watchexec:code_zov:w", True), ("watchexec:code_zov", False), ("velmor-shell", False), ("", False),
])
def test_ownership_labels(shells, label, owned):
    if owned:
        assert shells.run("result = bridge.shell_find(frame['l'])", l=label) is None
    else:
        assert shells.refused("bridge.shell_find(frame['l'])", l=label) == "shell label outside intelligence ownership"


def test_ownership_is_checked_before_the_runtime_exists():
    with workdir() as d:
        blocker = Path(d) / "not-a-dir"
        blocker.write_text("")
        worker = Worker(worker_env(d, FRAMEWORK_SHELLS_BASE_DIR=str(blocker)))
        worker.wait_ready()
        with pytest.raises(AppError) as outside:
            worker.run("bridge.shell_find('velmor-shell')")
        assert outside.value.text == "shell label outside intelligence ownership"
        with pytest.raises(AppError) as runtime:
            worker.run("bridge.shell_find('watchexec:code_zov:w')")
        assert runtime.value.text != "shell label outside intelligence ownership"
        worker.stop()


def test_records_lookups_and_termination(shells):
    entry = shells.entry("watch", backend="pipe", command=["sh", "-c", "echo started; sleep 600"],
                         env={"EXTRA": "1"})
    record = shells.spawn(entry, "watchexec:code_zov:w")
    assert list(record) == ["id", "label", "backend", "pid", "stdout_log", "exit_code", "status", "env_overrides",
                            "command"]
    assert (record["label"], record["backend"], record["status"], record["exit_code"]) == \
        ("watchexec:code_zov:w", "pipe", "running", None)
    assert record["command"] == ["sh", "-c", "echo started; sleep 600"]
    assert record["env_overrides"]["EXTRA"] == "1"
    assert shells.run("result = bridge.shell_get(frame['i'])", i=record["id"])["id"] == record["id"]
    assert shells.run("result = bridge.shell_live(frame['i'])", i=record["id"]) is True
    assert shells.run("result = bridge.shell_find('watchexec:code_zov:w')")["id"] == record["id"]
    assert [r["id"] for r in shells.listing()] == [record["id"]]
    # Output nobody reads waits for a reader; none of it is lost.
    token = shells.run("result = bridge.shell_subscribe(frame['i'])", i=record["id"])
    assert shells.run("result = bridge.shell_read(frame['t'])", t=token) == b"started\n"
    shells.run("bridge.shell_unsubscribe(frame['t']); bridge.shell_release(frame['t'])", t=token)
    shells.run("bridge.shell_terminate(frame['i'])", i=record["id"])
    assert not pid_alive(record["pid"])
    ended = shells.run("result = bridge.shell_get(frame['i'])", i=record["id"])
    assert ended["status"] == "exited" and ended["exit_code"] is not None
    assert shells.run("result = bridge.shell_live(frame['i'])", i=record["id"]) is False
    assert shells.run("result = bridge.shell_find('watchexec:code_zov:w')") is None
    # Ending an exited shell sends nothing; an unknown one is refused.
    shells.run("bridge.shell_terminate(frame['i'])", i=record["id"])
    assert shells.refused("bridge.shell_terminate('vlm_unknown')") == "unknown intelligence shell"
    assert shells.refused("bridge.shell_live('vlm_unknown')") == "unknown intelligence shell"
    assert shells.run("result = bridge.shell_get('vlm_unknown')") is None


def start_time(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return int(stat.read().rsplit(")", 1)[1].split()[19])
    except (FileNotFoundError, ProcessLookupError):
        return 1


def write_record(meta_dir, shell_id, pid, label, created, backend="pipe", status="running"):
    folder = meta_dir / shell_id
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "meta.json").write_text(json.dumps({
        "id": shell_id, "spec_id": "s", "backend": backend, "command": ["sleep", "600"], "pid": pid,
        "pid_start_time": start_time(pid), "status": status, "label": label, "created_at_ms": created,
        "updated_at_ms": created}))


def test_shell_find_takes_the_newest_then_the_lowest_id(shells):
    sleeper = subprocess.Popen(["sleep", "600"])
    try:
        shells.run("bridge.shell_list()")  # the runtime and its folders exist from here on
        label = "runner-profile:code_zov:tie"
        write_record(shells.meta_dir, "vlm_b", sleeper.pid, label, 1700000000000)
        write_record(shells.meta_dir, "vlm_a", sleeper.pid, label, 1700000000000)
        write_record(shells.meta_dir, "vlm_0", sleeper.pid, label, 1600000000000)
        write_record(shells.meta_dir, "vlm_x", 999999999, label, 1800000000000)  # not running
        assert shells.run("result = bridge.shell_find(frame['l'])", l=label)["id"] == "vlm_a"
        write_record(shells.meta_dir, "vlm_c", sleeper.pid, label, 1700000000001)
        assert shells.run("result = bridge.shell_find(frame['l'])", l=label)["id"] == "vlm_c"
        # A PTY record of another process is listed but never found, got or live.
        write_record(shells.meta_dir, "vlm_p", sleeper.pid, "code-editor-terminal:9", 1900000000000, backend="pty")
        assert "vlm_p" in [r["id"] for r in shells.listing()]
        assert shells.run("result = bridge.shell_find('code-editor-terminal:9')") is None
        assert shells.run("result = bridge.shell_get('vlm_p')") is None
        assert shells.refused("bridge.shell_live('vlm_p')") == "unknown intelligence shell"
        # Records of other owners are not listed.
        write_record(shells.meta_dir, "vlm_o", sleeper.pid, "velmor-shell", 1900000000000)
        assert "vlm_o" not in [r["id"] for r in shells.listing()]
    finally:
        sleeper.kill()
        sleeper.wait()


@pytest.mark.parametrize("label, fields, wait_ready, message", [
    ("code-editor-terminal:1", {"backend": "pipe"}, False, "invalid worker shell backend"),
    ("watchexec:code_zov:w", {"backend": "pty"}, False, "invalid worker shell backend"),
    ("watchexec:code_zov:w", {"backend": "proc"}, False, "invalid worker shell backend"),
    ("code-editor-terminal:1", {"backend": "pty"}, True, "terminal readiness is not output-marker based"),
    ("code-editor-terminal:1", {"backend": "pipe"}, True, "invalid worker shell backend"),
    ("watchexec:code_zov:w", {"backend": "pipe"}, True, "shellspec readiness missing"),
    ("watchexec:code_zov:w", {"backend": "pipe", "readiness": {"type": "stdout_regex", "pattern": "x"}}, True,
     "unsupported native worker readiness"),
    ("watchexec:code_zov:w", {"backend": "pipe", "readiness": {"type": "output_match", "timeout": 120.0001,
                                                              "pattern": "x"}}, True, "invalid shell readiness timeout"),
    ("watchexec:code_zov:w", {"backend": "pipe", "readiness": {"type": "output_match", "timeout": 0, "pattern": "x"}},
     True, "invalid shell readiness timeout"),
    ("watchexec:code_zov:w", {"backend": "pipe", "readiness": {"type": "output_match", "timeout": -1, "pattern": "x"}},
     True, "invalid shell readiness timeout"),
    ("watchexec:code_zov:w", {"backend": "pipe", "readiness": {"type": "output_match", "timeout": "nan",
                                                              "pattern": "x"}}, True, "invalid shell readiness timeout"),
    ("watchexec:code_zov:w", {"backend": "pipe", "readiness": {"type": "output_match", "timeout": 5}}, True,
     "shell readiness pattern missing"),
    ("watchexec:code_zov:w", {"backend": "pipe", "readiness": {"type": "output_match", "pattern": "x" * 4097}}, True,
     "shell readiness pattern too large"),
    ("velmor-shell", {"backend": "pipe"}, False, "shell label outside intelligence ownership"),
])
def test_spawn_refusals_start_nothing(shells, label, fields, wait_ready, message):
    entry = shells.entry("e", command=["sleep", "600"], **fields)
    spawn = TERMINAL if label.startswith("code-editor") and not wait_ready else SPAWN
    assert shells.refused(spawn, path=str(shells.spec), entry=entry, label=label, wait_ready=wait_ready) == message
    assert shells.listing() == []


def test_spawn_failures_of_files_and_patterns(shells):
    assert shells.refused(SPAWN, path=str(shells.base / "missing.yaml"), entry="e", label="watchexec:code_zov:w") \
        .startswith("No such file or directory")
    entry = shells.entry("e", backend="pipe", command=["sleep", "600"],
                         readiness={"type": "output_match", "pattern": "("})
    assert shells.refused(SPAWN, path=str(shells.spec), entry=entry, label="watchexec:code_zov:w",
                          wait_ready=True).startswith("regex parse error")
    assert shells.refused(SPAWN, path=str(shells.spec), entry="absent", label="watchexec:code_zov:w") == \
        "shellspec id 'absent' not found"
    assert shells.listing() == []


def test_readiness_waits_accepted_at_their_bounds(shells):
    # A marker split over two writes is found; the entry's own readiness is left to the worker.
    entry = shells.entry("ready", backend="pipe", command=["sh", "-c", "printf 'REA'; sleep 0.4; printf 'DY\\n'; sleep 600"],
                         readiness={"type": "output_match", "timeout": 120, "pattern": "x{0}" + "READY"})
    record = shells.spawn(entry, "runner-profile:code_zov:r", wait_ready=True)
    assert record["status"] == "running"
    # It now has a log drainer: the output reaches the log, and no reader may take it.
    wait_for(lambda: "READY" in log_text(record))
    assert shells.refused("bridge.shell_subscribe(frame['i'])", i=record["id"]) == "intelligence stdout is logs-only"
    long_pattern = "go" + "(?:)" * 1023 + "\\n"
    assert len(long_pattern) == 4096
    entry = shells.entry("long", backend="pipe", command=["sh", "-c", "echo go; sleep 600"],
                         readiness={"type": "output_match", "timeout": "10", "pattern": long_pattern})
    assert shells.spawn(entry, "runner-profile:code_zov:l", wait_ready=True)["status"] == "running"
    # Without wait_ready the readiness block is ignored; without one at all the spawn is plain.
    entry = shells.entry("plain", backend="pipe", command=["sleep", "600"],
                         readiness={"type": "whatever"})
    assert shells.spawn(entry, "runner-profile:code_zov:p")["status"] == "running"


def test_a_readiness_time_out_ends_the_whole_tree(shells):
    entry = shells.entry("never", backend="pipe", command=["sh", "-c", "sleep 600 & sleep 600 & wait"],
                         readiness={"type": "output_match", "timeout": 1, "pattern": "NEVER"})
    assert shells.refused(SPAWN, path=str(shells.spec), entry=entry, label="page-preview:code_zov:n",
                          wait_ready=True) == "shell output readiness timed out"
    [record] = shells.listing()
    assert record["status"] == "exited"
    assert not pid_alive(record["pid"])
    children = subprocess.run(["ps", "-e", "-o", "ppid="], capture_output=True, text=True).stdout.split()
    assert str(record["pid"]) not in children
    entry = shells.entry("quits", backend="pipe", command=["sh", "-c", "echo bye"],
                         readiness={"type": "output_match", "timeout": 10, "pattern": "NEVER"})
    assert shells.refused(SPAWN, path=str(shells.spec), entry=entry, label="page-preview:code_zov:q",
                          wait_ready=True) == "shell exited before readiness"


def test_readers_and_their_limits(shells):
    entry = shells.entry("cat", backend="pipe", command=["cat"])
    records = [shells.spawn(entry, f"watchexec:code_zov:{i}") for i in range(9)]
    tokens = [shells.run("result = bridge.shell_subscribe(frame['i'])", i=r["id"]) for r in records[:8]]
    assert tokens == list(range(tokens[0], tokens[0] + 8))
    # The table is full: the capacity message comes before the one-reader check.
    for record in (records[0], records[8]):
        assert shells.refused("bridge.shell_subscribe(frame['i'])", i=record["id"]) == \
            "intelligence reader capacity exceeded"
    shells.run("bridge.shell_unsubscribe(frame['t']); bridge.shell_release(frame['t'])", t=tokens[7])
    assert shells.refused("bridge.shell_subscribe(frame['i'])", i=records[0]["id"]) == \
        "intelligence stdout already has a reader"
    # Input reaches the shell and its output the reader; small input is written at once.
    shells.run("bridge.shell_write(frame['i'], b'hello\\n')", i=records[0]["id"])
    assert shells.run("result = bridge.shell_read(frame['t'])", t=tokens[0]) == b"hello\n"
    assert shells.run("result = bridge.shell_write_now(frame['i'], b'again\\n')", i=records[0]["id"]) is True
    assert shells.run(READ, t=tokens[0]) == b"again\n"
    shells.run("bridge.shell_write(frame['i'], b'')", i=records[0]["id"])
    # Nothing ready is no chunk. Two reads of one token: the second is refused at once, and so is a
    # release. An unsubscribed or released reader refuses, and its shell takes a new one.
    outcome = shells.run("""
import threading, time
out = {'nothing': bridge.shell_read_now(frame['t'])}
def first():
    try:
        out['first'] = bridge.shell_read(frame['t'])
    except RuntimeError as error:
        out['first'] = str(error)
def refusal(method):
    try:
        getattr(bridge, method)(frame['t'])
    except RuntimeError as error:
        return str(error)
thread = threading.Thread(target=first)
thread.start()
time.sleep(0.3)
out['second'] = refusal('shell_read')
out['second_now'] = refusal('shell_read_now')
out['release'] = refusal('shell_release')
bridge.shell_unsubscribe(frame['t'])
thread.join()
out['closed'] = [refusal(method) for method in ('shell_read', 'shell_read_now', 'shell_read_fd')]
bridge.shell_release(frame['t'])
out['after'] = refusal('shell_read')
out['again'] = bridge.shell_subscribe(frame['i'])
bridge.shell_unsubscribe(12345678)
bridge.shell_release(12345678)
result = out
""", t=tokens[1], i=records[1]["id"])
    assert outcome["nothing"] is None
    assert outcome["second"] == outcome["second_now"] == "concurrent intelligence read"
    assert outcome["release"] == "reader still active during release"
    assert outcome["first"] == "closed intelligence reader"
    assert outcome["closed"] == ["closed intelligence reader"] * 3
    assert outcome["after"] == "closed intelligence reader"
    assert outcome["again"] > tokens[-1]
    assert shells.refused("bridge.shell_read(12345678)") == "closed intelligence reader"
    assert shells.refused("bridge.shell_read_now(12345678)") == "closed intelligence reader"
    # An exited shell: its remaining output, then the end, through either read.
    for index in (2, 4):
        shells.run("bridge.shell_write(frame['i'], b'last words\\n')", i=records[index]["id"])
    time.sleep(0.2)
    for index in (2, 4):
        os.kill(records[index]["pid"], signal.SIGTERM)
        wait_for(lambda: not pid_alive(records[index]["pid"]))
    assert shells.run("result = bridge.shell_read(frame['t'])", t=tokens[2]) == b"last words\n"
    assert shells.refused("bridge.shell_read(frame['t'])", t=tokens[2]) == "intelligence stdout closed"
    assert shells.run(READ, t=tokens[4]) == b"last words\n"
    assert shells.refused(READ, t=tokens[4]) == "intelligence stdout closed"
    assert shells.refused("bridge.shell_write(frame['i'], b'x')", i=records[2]["id"]) == \
        "intelligence pipe is not locally owned/live"
    assert shells.run("result = bridge.shell_write_now(frame['i'], b'x')", i=records[2]["id"]) is False
    assert shells.refused("bridge.shell_subscribe(frame['i'])", i=records[2]["id"]) == \
        "intelligence stdout is not locally owned/live"
    # The 32 MiB input bound, after the liveness check.
    assert shells.refused("bridge.shell_write(frame['i'], bytes(33554433))", i=records[3]["id"]) == \
        "intelligence write exceeds frame limit"
    assert shells.refused("bridge.shell_write(frame['i'], bytes(33554433))", i=records[2]["id"]) == \
        "intelligence pipe is not locally owned/live"
    sink = shells.spawn(shells.entry("sink", backend="pipe", command=["sh", "-c", "cat > /dev/null"]),
                        "watchexec:code_zov:sink")
    shells.run("bridge.shell_write(frame['i'], bytes(33554432))", i=sink["id"])


def test_the_code_servers_reader_hands_over_to_a_drainer(shells):
    entry = shells.entry("cs", backend="pipe", command=["sh", "-c", "echo first; while read l; do echo got $l; done"])
    record = shells.spawn(entry, "code_server:code_zov:global")
    token = shells.run("result = bridge.shell_subscribe(frame['i'])", i=record["id"])
    assert shells.run("result = bridge.shell_read(frame['t'])", t=token) == b"first\n"
    shells.run("bridge.shell_unsubscribe(frame['t']); bridge.shell_release(frame['t'])", t=token)
    assert shells.refused("bridge.shell_subscribe(frame['i'])", i=record["id"]) == "intelligence stdout is logs-only"
    shells.run("bridge.shell_write(frame['i'], b'later\\n')", i=record["id"])
    wait_for(lambda: "got later" in log_text(record))


def test_drawer_terminals(shells):
    entry = shells.entry("term", backend="pty", pty_mode="cooked", env={"TERM": "dumb"},
                         command=["sh", "-c", "echo term=$TERM color=$COLORTERM size=$(stty size); "
                                  "trap 'stty size' WINCH; trap 'echo INTERRUPTED' INT; "
                                  "while :; do sleep 0.1; done"])
    # A terminal starts at the size it is given, never at none.
    for cols, rows in [(0, 24), (80, 0)]:
        assert shells.refused(TERMINAL, path=str(shells.spec), entry=entry, label="code-editor-terminal:9", cols=cols,
                              rows=rows) == "invalid terminal size"
    assert shells.listing() == []
    record = shells.terminal(entry, subgroups=["drawer"], cols=90, rows=30)
    assert record["backend"] == "pty"
    wait_for(lambda: "term=xterm-256color color=truecolor size=30 90" in log_text(record))
    assert shells.refused("bridge.shell_subscribe(frame['i'])", i=record["id"]) == "intelligence stdout is logs-only"
    # The window size reaches the program with SIGWINCH, rows and columns the right way round.
    shells.run("bridge.shell_resize(frame['i'], 100, 40)", i=record["id"])
    wait_for(lambda: "40 100" in log_text(record))
    for cols, rows, message in [(0, 24, "invalid terminal resize"), (80, 0, "invalid terminal resize")]:
        assert shells.refused("bridge.shell_resize(frame['i'], frame['c'], frame['r'])", i=record["id"], c=cols,
                              r=rows) == message
    # ^C in cooked mode interrupts the foreground program.
    shells.run("bridge.shell_write(frame['i'], b'\\x03')", i=record["id"])
    wait_for(lambda: "INTERRUPTED" in log_text(record))
    # In raw mode it is data.
    raw = shells.entry("raw", backend="pty", pty_mode="raw", command=["sh", "-c", "head -c 1 | od -An -c; sleep 600"])
    raw_record = shells.terminal(raw, label="code-editor-terminal:2")
    time.sleep(0.3)
    shells.run("bridge.shell_write(frame['i'], b'\\x03')", i=raw_record["id"])
    wait_for(lambda: "003" in log_text(raw_record))
    # A pipe shell is not a terminal.
    pipe = shells.entry("pipe", backend="pipe", command=["sleep", "600"])
    pipe_record = shells.spawn(pipe, "watchexec:code_zov:p")
    assert shells.refused("bridge.shell_resize(frame['i'], 80, 24)", i=pipe_record["id"]) == "not a terminal"
    assert shells.refused("bridge.shell_remove(frame['i'])", i=pipe_record["id"]) == "not a drawer terminal"
    # Removal ends the terminal, stops its drainer and deletes its files.
    assert shells.run("result = bridge.shell_remove(frame['i'])", i=record["id"]) is True
    assert not pid_alive(record["pid"])
    assert not Path(record["stdout_log"]).exists()
    assert not (shells.meta_dir / record["id"] / "meta.json").exists()
    assert record["id"] not in [r["id"] for r in shells.listing()]
    assert shells.run("result = bridge.shell_remove(frame['i'])", i=record["id"]) is True
    assert shells.run("result = bridge.shell_remove('vlm_unknown')") is True


def test_after_a_killed_worker_the_next_one_finds_its_pipe_shells():
    with workdir() as d:
        first = Shells(d)
        terminal = first.terminal(first.entry("t", backend="pty", command=["sh", "-c", "while :; do sleep 0.1; done"]))
        pipe = first.spawn(first.entry("p", backend="pipe", command=["sleep", "600"]), "watchexec:code_zov:left")
        first.worker.proc.kill()
        first.worker.proc.wait()
        # The terminal's session ends with the hang-up of its PTY.
        wait_for(lambda: not pid_alive(terminal["pid"]))
        assert pid_alive(pipe["pid"])

        second = Shells(d)
        found = second.run("result = bridge.shell_find('watchexec:code_zov:left')")
        assert found["id"] == pipe["id"] and found["status"] == "running"
        assert second.run("result = bridge.shell_get(frame['i'])", i=pipe["id"])["id"] == pipe["id"]
        assert second.run("result = bridge.shell_live(frame['i'])", i=pipe["id"]) is False
        assert second.run("result = bridge.shell_get(frame['i'])", i=terminal["id"]) is None
        # The terminal's record, not live here, stays; the pipe shell is ended, not just reported ended.
        listed = {r["id"]: r for r in second.listing()}
        assert listed[terminal["id"]]["status"] == "exited"
        assert second.run("result = bridge.shell_remove(frame['i'])", i=terminal["id"]) is True
        assert (second.meta_dir / terminal["id"] / "meta.json").exists()
        second.run("bridge.shell_terminate(frame['i'])", i=pipe["id"])
        wait_for(lambda: not pid_alive(pipe["pid"]))
        assert second.run("result = bridge.shell_get(frame['i'])", i=pipe["id"])["status"] == "exited"
        assert second.run("result = bridge.shell_find('watchexec:code_zov:left')") is None
        second.worker.stop()


def test_removal_reaches_the_servers_hub_after_the_exit():
    from sio_client import OrderedClient

    from conftest import base_env, start_server
    from test_velmor_hub import Hub

    with workdir() as d:
        d = Path(d)
        (d / "home").mkdir()
        (d / "project").mkdir()
        env = base_env(d / "home")
        env["ZOV_SERVER_PORT"] = "0"
        server = start_server(env, d / "project")
        dashboard = OrderedClient(reconnection=False)
        try:
            hub = Hub(server, d)
            seen = []
            dashboard.on("zez_notification", lambda message: seen.append(message), namespace="/zez")
            dashboard.connect(hub.url, namespaces=["/zez"], socketio_path="/zez_ws/socket.io",
                              transports=["websocket"], headers={"x-framework-key": hub.token})
            reply = dashboard.call("zez_request", {"jsonrpc": "2.0", "id": 1, "method": "zez.dashboard.open",
                                                   "params": {}}, namespace="/zez", timeout=10)
            assert reply["result"]["accepted"] is True
            # The worker as the server starts it: a velmor child of the hub's runtime, without its secret,
            # with a token of its own, following the hub through the server.
            (d / "worker").mkdir()
            shells = Shells(d / "worker", FRAMEWORK_SHELLS_RUNTIME_ID=hub.runtime_id, FRAMEWORK_SHELLS_ZEZ_CHILD="1",
                            ZV_APP_WORKER_TOKEN=app_worker_token(d / "home", "code_zov"),
                            FRAMEWORK_SHELLS_ZEZ_SOCKETIO_URL=server.url)
            shells.run("bridge.shell_list()")  # the runtime, and with it the peer client, starts
            wait_for(lambda: hub.json("GET", "/api/framework_shells/runtime")[1]["data"]["peer_count"] == 1)
            record = shells.terminal(shells.entry("t", backend="pty", command=["sh", "-c", "sleep 600"]))
            methods = lambda: [(m["method"], m["params"]) for m in seen]
            wait_for(lambda: any(method == "zez.shell.spawned" and params["shell"]["id"] == record["id"]
                                 for method, params in methods()))
            assert shells.run("result = bridge.shell_remove(frame['i'])", i=record["id"]) is True
            wait_for(lambda: ("zez.shell.removed", {"shell_id": record["id"]}) in methods())
            ours = [method for method, params in methods()
                    if params.get("shell_id") == record["id"] or params.get("shell", {}).get("id") == record["id"]]
            assert ours.index("zez.shell.exited") < ours.index("zez.shell.removed")
            assert ours[-1] == "zez.shell.removed"
            shells.worker.stop()
        finally:
            dashboard.disconnect()
            if server.proc.poll() is None:
                server.stop()
