"""Shared documents through the server's proxy and the real worker, with Yjs windows in node: windows
typing at once converge, a window cut off merges its keys on return, acknowledged updates outlive
a kill -9 of the worker and of the server, compaction keeps the stored bytes near the text's, and
bad input is refused. SHARED_DOCUMENTS_SEED plays another seed."""

import os
import signal
import threading

import pytest

from apps_support import Api, wait_for
# The fixture is used by name.
from code_app_support import debug_code_server  # noqa: F401
from code_app_support import requires_worker, start_code_app, start_debug_code_server, workers_of
from editor_channel_support import make_active_project
from shared_documents_support import DocumentWindow, as_bytes, check_marks, converged, play

pytestmark = requires_worker

SEED = int(os.environ.get("SHARED_DOCUMENTS_SEED", "20270101"))


@pytest.fixture
def app(debug_code_server, server_env, workdir):
    project = workdir / "proj"
    project.mkdir()
    (project / "notes.md").write_text("")
    make_active_project(server_env, project)
    start_code_app(Api(debug_code_server))
    app = type("App", (), {})()
    app.server, app.url, app.project, app.path = debug_code_server, debug_code_server.url, project, "notes.md"
    windows = []

    def window(name, seed=0):
        made = DocumentWindow(app.url, app.path, name, seed)
        windows.append(made)
        return made
    app.window = window
    yield app
    for made in windows:
        made.close()


@pytest.mark.parametrize("count", [2, 3])
def test_windows_typing_at_random_places_converge_on_every_mark(app, count):
    text = play(app.url, app.path, seed=SEED + count, steps=12, count=count)
    assert len(text) > 0


def test_a_window_cut_off_keeps_typing_and_merges_on_return(app):
    a, b, c = app.window("A", 1), app.window("B", 2), app.window("C", 3)
    for window in (a, b, c):
        window.connect()
    a.type(3)
    converged([a, b, c])
    c.cut()
    c.type(5)
    a.type(4)
    b.type(4)
    assert converged([a, b])  # the others go on without it
    c.connect()
    check_marks(converged([a, b, c]), [a, b, c])


def typing_through(window, stop):
    """Types marks until `stop` is set; a window cut off meanwhile types on."""
    while not stop.is_set():
        window.type(1)


def killed_while_typing(app, kill):
    """A types while `kill()` takes the worker or the server down and brings it back (the url it
    serves at then); a new window then opens every key A had acknowledged; A opens again and its
    other keys join them."""
    a = app.window("A", 7)
    a.connect()
    a.type(3)
    stop = threading.Event()
    typist = threading.Thread(target=typing_through, args=(a, stop))
    typist.start()
    wait_for(lambda: a.state()["ackedKeys"] > 40, timeout=60, interval=0.05)
    try:
        url = kill()
    finally:
        stop.set()
        typist.join()
    acked = a.state()["ackedKeys"]
    b = DocumentWindow(url, app.path, "B", 8)
    try:
        b.connect()
        stored = b.state()["text"]
        assert len(stored) >= acked > 40, (len(stored), acked)
        a.reopen(url)
        check_marks(converged([a, b]), [a, b])
    finally:
        b.close()


def kill_9_the_worker_and_start_it_again(app):
    api = Api(app.server)
    server_pid = app.server.proc.pid
    (worker,) = workers_of(server_pid)
    os.kill(worker, signal.SIGKILL)
    wait_for(lambda: worker not in workers_of(server_pid), timeout=30, interval=0.05)

    def restarted():
        api.post("/api/apps/code_zov/start", json={})
        return [w for w in workers_of(server_pid) if w != worker] and api.readiness("code_zov")["status"] == "ready"
    wait_for(restarted, timeout=60, interval=0.5)


def test_acknowledged_keys_outlive_a_kill_9_of_the_worker(app):
    def kill():
        kill_9_the_worker_and_start_it_again(app)
        return app.url
    killed_while_typing(app, kill)


