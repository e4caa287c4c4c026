"""The core event hub on real files: snapshots, suppression windows on a clock the test sets,
delivery to every subscriber, and subscribers that call back into the hub while threads write."""

import hashlib
import importlib
import os
import threading
import time

import pytest

from app.apps.code_zov import core_read as core_read_module
from app.apps.code_zov.core_write import write_full
from app.apps.code_zov.explorer import project_root_state
from app.apps.code_zov.explorer.services import file_ops
from app.tests.worker_core.support import WAIT


class Clock:
    def __init__(self, now=1000.0):
        self.now = now

    def __call__(self):
        return self.now


@pytest.fixture
def project(tmp_path):
    root = tmp_path / "proj"
    root.mkdir()
    before = project_root_state.get_project_root()
    file_ops.set_project_root(str(root))
    yield root
    project_root_state._project_root = before


@pytest.fixture
def clock():
    return Clock()


@pytest.fixture
def hub(project, clock, monkeypatch):
    """The hub module reloaded, its process-wide maps empty, on the test's clock."""
    module = importlib.reload(core_read_module)
    monkeypatch.setattr(module, "_wall_clock", clock)
    return module


class Listener:
    def __init__(self):
        self.events = []

    def __call__(self, event):
        self.events.append(dict(event))

    def types(self):
        return [event["type"] for event in self.events]


def replace_full(hub, path):
    hub._emit_event({"type": "replace_full", "path": path, "content": "x", "language": "plaintext", "sha256": ""})


def test_suppression_windows(hub, project, clock):
    (project / "a.txt").write_text("a")
    alice, bob, anonymous = Listener(), Listener(), Listener()
    for client, listener in (("alice", alice), ("bob", bob), ("", anonymous)):
        hub.subscribe("a.txt", client, listener)
        listener.events.clear()  # the snapshot
    meta = {"sha256": "s", "size": 1, "mtime": 2}

    hub.push_save_ack("a.txt", "op-1", "alice", meta)
    ack = {"type": "save_ack", "path": str(project / "a.txt"), "op_id": "op-1", "client_id": "alice", "meta": meta}
    assert alice.events == bob.events == anonymous.events == [ack]
    steps = [
        (1000.5, ["bob", "anonymous"]),
        (1001.8, ["bob", "anonymous"]),  # the deadline itself is still inside
        (1001.81, ["alice", "bob", "anonymous"]),  # expired, and purged by this dispatch
        (1000.5, ["alice", "bob", "anonymous"]),  # so even an earlier clock no longer finds it
    ]
    for now, reached in steps:
        for listener in (alice, bob, anonymous):
            listener.events.clear()
        clock.now = now
        replace_full(hub, str(project / "a.txt"))
        assert [name for name, listener in (("alice", alice), ("bob", bob), ("anonymous", anonymous))
                if listener.events] == reached
    assert hub._suppression_windows == {}

    # A second acknowledgement moves the deadline; the acknowledgement itself reaches everyone.
    for listener in (alice, bob, anonymous):
        listener.events.clear()
    clock.now = 2000.0
    hub.push_save_ack(str(project / "a.txt"), "op-2", "alice", meta)
    clock.now = 2001.0
    hub.push_save_ack("./a.txt", "op-3", "alice", meta)
    assert alice.types() == bob.types() == anonymous.types() == ["save_ack", "save_ack"]
    for now, alice_reached in ((2002.5, False), (2002.8, False), (2002.9, True)):
        alice.events.clear()
        clock.now = now
        replace_full(hub, "a.txt")
        assert bool(alice.events) is alice_reached


def test_relative_and_absolute_paths_reach_the_same_subscribers(hub, project):
    (project / "src").mkdir()
    listener = Listener()
    hub.subscribe(str(project / "src" / "m.py"), "c", listener)
    hub.push_save_ack("src/m.py", "op", "c", {"sha256": "1"})
    hub.emit_diff_changed(str(project / "src" / ".." / "src" / "m.py"), "abc")
    assert [(event["type"], event["path"]) for event in listener.events] == [
        ("save_ack", str(project / "src" / "m.py")), ("diff_changed", str(project / "src" / "m.py"))]
    assert listener.events[1] == {"type": "diff_changed", "path": str(project / "src" / "m.py"), "sha256": "abc"}
    assert list(listener.events[0]) == ["type", "path", "op_id", "client_id", "meta"]


