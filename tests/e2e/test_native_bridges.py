"""The app's native bridges inside the real worker that zov-server launches, driven by runtime-debug
eval: the shell manager on real shells and terminals, a cancelled start, output readers, the log
opener, and the watchexec manager with the worker's own file watcher on PATH."""

import json
import subprocess
import time
from pathlib import Path

import pytest

from apps_support import Api, pid_alive, wait_for
# The fixtures are used by name.
from code_app_support import debug_code_server  # noqa: F401
from code_app_support import RuntimeDebug, requires_worker, start_code_app

pytestmark = requires_worker

PRELUDE = """
import asyncio, os
from app.apps.code_zov import native_shells
from app.apps.code_zov.native_shells import Orchestrator
m = await native_shells.get_manager()
"""


@pytest.fixture
def app(debug_code_server, tmp_path):
    start_code_app(Api(debug_code_server))
    debug = RuntimeDebug(debug_code_server, debug_code_server.runtime_dir)
    spec = tmp_path / "spec"
    spec.mkdir()
    return Session(debug, spec)


class Session:
    def __init__(self, debug, spec):
        self.debug = debug
        self.spec = spec
        self.entries = {}

    def entry(self, name, **fields):
        self.entries[name] = fields
        (self.spec / "shells.yaml").write_text(json.dumps({"shells": self.entries}))  # JSON is YAML
        return f"shells.yaml#{name}"

    def eval(self, code, **values):
        """Runs `code` after the prelude, with `values` bound to their names."""
        bound = "".join(f"{name} = {value!r}\n" for name, value in values.items())
        return self.debug.eval(PRELUDE + bound + code)

    def start(self, ref, label, wait_ready=False):
        return self.eval("""
record = await Orchestrator(m).start_from_ref(ref, base_dir=base, ctx={}, label=label, record_spec_id="test",
                                             wait_ready=wait_ready)
result = {"id": record.id, "pid": record.pid, "stdout_log": record.stdout_log, "backend": record.backend}
""", ref=ref, base=str(self.spec), label=label, wait_ready=wait_ready)

    def terminal(self, ref, label):
        entry = ref.partition("#")[2]
        return self.eval("""
record = await m.spawn_terminal(path, entry, {}, label, ["drawer"], cols=80, rows=24)
result = {"id": record.id, "pid": record.pid, "stdout_log": record.stdout_log, "backend": record.backend}
""", path=str(self.spec / "shells.yaml"), entry=entry, label=label)

    def failure(self, code, **values):
        return self.eval("try:\n" + "".join(f"    {line}\n" for line in code.splitlines())
                         + "    result = None\nexcept Exception as error:\n    result = [type(error).__name__, str(error)]\n",
                         **values)


def log_text(record):
    try:
        return Path(record["stdout_log"]).read_bytes().decode("utf-8", "replace")
    except FileNotFoundError:
        return ""