def test_windows_typing_through_worker_kills_converge_on_every_mark(app):
    def twice(step, rng, windows):
        # The windows open again by themselves once the worker is back; those that typed
        # meanwhile send their keys then.
        if step in (3, 8):
            kill_9_the_worker_and_start_it_again(app)
    play(app.url, app.path, seed=SEED + 10, steps=12, count=3, on_step=twice)


def test_acknowledged_keys_outlive_a_kill_9_of_the_server(app, server_env, workdir):
    started = []

    def kill():
        app.server.proc.send_signal(signal.SIGKILL)
        app.server.proc.wait(timeout=30)
        again = start_debug_code_server(server_env, workdir)
        started.append(again)
        start_code_app(Api(again))
        return again.url
    try:
        killed_while_typing(app, kill)
    finally:
        for server in started:
            server.stop()


def stored_files(workdir):
    return list((workdir / "home").rglob("*.documents/*.ydoc"))


def test_compaction_keeps_the_stored_bytes_near_the_texts_length(app, workdir):
    a, b = app.window("A", 11), app.window("B", 12)
    a.connect()
    b.connect()
    # 10,000 keys, a mark of 8 at a time, both windows at once.
    typists = [threading.Thread(target=window.type, args=(625,)) for window in (a, b)]
    for thread in typists:
        thread.start()
    for thread in typists:
        thread.join()
    text = converged([a, b], timeout=120)
    check_marks(text, [a, b])
    assert len(text) == 10_000
    assert a.state()["compactions"] + b.state()["compactions"] > 10, [line for line in a.lines + b.lines if "dropped" in line]
    (stored,) = stored_files(workdir)
    assert stored.stat().st_size < 4 * len(text), (stored.stat().st_size, len(text))
    late = app.window("C")
    late.connect()
    assert converged([a, b, late]) == text


def test_bad_input_is_refused_and_keeps_nothing(app, workdir):
    (workdir / "outside.txt").write_text("elsewhere\n")
    a = app.window("A")
    a.connect()
    a.type(1)
    assert a.emit("document.close", {"path": app.path}) == {"ok": True}
    assert a.emit("document.update", {"path": app.path, "update": as_bytes(b"\x00\x00")}) == {
        "ok": False, "error": "open the document first"}
    assert a.emit("document.open", {"path": app.path})["ok"] is True
    before = converged([a])
    too_large = 4 * 1024 * 1024 + 1
    refusals = [
        ("document.open", {"path": "../outside.txt"}, "path is outside active project root"),
        ("document.open", {"path": str(workdir / "outside.txt")}, "path is outside active project root"),
        ("document.open", {"path": 7}, "path must be text, not int"),
        ("document.open", {}, "path must be text, not NoneType"),
        ("document.open", "notes.md", "a document event takes an object, not str"),
        ("document.update", {"path": app.path, "update": "text"}, "update must be bytes, not str"),
        ("document.update", {"path": app.path, "update": [1, 2]}, "update must be bytes, not list"),
        ("document.update", {"path": app.path, "update": as_bytes(b"u" * too_large)},
         f"update too large: {too_large} bytes, at most 4194304"),
        ("document.compact", {"path": app.path, "upto": 10**6, "state": as_bytes(b"s")},
         "upto 1000000 is past the log's end 8"),
        ("document.compact", {"path": app.path, "upto": "8", "state": as_bytes(b"s")},
         "upto must be an integer, not str"),
        ("document.compact", {"path": app.path, "upto": 8, "state": as_bytes(b"s" * too_large)},
         f"state too large: {too_large} bytes, at most 4194304"),
    ]
    for event, data, text in refusals:
        assert a.emit(event, data) == {"ok": False, "error": text}, (event, data)
    assert [p.name for p in (workdir / "proj").iterdir()] == ["notes.md"]
    late = app.window("B")
    late.connect()
    assert converged([a, late]) == before
    a.type(1)
    check_marks(converged([a, late]), [a, late])