@pytest.mark.parametrize("name, data, language, content", [
    ("a.py", b"print(1)\r\n", "python", "print(1)\n"),
    ("b.js", b"x\ry\r\n", "javascript", "x\ny\n"),
    ("c.PY", b"\xff\xfebad\x80", "plaintext", "\ufffd\ufffdbad\ufffd"),
    ("d", b"", "plaintext", ""),
])
def test_snapshots(hub, project, name, data, language, content):
    (project / name).write_bytes(data)
    listener = Listener()
    token = hub.subscribe(name, "c", listener)
    assert len(token) == 36 and token.count("-") == 4
    assert listener.events == [{"type": "replace_full", "path": str(project / name), "content": content,
                                "language": language, "sha256": hashlib.sha256(data).hexdigest()}]


def test_no_snapshot_for_what_cannot_be_read_but_the_subscription_stands(hub, project, tmp_path):
    (tmp_path / "outside.txt").write_text("secret")
    os.mkfifo(project / "fifo")
    (project / "dir").mkdir()
    for path in (str(tmp_path / "outside.txt"), "../outside.txt", "missing.txt", "fifo", "dir"):
        listener = Listener()
        hub.subscribe(path, "c", listener)
        assert listener.events == []
        hub.emit_diff_changed(path, "s")
        assert listener.types() == ["diff_changed"]


def test_a_failing_callback_stops_nothing(hub, project):
    (project / "a.txt").write_text("a")

    def broken(event):
        raise RuntimeError("listener broke")

    listener = Listener()
    hub.subscribe("a.txt", "c1", broken)
    hub.subscribe("a.txt", "c2", listener)
    hub.push_save_ack("a.txt", "op", "c1", {})
    hub.emit_diff_changed("a.txt", "s")
    assert listener.types() == ["replace_full", "save_ack", "diff_changed"]


def test_unsubscribe(hub, project):
    first, second = Listener(), Listener()
    token_one = hub.subscribe("a.txt", "c", first)
    token_two = hub.subscribe("a.txt", "c", second)
    hub.unsubscribe("not-a-token")
    hub.unsubscribe(token_one)
    hub.emit_diff_changed("a.txt", "s")
    assert (first.types(), second.types()) == ([], ["diff_changed"])
    hub.unsubscribe(token_two)
    assert hub._subscribers == {} and hub._token_to_client_id == {}


def test_events_without_a_path_are_dropped(hub, project):
    listener = Listener()
    hub.subscribe("a.txt", "c", listener)
    for event in ({"type": "diff_changed"}, {"type": "diff_changed", "path": ""}, {"type": "diff_changed", "path": None}):
        hub._emit_event(event)
    hub.emit_diff_changed("", "s")
    assert listener.events == []


def test_git_status_is_keyed_by_its_literal(hub, project):
    status, file_listener = Listener(), Listener()
    hub.subscribe("git_status", "c", status)
    hub.subscribe(str(project / "git_status"), "c", file_listener)
    hub.push_git_status({"branch": "main", "type": "git_status"})
    hub.push_git_status({"path": str(project / "git_status"), "branch": "other"})
    assert status.events == [{"type": "git_status", "path": "git_status", "branch": "main"}]
    assert file_listener.events == [{"type": "git_status", "path": str(project / "git_status"), "branch": "other"}]


def test_subscribers_calling_back_in_while_eight_threads_write(hub, project):
    names = [f"f{n}.txt" for n in range(8)]
    for name in names:
        (project / name).write_text("0")
    received = {name: [] for name in names}
    lock = threading.Lock()

    def listener_for(name):
        def on_event(event):
            with lock:
                received[name].append(event["type"])
            if event["type"] == "save_ack":
                # Back into the hub from inside a delivery: a short-lived subscription and a push.
                token = hub.subscribe(name, "", lambda e: None)
                hub.unsubscribe(token)
                hub.push_git_status({"file": name})
        return on_event

    for name in names:
        hub.subscribe(name, "watcher", listener_for(name))
        hub.subscribe(name, "", listener_for(name))

    def writer(name):
        for round_ in range(25):
            meta = write_full(project, name, f"{name} {round_}\n")
            hub.push_save_ack(name, f"{name}-{round_}", "editor", meta)
            hub.emit_diff_changed(name, meta["sha256"])

    threads = [threading.Thread(target=writer, args=(name,), daemon=True) for name in names]
    for thread in threads:
        thread.start()
    deadline = time.monotonic() + WAIT
    for thread in threads:
        thread.join(max(0.0, deadline - time.monotonic()))
    assert not any(thread.is_alive() for thread in threads), "a delivery deadlocked"
    for name in names:
        assert received[name].count("save_ack") == received[name].count("diff_changed") == 50
        assert received[name].count("replace_full") == 2
    assert set(hub._subscribers) == {str(project / name) for name in names}