def descendants(pid):
    """Pids of the process tree below `pid`."""
    children = {}
    for line in subprocess.run(["ps", "-e", "-o", "pid=,ppid="], capture_output=True, text=True).stdout.splitlines():
        child, parent = map(int, line.split())
        children.setdefault(parent, []).append(child)
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def test_the_shell_manager_on_real_shells_and_terminals(app):
    pipe = app.start(app.entry("pipe", backend="pipe", command=["sh", "-c", "cat > /dev/null"]),
                     "runner-profile:code_zov:pipe")
    term = app.terminal(app.entry("term", backend="pty", pty_mode="cooked",
                                  command=["sh", "-c", "trap 'stty size' WINCH; while :; do sleep 0.1; done"]),
                        "code-editor-terminal:test:00000000:1")
    ended = app.start(app.entry("quick", backend="pipe", command=["true"]), "runner-profile:code_zov:quick")
    wait_for(lambda: app.eval("result = (await m.get_shell(i)).status", i=ended["id"]) == "exited")
    capabilities = app.eval("""
result = []
for i in ids:
    record = await m.get_shell(i)
    result.append(await m.get_shell_capabilities(record))
""", ids=[pipe["id"], term["id"], ended["id"]])
    assert capabilities == [
        {"backend": "pipe", "stdin_write": True, "stdout_subscribe_bytes": True},
        {"backend": "pty", "stdin_write": True, "stdout_subscribe_bytes": False},
        {"backend": "pipe", "stdin_write": False, "stdout_subscribe_bytes": False},
    ]
    described = app.eval("result = await m.describe(await m.get_shell(i))", i=term["id"])
    assert sorted(described) == sorted(["id", "label", "pid", "status", "stdout_log", "exit_code"])
    assert described["status"] == "running" and described["exit_code"] is None
    listed = app.eval("result = [r.id for r in await m.list_shells()]")
    assert {pipe["id"], term["id"], ended["id"]} <= set(listed)
    assert app.eval("result = (await m.find_shell_by_label('runner-profile:code_zov:pipe', status='running')).id") == pipe["id"]
    assert app.eval("result = await m.find_shell_by_label('runner-profile:code_zov:quick')") is None
    assert app.eval("result = await m.get_shell('vlm_unknown')") is None
    # The window size reaches the program; the worker's own texts reach the caller unchanged.
    app.eval("await m.resize_pty(i, 100, 40)", i=term["id"])
    wait_for(lambda: "40 100" in log_text(term))
    assert app.failure("await m.resize_pty(i, 80, 24)", i=pipe["id"]) == ["RuntimeError", "not a terminal"]
    assert app.failure("await m.write_bytes(i, b'x' * (32 * 1024 * 1024 + 1))", i=pipe["id"]) == [
        "RuntimeError", "intelligence write exceeds frame limit"]
    assert app.failure("await m.find_shell_by_label('someone-else:1')") == [
        "RuntimeError", "shell label outside intelligence ownership"]
    assert app.failure("await m.remove_shell(i)", i=pipe["id"]) == ["RuntimeError", "not a drawer terminal"]
    assert app.failure("await m.terminate_shell('vlm_unknown', force=True)") == ["RuntimeError",
                                                                                 "unknown intelligence shell"]
    app.eval("await m.terminate_shell(i, force=True)", i=pipe["id"])
    assert not pid_alive(pipe["pid"])


def test_text_reaches_a_raw_terminal_as_utf8(app):
    term = app.terminal(app.entry("raw", backend="pty", pty_mode="raw",
                                  command=["sh", "-c", "echo waiting; head -c 2 | od -An -tx1; sleep 600"]),
                        "code-editor-terminal:test:00000000:2")
    wait_for(lambda: "waiting" in log_text(term))
    app.eval("await m.write_to_pty(i, 'é')", i=term["id"])
    wait_for(lambda: "c3 a9" in log_text(term))


def test_removing_a_terminal_leaves_no_process_of_its_tree(app):
    term = app.terminal(app.entry("tree", backend="pty", command=["sh", "-c", "sleep 600 & sleep 600 & wait"]),
                        "code-editor-terminal:test:00000000:3")
    tree = wait_for(lambda: len(d := descendants(term["pid"])) >= 2 and d)
    assert app.eval("result = await m.remove_shell(i, force=True)", i=term["id"]) is True
    for pid in [term["pid"], *tree]:
        assert not pid_alive(pid)
    assert app.eval("result = await m.get_shell(i)", i=term["id"]) is None


CANCELLED_START = """
task = asyncio.get_running_loop().create_task(Orchestrator(m).start_from_ref(
    ref, base_dir=base, ctx={}, label=label, record_spec_id="test", wait_ready=True))
while (found := await m.find_shell_by_label(label)) is None:
    await asyncio.sleep(0.02)
task.cancel()
try:
    await task
    outcome = "returned"
except asyncio.CancelledError:
    outcome = "cancelled"
except RuntimeError as error:
    outcome = str(error)
# Looked at before anything else can run: the shell is already gone (ESRCH: reaped after the open).
try:
    alive = open(f"/proc/{found.pid}/stat").read().split(") ")[1][0] not in "ZX"
except (FileNotFoundError, ProcessLookupError):
    alive = False
result = [outcome, alive, (await m.get_shell(found.id)).status]
"""


@pytest.mark.parametrize("command, timeout, outcome", [
    # Ready only after the cancellation: the new shell is terminated, then the cancellation goes on.
    ("echo starting; sleep 1; echo READY; sleep 600", 60, "cancelled"),
    # Never ready: the worker's own failure replaces the cancellation, and it ended the shell.
    ("echo starting; sleep 600", 3, "shell output readiness timed out"),
])
def test_a_cancelled_start_is_ended_before_the_cancellation_returns(app, command, timeout, outcome):
    ref = app.entry("slow", backend="pipe", command=["sh", "-c", command],
                    readiness={"type": "output_match", "timeout": timeout, "pattern": "READY"})
    assert app.eval(CANCELLED_START, ref=ref, base=str(app.spec), label="runner-profile:code_zov:slow") == [
        outcome, False, "exited"]


