"""The velmor event bridge of the real worker pointed at a scripted hub (zez_fake_hub.js), for what
the real hub cannot be made to do: refuse a snapshot, hold a reply, send chosen notifications, drop
the connection. The bridge is restarted through runtime-debug eval with its URL at the fake hub."""

import json
import subprocess
import threading
import time
from pathlib import Path

import pytest

from apps_support import Api, wait_for
# The fixtures are used by name.
from code_app_support import debug_code_server  # noqa: F401
from code_app_support import RuntimeDebug, requires_worker, start_code_app

pytestmark = requires_worker

HUB = Path(__file__).with_name("zez_fake_hub.js")
ROOT = Path(__file__).resolve().parents[2]

PRELUDE = """
import asyncio, os, builtins
from app.apps.code_zov import terminal_shell_facts, run_profile_shell_facts
from app.apps.code_zov.worker_services import run_profile_zez_bridge as bridge
"""

RUNNER = "runner-profile:code_zov:abc"
PREVIEW = "page-preview:code_zov:p"
TERMINAL = "code-editor-terminal:proj:0123abcd:1"


class FakeHub:
    def __init__(self):
        self.proc = subprocess.Popen(["node", str(HUB)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     cwd=ROOT)
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        self.port = self.next(lambda line: line.get("event") == "listening")["port"]

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(json.loads(line))
                self.cond.notify_all()

    def next(self, predicate, after=0):
        """The first line from index `after` on that satisfies `predicate`."""
        with self.cond:
            assert self.cond.wait_for(lambda: any(predicate(l) for l in self.lines[after:]), timeout=20), self.lines
            return next(line for line in self.lines[after:] if predicate(line))

    def mark(self):
        with self.cond:
            return len(self.lines)

    def requests(self, method, after=0):
        with self.cond:
            return [l["request"] for l in self.lines[after:] if l.get("event") == "request" and l["request"].get("method") == method]

    def send(self, **command):
        self.proc.stdin.write(json.dumps(command) + "\n")
        self.proc.stdin.flush()

    def notify(self, method, **params):
        self.send(op="notify", args=[{"jsonrpc": "2.0", "method": method, "params": params}])

    def request_seen(self, predicate, after=0):
        return self.next(lambda line: line.get("event") == "request" and predicate(line["request"]), after)["request"]

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.proc.stdin.close()


def snapshot_of(*shells):
    return {"result": {"state": {"shells": list(shells)}}}


class Session:
    def __init__(self, debug):
        self.debug = debug

    def eval(self, code, **values):
        return self.debug.eval_bound(PRELUDE, code, **values)

    def state(self):
        return self.eval("""
result = {"relevant": dict(bridge._relevant_shell_labels),
          "run_profiles": dict(run_profile_shell_facts._labels),
          "facts": {k: [f.status, f.pid] for k, f in terminal_shell_facts._facts.items()},
          "connected": bool(bridge._client and bridge._client.connected),
          "open": [list(bridge._terminal_log_requested_shell_ids), list(bridge._terminal_log_open_shell_ids)]}
""")


@pytest.fixture
def hub():
    fake = FakeHub()
    yield fake
    fake.close()


@pytest.fixture
def app(debug_code_server, hub):
    start_code_app(Api(debug_code_server))
    session = Session(RuntimeDebug(debug_code_server, debug_code_server.runtime_dir))
    hub.send(op="reply", method="zez.dashboard.open", **{"with": snapshot_of()})
    session.eval("""
await bridge.stop_run_profile_zez_bridge()
os.environ["FRAMEWORK_SHELLS_ZEZ_SOCKETIO_URL"] = url + "//"
builtins.notices = []
async def changed():
    builtins.notices.append("changed")
terminal_shell_facts.configure_terminal_facts_changed(changed)
bridge.start_run_profile_zez_bridge()
""", url=f"http://127.0.0.1:{hub.port}")
    hub.next(lambda line: line.get("event") == "connect")
    hub.request_seen(lambda request: request["method"] == "zez.dashboard.open")
    # The first snapshot taken in, so that a test's own handlers and shells come after it, not under it.
    wait_for(lambda: session.eval("result = bridge._snapshot_task is not None and bridge._snapshot_task.done()"))
    wait_for(lambda: session.state()["connected"])
    return session


def shell(shell_id, label, status="running", pid=10):
    return {"id": shell_id, "label": label, "status": status, "pid": pid, "exit_code": None,
            "stdout_log": f"/logs/{shell_id}.log"}


def reconnect_with(app, hub, reply):
    """Drops the connection; the next one's snapshot gets `reply`. Answers the hub's line count before."""
    mark = hub.mark()
    hub.send(op="reply", method="zez.dashboard.open", **{"with": reply})
    hub.send(op="disconnect_all")
    hub.request_seen(lambda request: request["method"] == "zez.dashboard.open", after=mark)
    return mark


def test_each_connection_takes_a_snapshot_that_replaces_the_facts(app, hub):
    # The snapshot may be asked for just after the connection is seen.
    first = hub.request_seen(lambda request: request["method"] == "zez.dashboard.open")
    assert first == {"jsonrpc": "2.0", "id": "code_zov_run_profile_snapshot", "method": "zez.dashboard.open",
                     "params": {"view": "html"}}
    reconnect_with(app, hub, snapshot_of(
        shell("s-7", RUNNER, status="Running "), shell("s-8", PREVIEW), shell("t-1", TERMINAL),
        shell("s-9", "runner-profile:code_zov:gone", status="exited"), shell("", RUNNER), "not an object",
        shell("s-10", RUNNER), shell("s-10", "runner-profile:code_zov:later")))
    wait_for(lambda: app.state()["relevant"] == {"s-7": RUNNER, "s-8": PREVIEW,
                                                 "s-10": "runner-profile:code_zov:later"})
    state = app.state()
    assert state["run_profiles"] == state["relevant"]
    assert state["facts"] == {"t-1": ["running", 10]}
    assert app.eval("result = builtins.notices") == ["changed"]

    # The same terminals again tell nobody. (Shells that are not a list never get here: the worker's
    # observer refuses such a reply and reconnects.)
    reconnect_with(app, hub, snapshot_of(shell("t-1", TERMINAL), shell("s-7", RUNNER)))
    wait_for(lambda: app.state()["relevant"] == {"s-7": RUNNER})
    assert app.eval("result = builtins.notices") == ["changed"]
    reconnect_with(app, hub, snapshot_of())
    wait_for(lambda: app.state()["relevant"] == {} and app.state()["facts"] == {})
    assert app.eval("result = builtins.notices") == ["changed", "changed"]


def test_a_refused_snapshot_changes_nothing_and_the_next_connection_tries_again(app, hub):
    reconnect_with(app, hub, snapshot_of(shell("t-1", TERMINAL), shell("s-7", RUNNER)))
    wait_for(lambda: app.state()["relevant"] == {"s-7": RUNNER})
    mark = reconnect_with(app, hub, {"error": {"code": -32000, "message": "dashboard busy"}})
    hub.send(op="reply", method="zez.dashboard.open", **{"with": snapshot_of(shell("t-1", TERMINAL, status="exited"))})
    # The refusal forces a new connection, whose snapshot is asked for again.
    wait_for(lambda: len(hub.requests("zez.dashboard.open", after=mark)) >= 2)
    wait_for(lambda: app.state()["facts"] == {"t-1": ["exited", 10]})
    assert app.state()["relevant"] == {}


def test_lifecycle_notifications(app, hub):
    states = []

    def settled(expected):
        wait_for(lambda: (states.append(app.state()) or True) and
                 {k: states[-1][k] for k in expected} == expected)

    hub.notify("zez.shell.spawned", shell=shell("s-9", "runner-profile:code_zov:p1"))
    settled({"relevant": {"s-9": "runner-profile:code_zov:p1"}, "run_profiles": {"s-9": "runner-profile:code_zov:p1"}})
    hub.notify("zez.shell.updated", shell={"id": "s-9", "status": "running"})
    hub.notify("zez.shell.created", shell=shell("t-2", TERMINAL))
    settled({"facts": {"t-2": ["running", 10]}})
    assert app.state()["relevant"] == {"s-9": "runner-profile:code_zov:p1"}
    hub.notify("zez.shell.exited", shell={"id": "s-9", "label": "runner-profile:code_zov:p1", "status": "exited"})
    settled({"relevant": {}, "run_profiles": {}})
    hub.notify("zez.shell.exited", shell=shell("t-2", TERMINAL, status="exited"))
    settled({"facts": {"t-2": ["exited", 10]}})
    # Malformed or foreign notifications are dropped; the connection stays.
    for bad in [["a", "list"], {"method": 5, "params": {}}, {"method": "zez.shell.removed"},
                {"method": "zez.logs.initial", "params": {"shell_id": "t-2"}}, {"method": "zez.error", "params": {}}]:
        hub.send(op="notify", args=[bad])
    hub.notify("zez.shell.removed", shell_id="")
    hub.notify("zez.shell.removed", shell_id="t-2")
    settled({"facts": {}})
    assert app.eval("result = builtins.notices") == ["changed"] * 3
    assert app.state()["connected"]


def logs_request(method, shell_id):
    params = {"shell_id": shell_id, "projection": True, "additional": True} if method == "zez.logs.open" \
        else {"shell_id": shell_id}
    return {"jsonrpc": "2.0", "id": f"code_zov_terminal_logs_{shell_id}", "method": method, "params": params}


def test_every_requested_log_is_followed_and_a_released_one_no_longer_forwarded(app, hub):
    hub.send(op="hold", method="zez.logs.open")
    mark = hub.mark()
    app.eval("""
builtins.opened = {}
async def follow(i):
    try:
        await bridge.ensure_terminal_log_stream(i)
        builtins.opened[i] = "ok"
    except Exception as error:
        builtins.opened[i] = str(error)
builtins.follow = follow
asyncio.get_running_loop().create_task(follow(" s-41 "))
""")
    first = hub.request_seen(lambda request: request["method"] == "zez.logs.open", after=mark)
    assert first == logs_request("zez.logs.open", "s-41")
    # Opens take turns: the second is asked once the first is answered, and both stay followed.
    app.eval("asyncio.get_running_loop().create_task(builtins.follow('s-42'))")
    wait_for(lambda: app.state()["open"] == [["s-41", "s-42"], []])
    hub.send(op="release", id="code_zov_terminal_logs_s-41", **{"with": {"result": {}}})
    second = hub.request_seen(lambda request: request["id"] == "code_zov_terminal_logs_s-42", after=mark)
    assert second == logs_request("zez.logs.open", "s-42")
    hub.send(op="release", id="code_zov_terminal_logs_s-42", **{"with": {"result": {}, "error": None}})
    wait_for(lambda: app.state()["open"] == [["s-41", "s-42"], ["s-41", "s-42"]])
    assert app.eval("result = builtins.opened") == {" s-41 ": "ok", "s-42": "ok"}
    # Already open: nothing is sent.
    before = len(hub.requests("zez.logs.open"))
    app.eval("await bridge.ensure_terminal_log_stream('s-42')")
    assert len(hub.requests("zez.logs.open")) == before
    # A released log is no longer forwarded, and the hub is never told: the subscription lasts as
    # long as the connection, so following the shell again sends nothing either.
    app.eval("""
builtins.chunks = []
async def chunk(i, c): builtins.chunks.append([i, c])
async def ignore(i): pass
bridge.configure_terminal_log_stream(on_chunk=chunk, on_reconnect=ignore, on_reset=ignore, on_remove=ignore,
                                     on_snapshot=None)
bridge.release_terminal_log_stream('s-41')
bridge.release_terminal_log_stream('s-41')
bridge.release_terminal_log_stream('s-9')
""")
    assert app.state()["open"] == [["s-42"], ["s-41", "s-42"]]
    hub.notify("zez.logs.chunk", shell_id="s-41", stream="stdout", chunk="released")
    hub.notify("zez.logs.chunk", shell_id="s-42", stream="stdout", chunk="followed")
    wait_for(lambda: app.eval("result = builtins.chunks") == [["s-42", "followed"]])
    app.eval("await bridge.ensure_terminal_log_stream('s-41')")
    assert len(hub.requests("zez.logs.open")) == before
    assert app.state()["open"] == [["s-42", "s-41"], ["s-41", "s-42"]]
    # Released while its open waits for the hub: kept as open once the hub has answered.
    app.eval("asyncio.get_running_loop().create_task(builtins.follow('s-43'))")
    hub.request_seen(lambda request: request["id"] == "code_zov_terminal_logs_s-43", after=mark)
    app.eval("bridge.release_terminal_log_stream('s-43')")
    hub.send(op="release", id="code_zov_terminal_logs_s-43", **{"with": {"result": {}}})
    wait_for(lambda: app.eval("result = builtins.opened").get("s-43") == "ok")
    assert app.state()["open"] == [["s-42", "s-41"], ["s-41", "s-42", "s-43"]]
    assert hub.requests("zez.logs.close") == []
    for value in ["", "   ", 7]:
        assert app.eval("""
try:
    await bridge.ensure_terminal_log_stream(v)
    result = None
except ValueError as error:
    result = str(error)
""", v=value) == "Terminal log stream requires a shell id"
    assert app.state()["open"] == [["s-42", "s-41"], ["s-41", "s-42", "s-43"]]


def test_after_a_reconnection_the_followed_log_is_renewed_and_the_namespace_told(app, hub):
    app.eval("""
builtins.calls = []
async def chunk(i, c): builtins.calls.append(["chunk", i, c])
async def reconnect(i): builtins.calls.append(["reconnect", i])
async def reset(i): builtins.calls.append(["reset", i])
async def remove(i): builtins.calls.append(["remove", i])
bridge.configure_terminal_log_stream(on_chunk=chunk, on_reconnect=reconnect, on_reset=reset, on_remove=remove,
                                     on_snapshot=None)
await bridge.ensure_terminal_log_stream("t-5")
await bridge.ensure_terminal_log_stream("t-6")
""")
    mark = reconnect_with(app, hub, snapshot_of(shell("t-5", TERMINAL), shell("t-6", TERMINAL)))
    hub.request_seen(lambda request: request["id"] == "code_zov_terminal_logs_t-6", after=mark)
    wait_for(lambda: app.eval("result = builtins.calls") == [["reconnect", "t-5"], ["reconnect", "t-6"]])
    assert hub.requests("zez.logs.open", after=mark) == [logs_request("zez.logs.open", "t-5"),
                                                          logs_request("zez.logs.open", "t-6")]
    hub.notify("zez.logs.chunk", shell_id=" t-5 ", stream="stdout", chunk="hello")
    hub.notify("zez.logs.chunk", shell_id="t-7", stream="stdout", chunk="a shell nobody follows")
    hub.notify("zez.logs.chunk", shell_id="t-6", stream="stdout", chunk="the other one")
    hub.notify("zez.logs.chunk", shell_id="t-5", stream="stderr", chunk="error stream")
    hub.notify("zez.logs.chunk", shell_id="t-5", stream="stdout", chunk="")
    hub.notify("zez.logs.reset", shell_id="t-7", stream="stdout")
    hub.notify("zez.logs.reset", shell_id="t-5", stream="stderr")
    hub.notify("zez.shell.removed", shell_id="t-5")
    wait_for(lambda: len(app.eval("result = builtins.calls")) == 6)
    assert app.eval("result = builtins.calls")[2:] == [["chunk", "t-5", "hello"], ["chunk", "t-6", "the other one"],
                                                       ["reset", "t-7"], ["remove", "t-5"]]


def test_a_failed_handler_drops_the_rest_of_its_connection_and_the_next_one_starts_afresh(app, hub):
    """Connection epochs: after a handler fails, what its connection still delivers is dropped; the forced
    new connection takes a snapshot, renews the followed log and delivers again."""
    app.eval("""
builtins.calls = []
async def chunk(i, c):
    builtins.calls.append(["chunk", c])
    if c == "boom":
        raise RuntimeError("a socket refused the chunk")
async def reconnect(i): builtins.calls.append(["reconnect", i])
async def ignore(i): pass
bridge.configure_terminal_log_stream(on_chunk=chunk, on_reconnect=reconnect, on_reset=ignore, on_remove=ignore,
                                     on_snapshot=None)
await bridge.ensure_terminal_log_stream("t-5")
""")
    mark = hub.mark()
    hub.send(op="reply", method="zez.dashboard.open", **{"with": snapshot_of(shell("t-5", TERMINAL))})
    for text in ["before", "boom", "after on the failed connection"]:
        hub.notify("zez.logs.chunk", shell_id="t-5", stream="stdout", chunk=text)
        hub.notify("zez.error", shell_id="t-5")  # keeps the chunks apart: unread ones of a stream join
    hub.next(lambda line: line.get("event") == "disconnect", after=mark)
    hub.next(lambda line: line.get("event") == "connect", after=mark)
    hub.request_seen(lambda request: request["method"] == "zez.dashboard.open", after=mark)
    hub.request_seen(lambda request: request["id"] == "code_zov_terminal_logs_t-5", after=mark)
    wait_for(lambda: ["reconnect", "t-5"] in app.eval("result = builtins.calls"))
    hub.notify("zez.logs.chunk", shell_id="t-5", stream="stdout", chunk="on the new connection")
    wait_for(lambda: len(app.eval("result = builtins.calls")) == 4)
    assert app.eval("result = builtins.calls") == [["chunk", "before"], ["chunk", "boom"], ["reconnect", "t-5"],
                                                   ["chunk", "on the new connection"]]
    assert app.state()["open"] == [["t-5"], ["t-5"]]


def test_a_log_open_cut_off_by_a_dropped_connection_is_renewed_by_the_next(app, hub):
    hub.send(op="hold", method="zez.logs.open")
    mark = hub.mark()
    app.eval("""
builtins.opened = []
async def follow(i):
    try:
        await bridge.ensure_terminal_log_stream(i)
        builtins.opened.append("ok")
    except Exception as error:
        builtins.opened.append(type(error).__name__)
asyncio.get_running_loop().create_task(follow("t-7"))
""")
    hub.request_seen(lambda request: request["id"] == "code_zov_terminal_logs_t-7", after=mark)
    # The held request's connection goes; the next connection asks again, and is answered.
    hub.send(op="reply", method="zez.dashboard.open", **{"with": snapshot_of(shell("t-7", TERMINAL))})
    hub.send(op="disconnect_all")
    wait_for(lambda: len(hub.requests("zez.logs.open", after=mark)) == 2)
    # The cut-off request failed instead of waiting for an answer that cannot come.
    wait_for(lambda: app.eval("result = builtins.opened") != [])
    assert app.eval("result = builtins.opened") == ["RuntimeError"]
    assert app.state()["open"] == [["t-7"], []]
    hub.send(op="release", id="code_zov_terminal_logs_t-7", **{"with": {"result": {}}})
    wait_for(lambda: app.state()["open"] == [["t-7"], ["t-7"]])


# The app reads up to 32 items ahead of a handler that holds its reader, besides the batch it holds.
READ_AHEAD = 32


def fill_the_apps_read_ahead(hub):
    """While a handler holds the reader: notifications enough for what the app reads ahead, and a
    moment for it to read them, so that the observer's queue alone takes what comes next and runs
    out of room once."""
    flood = hub.mark()
    hub.send(op="notify_many", count=2 * READ_AHEAD + 8, size=0)
    hub.next(lambda line: line.get("event") == "sent", after=flood)
    time.sleep(0.5)


def test_notifications_past_the_observers_room_cost_a_catch_up_on_the_same_connection(app, hub):
    """While a handler holds the reader, the hub sends more than the observer keeps: what found no room
    is counted, and then every followed log is read again and a new snapshot taken, on the same
    connection; nobody is asked to register again."""
    app.eval("""
builtins.calls = []
builtins.held = asyncio.Event()
async def chunk(i, c):
    builtins.calls.append(["chunk", i, c])
    if c == "hold":
        await builtins.held.wait()
async def reconnect(i): builtins.calls.append(["reconnect", i])
async def ignore(i): pass
bridge.configure_terminal_log_stream(on_chunk=chunk, on_reconnect=reconnect, on_reset=ignore, on_remove=ignore,
                                     on_snapshot=None)
await bridge.ensure_terminal_log_stream("t-5")
""")
    epoch = app.eval("result = bridge._client.epoch")
    hub.notify("zez.logs.chunk", shell_id="t-5", stream="stdout", chunk="hold")
    wait_for(lambda: app.eval("result = builtins.calls") == [["chunk", "t-5", "hold"]])
    mark = hub.mark()
    hub.send(op="reply", method="zez.dashboard.open", **{"with": snapshot_of(shell("t-1", TERMINAL))})
    fill_the_apps_read_ahead(hub)
    flood = hub.mark()
    hub.send(op="notify_many", count=300, size=0)
    hub.next(lambda line: line.get("event") == "sent", after=flood)
    for text in ["dropped", "too"]:
        hub.notify("zez.logs.chunk", shell_id="t-5", stream="stdout", chunk=text)
    time.sleep(0.5)
    app.eval("builtins.held.set()")
    wait_for(lambda: app.state()["facts"] == {"t-1": ["running", 10]})
    assert app.eval("result = builtins.calls") == [["chunk", "t-5", "hold"], ["chunk", "t-5", ""]]
    assert len(hub.requests("zez.dashboard.open", after=mark)) == 1
    assert [line for line in hub.lines[mark:] if line.get("event") in ("connect", "disconnect")] == []
    assert app.eval("result = bridge._client.epoch") == epoch and app.state()["connected"]
    # The connection goes on delivering.
    hub.notify("zez.logs.chunk", shell_id="t-5", stream="stdout", chunk="after")
    wait_for(lambda: app.eval("result = builtins.calls")[-1] == ["chunk", "t-5", "after"])


def test_a_removal_dropped_with_an_overflow_takes_the_screen_projection_at_the_catch_up(app, hub, tmp_path):
    """The hub's removal of t-5 finds no room in the observer; the catch-up snapshot no longer lists it,
    and the shell manager has no such shell: its screen projection goes, the listed t-6's stays."""
    for shell_id in ("t-5", "t-6"):
        (tmp_path / f"{shell_id}.log").write_bytes(b"$ echo hi\r\nhi\r\n")
    app.eval("""
from app.apps.code_zov import terminal_backend as tb
from app.apps.code_zov.terminal_screen_projection import terminal_screen_projections
builtins.held = asyncio.Event()
async def chunk(i, c):
    if c == "hold":
        await builtins.held.wait()
bridge.configure_terminal_log_stream(on_chunk=chunk, on_reconnect=tb._rebind_terminal_zez_stream,
                                     on_reset=tb._reset_terminal_zez_projection,
                                     on_remove=tb._remove_terminal_zez_projection,
                                     on_snapshot=tb._drop_removed_terminal_projections)
for i in ("t-5", "t-6"):
    await terminal_screen_projections.checkpoint(i, os.path.join(logs, i + ".log"))
await bridge.ensure_terminal_log_stream("t-1")
""", logs=str(tmp_path))
    projected = "result = sorted(i for i in terminal_screen_projections.shell_ids() if i in ('t-5', 't-6'))"
    assert app.eval("from app.apps.code_zov.terminal_screen_projection import terminal_screen_projections\n"
                    + projected) == ["t-5", "t-6"]
    hub.notify("zez.logs.chunk", shell_id="t-1", stream="stdout", chunk="hold")
    mark = hub.mark()
    hub.send(op="reply", method="zez.dashboard.open",
             **{"with": snapshot_of(shell("t-1", TERMINAL), shell("t-6", TERMINAL))})
    fill_the_apps_read_ahead(hub)
    flood = hub.mark()
    hub.send(op="notify_many", count=300, size=0)
    hub.next(lambda line: line.get("event") == "sent", after=flood)
    hub.notify("zez.shell.removed", shell_id="t-5")
    time.sleep(0.5)
    app.eval("builtins.held.set()")
    wait_for(lambda: len(hub.requests("zez.dashboard.open", after=mark)) == 1)
    wait_for(lambda: app.eval("from app.apps.code_zov.terminal_screen_projection import "
                              "terminal_screen_projections\n" + projected) == ["t-6"])
    assert [line for line in hub.lines[mark:] if line.get("event") in ("connect", "disconnect")] == []