READER = """
from app.apps.code_zov.native_shells import OutputReader
reader = await m.subscribe_output_bytes(i)
"""


def test_output_readers_on_pipe_shells(app):
    talker = app.start(app.entry("talker", backend="pipe", command=["sh", "-c", "read line; echo got $line; read x"]),
                       "runner-profile:code_zov:talker")
    result = app.eval(READER + """
import builtins
first = asyncio.get_running_loop().create_task(reader.get())
await asyncio.sleep(0.3)
first.cancel()
await asyncio.gather(first, return_exceptions=True)
await m.write_bytes(i, b"abc\\n")
chunk = await reader.get()
builtins.kept_reader = reader
result = [first.cancelled(), chunk.decode()]
""", i=talker["id"])
    assert result == [True, "got abc\n"]
    # A read pending when the reader closes ends with the worker's text; closing twice is one close.
    result = app.eval("""
import builtins
reader = builtins.kept_reader
pending = asyncio.get_running_loop().create_task(reader.get())
await asyncio.sleep(0.2)
await asyncio.gather(reader.close(), m.unsubscribe_output_bytes("any id", reader))
outcome = await asyncio.gather(pending, return_exceptions=True)
again = await asyncio.gather(reader.get(), return_exceptions=True)
result = [str(outcome[0]), reader.closed, str(again[0])]
""")
    assert result == ["closed intelligence reader", True, "native output reader closed"]
    # After the exit, what is left comes first, then the worker says the output has ended.
    result = app.eval(READER + """
await m.write_bytes(i, b"bye\\n")
await asyncio.sleep(0.5)
outcomes = []
for _ in range(3):
    try:
        outcomes.append((await reader.get()).decode())
    except RuntimeError as error:
        outcomes.append(str(error))
        break
await reader.close()
result = outcomes
""", i=app.start(app.entry("short", backend="pipe", command=["sh", "-c", "read x; echo last"]),
                 "runner-profile:code_zov:short")["id"])
    assert result == ["last\n", "intelligence stdout closed"]


def test_the_ninth_subscription_is_refused(app):
    ref = app.entry("idle", backend="pipe", command=["sleep", "600"])
    ids = [app.start(ref, f"runner-profile:code_zov:idle{n}")["id"] for n in range(9)]
    result = app.eval("""
readers = []
try:
    for i in ids:
        readers.append(await m.subscribe_output_bytes(i))
    result = "all nine"
except RuntimeError as error:
    result = [len(readers), str(error)]
for reader in readers:
    await reader.close()
""", ids=ids)
    assert result == [8, "intelligence reader capacity exceeded"]
    # Closed readers give their places back.
    assert app.eval("reader = await m.subscribe_output_bytes(i)\nawait reader.close()\nresult = reader.closed",
                    i=ids[8]) is True


def test_the_log_opener_runs_on_the_workers_reader(app, tmp_path):
    for name in ("native", "reference"):
        (tmp_path / name).mkdir()
    result = app.eval("""
from app.apps.code_zov import terminal_log_io
from app.tests.native_bridges.log_table import EXPECTED, observe
native = observe(terminal_log_io.open_log, d + "/native")
# The same opener without the worker's reader falls back to the reference reader.
bridge, terminal_log_io._native = terminal_log_io._native, None
try:
    reference = observe(terminal_log_io.open_log, d + "/reference")
finally:
    terminal_log_io._native = bridge
result = [native == EXPECTED, reference == EXPECTED, type(bridge).__name__, repr(native)]
""", d=str(tmp_path))
    assert result[:3] == [True, True, "Bridge"], result[3]


WATCH = """
import builtins, logging, shutil
from app.apps.code_zov import watchexec_shell_manager as w
from app.apps.code_zov.worker_services import event_bus
if not hasattr(builtins, "file_facts"):
    builtins.file_facts = []
    async def keep(event):
        builtins.file_facts.append({"root": event.project_root, "created": event.payload["created_abs"],
                                    "changed": event.payload["changed_abs"], "deleted": event.payload["deleted_abs"]})
    event_bus.subscribe("WorkspaceFilesChanged", keep)
"""


def ensure(app, root, poll=100):
    return app.eval(WATCH + """
record = await w.ensure_watchexec_shell(root, poll)
result = None if record is None else {"id": record.id, "pid": record.pid, "label": record.label}
""", root=str(root), poll=poll)


def roots(app):
    return app.eval(WATCH + "result = sorted({fact['root'] for fact in builtins.file_facts})")


def seen(app, kind, path):
    return app.eval(WATCH + "result = any(path in fact[kind] for fact in builtins.file_facts)", kind=kind,
                    path=str(path))


def watched(app, root):
    """Waits until the watcher reports a marker made in `root`."""
    for attempt in range(30):
        marker = Path(root) / f".marker-{attempt}-{time.monotonic_ns()}"
        marker.write_text("")
        try:
            return wait_for(lambda: seen(app, "created", marker), timeout=2)
        except AssertionError:
            continue
    raise AssertionError(f"{root} never watched")


def test_the_watcher_reaches_workspace_facts_and_is_reused_or_replaced(app, tmp_path):
    root = tmp_path / "project"
    (root / "sub").mkdir(parents=True)
    (root / "old.txt").write_text("old")
    (tmp_path / "link").symlink_to(root)
    first = ensure(app, root)
    assert first["label"].startswith("watchexec:code_zov:") and len(first["label"]) == 27
    watched(app, root)
    (root / "new.txt").write_text("n")
    with open(root / "old.txt", "a") as f:
        f.write("more")
    (root / "sub" / "gone.txt").write_text("g")
    watched(app, root / "sub")
    (root / "sub" / "gone.txt").unlink()
    wait_for(lambda: seen(app, "created", root / "new.txt") and seen(app, "changed", root / "old.txt")
             and seen(app, "deleted", root / "sub" / "gone.txt"))
    assert roots(app) == [str(root)]
    # The same directory by another name is the same watcher.
    assert ensure(app, tmp_path / "link") == first
    assert ensure(app, root / "sub" / "..") == first
    # Another root replaces it.
    other = tmp_path / "other"
    other.mkdir()
    second = ensure(app, other)
    assert second["id"] != first["id"]
    wait_for(lambda: not pid_alive(first["pid"]))
    watched(app, other)


def test_a_stray_shell_of_the_label_is_terminated(app, tmp_path):
    root = tmp_path / "project"
    root.mkdir()
    label = app.eval(WATCH + "result = w._label(w._resolved_root(root))", root=str(root))
    stray = app.start(app.entry("stray", backend="pipe", command=["sleep", "600"]), label)
    started = ensure(app, root)
    assert started["id"] != stray["id"] and started["label"] == label
    wait_for(lambda: not pid_alive(stray["pid"]))
    watched(app, root)


def test_an_overlong_line_ends_the_stream_and_the_next_ensure_restarts(app, tmp_path):
    tools = tmp_path / "tools"
    tools.mkdir()
    fake = tools / "watchexec"
    fake.write_text("#!/bin/sh\nhead -c 65537 /dev/zero | tr '\\0' x\necho\nexec sleep 600\n")
    fake.chmod(0o755)
    root = tmp_path / "project"
    root.mkdir()
    path = app.eval("result = os.environ['PATH']")
    app.eval("os.environ['PATH'] = p", p=f"{tools}:{path}")
    try:
        first = ensure(app, root)
        wait_for(lambda: app.eval(WATCH + "result = w._stdout_reader_task.done() and w._output_reader.closed"))
        assert pid_alive(first["pid"])  # the shell itself runs on until the next ensure
        second = ensure(app, root)
        assert second["id"] != first["id"]
        wait_for(lambda: not pid_alive(first["pid"]))
        # The second's overlong line, too, ends its stream: what makes the next ensure restart.
        wait_for(lambda: app.eval(WATCH + "result = w._stdout_reader_task.done() and w._output_reader.closed"))
    finally:
        app.eval("os.environ['PATH'] = p", p=path)
    # Back to the worker's own watcher for the same root.
    third = ensure(app, root)
    assert third["id"] != second["id"]
    watched(app, root)
    app.eval(WATCH + "await w.stop_watchexec_shell()")
    wait_for(lambda: not pid_alive(third["pid"]))


def test_without_watchexec_on_path_nothing_starts(app, tmp_path):
    root = tmp_path / "project"
    root.mkdir()
    running = ensure(app, root)
    assert app.eval(WATCH + "result = w.is_watchexec_available()") is True
    result = app.eval(WATCH + """
saved = os.environ["PATH"]
os.environ["PATH"] = "/nonexistent"
try:
    result = [w.is_watchexec_available(), await w.ensure_watchexec_shell(root)]
finally:
    os.environ["PATH"] = saved
""", root=str(root))
    assert result == [False, None]
    assert pid_alive(running["pid"])  # the running watcher is left alone
