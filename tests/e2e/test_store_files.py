"""The files of the state, bookmark and settings stores under failure: no permission, a read-only
folder, a server killed in the middle of a write, and the system calls of one write."""

import functools
import http.client
import json
import os
import random
import shutil
import signal
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import start_server

NOBODY = 65534
# Root reads and writes everything: permission cases run the server as nobody (as anyone else, as is).
AS_NOBODY = ("setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups") if os.geteuid() == 0 else ()

# Each store's file below HOME.
FILES = {
    "state": Path(".local/share/zov/framework/state_store.json"),
    "bookmarks": Path(".local/share/zov/framework/bookmarks.json"),
    "settings": Path(".config/zov/framework/settings.json"),
}


def call(port, method, path, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        data = None if body is None else json.dumps(body)
        headers = {"Content-Type": "application/json"} if data is not None else {"Content-Length": "0"}
        conn.request(method, path, body=data, headers=headers)
        resp = conn.getresponse()
        return resp.status, json.loads(resp.read())
    finally:
        conn.close()


def snapshot(folder):
    """Every entry of the folder with its bytes (None for anything not a regular file)."""
    return {p.name: p.read_bytes() if p.is_file() else None for p in folder.iterdir()}


def give_to_nobody(root):
    if os.geteuid() == 0:
        for path in [root, *root.rglob("*")]:
            os.lchown(path, NOBODY, NOBODY)


# How each store answers a failure: HTTP status and the start of the error text.
STATE_FAILED = (500, "Failed to persist state: ")
SETTINGS_FAILED = (500, "Failed to save settings: ")
READ_BOOKMARKS_FAILED = (200, "Failed to read bookmarks: ")
ADD_BOOKMARK_FAILED = (200, "Failed to add bookmark: ")
UPDATE_BOOKMARKS_FAILED = (200, "Failed to update bookmarks: ")

# (store, file content or None for no file, requests: (method, path, body, answer)); an answer is a
# failure above, or ("ok", data) for a read that answers as if the store were empty.
UNREADABLE_FILE = [
    ("state", b'{"a": 1}', [("POST", "/api/state", {"key": "k", "value": 1}, STATE_FAILED),
                            ("DELETE", "/api/state?key=a", None, STATE_FAILED),
                            ("GET", "/api/state?key=a", None, ("ok", {"a": None}))]),
    ("bookmarks", b'[{"name": "a", "path": "/a"}]', [("GET", "/api/bookmarks", None, READ_BOOKMARKS_FAILED),
                                                      ("POST", "/api/bookmarks", {"name": "n", "path": "/n"},
                                                       ADD_BOOKMARK_FAILED)]),
    ("settings", b'{"persistent_network_notification": true}',
     [("POST", "/api/settings", {"k": 1}, SETTINGS_FAILED),
      ("GET", "/api/settings", None, ("ok", {})),
      ("GET", "/api/android/config", None, ("ok", {"persistent_network_notification": False}))]),
]

READ_ONLY_FOLDER = [
    ("state", b'{"a": 1}', [("POST", "/api/state", {"key": "k", "value": 1}, STATE_FAILED),
                            ("DELETE", "/api/state?key=a", None, STATE_FAILED)]),
    # A file that does not parse cannot be moved aside either: it stays as it is.
    ("state", b"{broken", [("POST", "/api/state", {"key": "k", "value": 1}, STATE_FAILED)]),
    ("state", None, [("DELETE", "/api/state?key=a", None, STATE_FAILED)]),
    ("bookmarks", b'[{"name": "a", "path": "/a"}]', [("POST", "/api/bookmarks", {"name": "n", "path": "/n"},
                                                       ADD_BOOKMARK_FAILED),
                                                      ("PUT", "/api/bookmarks", [], UPDATE_BOOKMARKS_FAILED)]),
    ("bookmarks", b"[broken", [("POST", "/api/bookmarks", {"name": "n", "path": "/n"}, ADD_BOOKMARK_FAILED)]),
    # Seeding the missing file fails.
    ("bookmarks", None, [("GET", "/api/bookmarks", None, READ_BOOKMARKS_FAILED)]),
    ("settings", b'{"a": 1}', [("POST", "/api/settings", {"k": 1}, SETTINGS_FAILED)]),
    ("settings", b"{broken", [("POST", "/api/settings", {"k": 1}, SETTINGS_FAILED)]),
]


def check_answers(port, requests):
    for method, path, body, (status, expected) in requests:
        got_status, got = call(port, method, path, body)
        if status == "ok":
            assert (got_status, got) == (200, {"ok": True, "data": expected}), (method, path)
        else:
            assert got_status == status and got["ok"] is False, (method, path, got)
            assert got["error"].startswith(expected), (method, path, got)


def prepare(workdir, store, content):
    target = workdir / "home" / FILES[store]
    target.parent.mkdir(parents=True, exist_ok=True)
    if content is not None:
        target.write_bytes(content)
    return target


@pytest.mark.parametrize("store, content, requests", UNREADABLE_FILE, ids=[c[0] for c in UNREADABLE_FILE])
def test_an_unreadable_file_is_an_error_and_nothing_changes(server_env, workdir, store, content, requests):
    target = prepare(workdir, store, content)
    give_to_nobody(workdir)
    before = snapshot(target.parent)
    target.chmod(0)
    srv = start_server(server_env, workdir / "project", wrapper=AS_NOBODY)
    try:
        check_answers(srv.port, requests)
    finally:
        srv.stop()
        target.chmod(0o600)
    assert snapshot(target.parent) == before


@pytest.mark.parametrize("store, content, requests", READ_ONLY_FOLDER,
                         ids=[f"{c[0]}-{'none' if c[1] is None else c[1][:6].decode()}" for c in READ_ONLY_FOLDER])
def test_a_folder_without_write_permission_is_an_error_and_nothing_changes(server_env, workdir, store, content,
                                                                            requests):
    target = prepare(workdir, store, content)
    give_to_nobody(workdir)
    target.parent.chmod(0o555)
    before = snapshot(target.parent)
    srv = start_server(server_env, workdir / "project", wrapper=AS_NOBODY)
    try:
        check_answers(srv.port, requests)
    finally:
        srv.stop()
        target.parent.chmod(0o755)
    assert snapshot(target.parent) == before


# The folder bound read-only onto itself in a mount namespace of the server's own: root gets EROFS.
READ_ONLY_MOUNT = 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && shift && exec "$@"'


def read_only_mount(folder):
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", READ_ONLY_MOUNT, "sh",
                            str(folder), "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip(f"no private read-only mount here: {probe.stderr.strip()}")
    return ("unshare", "-m", "--propagation", "private", "sh", "-c", READ_ONLY_MOUNT, "sh", str(folder))


@pytest.mark.parametrize("store, content, requests", READ_ONLY_FOLDER,
                         ids=[f"{c[0]}-{'none' if c[1] is None else c[1][:6].decode()}" for c in READ_ONLY_FOLDER])
def test_a_read_only_file_system_is_an_error_and_nothing_changes(server_env, workdir, store, content, requests):
    target = prepare(workdir, store, content)
    wrapper = read_only_mount(target.parent)
    before = snapshot(target.parent)
    srv = start_server(server_env, workdir / "project", wrapper=wrapper)
    try:
        check_answers(srv.port, requests)
    finally:
        srv.stop()
    assert snapshot(target.parent) == before


# Large writes, each whole write told apart by its number: (request, the file's content for n).
FILLER = 2 * 1024 * 1024


def big_state(n):
    return ("POST", "/api/state", {"key": "big", "value": f"{n}:" + "s" * FILLER}), {"big": f"{n}:" + "s" * FILLER}


def big_bookmarks(n):
    listed = [{"name": f"{n}-{i}", "path": "/" + "p" * 200} for i in range(8192)]
    return ("PUT", "/api/bookmarks", listed), listed


def big_settings(n):
    settings = {"n": n, "blob": "b" * FILLER}
    return ("POST", "/api/settings", settings), settings


WRITES = {"state": big_state, "bookmarks": big_bookmarks, "settings": big_settings}


def written_number(store, content):
    if store == "state":
        return int(content["big"].split(":", 1)[0])
    if store == "bookmarks":
        return int(content[0]["name"].split("-", 1)[0])
    return content["n"]


@pytest.mark.parametrize("store", list(WRITES))
def test_a_kill_during_large_writes_leaves_one_whole_write(server_env, workdir, store):
    target = workdir / "home" / FILES[store]
    rng = random.Random(22)
    sent = 0  # numbers below this were sent
    for _ in range(5):
        srv = start_server(server_env, workdir / "project")
        acked = threading.Event()
        began = time.monotonic()
        last_acked = [-1]
        refused = []
        first = sent

        def write_until_killed():
            nonlocal sent
            while True:
                (method, path, body), _ = WRITES[store](sent)
                sent += 1
                try:
                    status, reply = call(srv.port, method, path, body)
                except (OSError, http.client.HTTPException):
                    return
                if status != 200 or reply["ok"] is not True:
                    refused.append(reply)
                    return
                last_acked[0] = sent - 1
                acked.set()

        writer = threading.Thread(target=write_until_killed)
        writer.start()
        try:
            assert acked.wait(120), "no write was answered"
            # A random moment of the next few writes, each about as long as the first.
            threading.Event().wait(rng.uniform(0, 3 * (time.monotonic() - began)))
        finally:
            srv.proc.kill()
            srv.proc.communicate()
            writer.join()
        assert refused == []
        content = json.loads(target.read_bytes())
        number = written_number(store, content)
        assert last_acked[0] <= number < sent and number >= first
        assert content == WRITES[store](number)[1]
    # The next start clears the temporary files the kills left; the store reads whole.
    srv = start_server(server_env, workdir / "project")
    try:
        assert list(target.parent.glob(".zov-json-*.tmp")) == []
        assert json.loads(target.read_bytes()) == content
    finally:
        srv.stop()


CHANGES = {
    "state": ("POST", "/api/state", {"key": "k", "value": 1}),
    "bookmarks": ("PUT", "/api/bookmarks", [{"name": "n", "path": "/n"}]),
    "settings": ("POST", "/api/settings", {"k": 1}),
}


@pytest.mark.parametrize("store", list(CHANGES))
def test_a_write_is_flushed_renamed_and_its_folder_flushed(server_env, workdir, store):
    if not shutil.which("strace"):
        pytest.skip("strace is not installed")
    if subprocess.run(["strace", "-qq", "-o", os.devnull, "true"], capture_output=True).returncode != 0:
        pytest.skip("strace may not trace here")
    target = prepare(workdir, store, b"[]" if store == "bookmarks" else b"{}")
    trace = workdir / "trace"
    wrapper = ("strace", "-f", "-qq", "-o", str(trace), "-e",
               "trace=openat,fsync,fdatasync,rename,renameat,renameat2")
    srv = start_server(server_env, workdir / "project", wrapper=wrapper)
    try:
        method, path, body = CHANGES[store]
        assert call(srv.port, method, path, body)[0] == 200
    finally:
        # strace passes no signal on; stop the server it started, by its own pid.
        for pid in Path(f"/proc/{srv.proc.pid}/task/{srv.proc.pid}/children").read_text().split():
            os.kill(int(pid), signal.SIGTERM)
        srv.proc.communicate(timeout=20)
    lines = [" ".join(l.split()) for l in trace.read_text().splitlines()]  # strace pads before " = "
    name = target.name
    renamed = [l for l in lines if "rename" in l and f'"{name}") = 0' in l]
    assert len(renamed) == 1, renamed
    thread = renamed[0].split()[0]
    mine = [l.split(None, 1)[1] for l in lines if l.split()[0] == thread]
    at = mine.index(renamed[0].split(None, 1)[1])
    # renameat(D, ".zov-json-XXXXXX.tmp", D, "<name>"): the temporary file created in the folder
    # opened as D, flushed before the rename, and D flushed after it.
    dir_fd, staged = renamed[0].split("(", 1)[1].split(", ")[:2]
    assert any(l.startswith(f'openat(AT_FDCWD, "{target.parent}", ') and "O_DIRECTORY" in l
               and l.endswith(f" = {dir_fd}") for l in mine[:at]), mine[:at]
    created = [l for l in mine[:at] if l.startswith(f"openat({dir_fd}, {staged}, ") and "O_CREAT|O_EXCL" in l]
    assert len(created) == 1, created
    staged_fd = created[0].rsplit(" = ", 1)[1]
    assert mine[at - 1] == f"fsync({staged_fd}) = 0"
    assert mine[at + 1] == f"fsync({dir_fd}) = 0"


# The read limit of every store file: a change that would pass it is refused, since no read could
# take the file back afterwards.
READ_LIMIT = 64 * 1024 * 1024


def near_limit(store):
    """A valid file a few bytes under the read limit, in the server's own layout or denser."""
    head, tail = {"state": (b'{"big": "', b'"}'), "bookmarks": (b'[{"name": "big", "path": "/', b'"}]'),
                  "settings": (b'{"big": "', b'"}')}[store]
    return head + b"x" * (READ_LIMIT - 8 - len(head) - len(tail)) + tail


# (store, the change that grows the file, its refusal, a change that shrinks it again)
GROWING = [
    ("state", ("POST", "/api/state", {"key": "k", "value": "0123456789"}),
     (413, "The state store would grow past 67108864 bytes; the change was refused"),
     ("DELETE", "/api/state?key=big", None)),
    ("bookmarks", ("POST", "/api/bookmarks", {"name": "n", "path": "/0123456789"}),
     (200, "Failed to add bookmark: The bookmarks file would grow past 67108864 bytes; the change was refused"),
     ("PUT", "/api/bookmarks", [{"name": "n", "path": "/n"}])),
    # Replaced whole from a body of 2 MB: the file's indentation takes it past the limit.
    ("settings", ("POST", "/api/settings", {"k": functools.reduce(lambda inner, _: [inner], range(60), [0] * 600_000)}),
     (500, "Failed to save settings: The settings file would grow past 67108864 bytes; the change was refused"),
     ("POST", "/api/settings", {"k": 1})),
]


@pytest.mark.parametrize("store, grow, refusal, shrink", GROWING, ids=[c[0] for c in GROWING])
def test_a_change_past_the_read_limit_is_refused_and_the_store_stays_usable(server_env, workdir, store, grow,
                                                                            refusal, shrink):
    content = near_limit(store)
    target = prepare(workdir, store, content)
    srv = start_server(server_env, workdir / "project")
    try:
        status, answer = call(srv.port, *grow)
        assert (status, answer) == (refusal[0], {"ok": False, "error": refusal[1]})
        assert target.read_bytes() == content
        assert sorted(p.name for p in target.parent.iterdir()) == [target.name]
        status, answer = call(srv.port, *shrink)
        assert status == 200 and answer["ok"] is True, answer
        assert len(target.read_bytes()) < 1000
    finally:
        srv.stop()


# (store, a change over a file the store cannot read, its answer's data)
OVER_UNREADABLE = [
    ("state", ("POST", "/api/state", {"key": "k", "value": 1}), 1),
    ("bookmarks", ("PUT", "/api/bookmarks", [{"name": "n", "path": "/n"}]), [{"name": "n", "path": "/n"}]),
    ("bookmarks", ("POST", "/api/bookmarks", {"name": "n", "path": "/n"}), [{"name": "n", "path": "/n"}]),
    ("settings", ("POST", "/api/settings", {"k": 1}), {"k": 1}),
]
UNREADABLE_CONTENT = {"broken": b'[{"name": "a", "path": "/a"', "not-utf8": b'[{"name": "\xff\xfe", "path": "/a"}]',
                      "past-the-limit": None}


@pytest.mark.parametrize("kind", list(UNREADABLE_CONTENT))
@pytest.mark.parametrize("store, change, data", OVER_UNREADABLE,
                         ids=[f"{c[0]}-{c[1][0]}" for c in OVER_UNREADABLE])
def test_a_change_over_an_unreadable_file_sets_its_bytes_aside(server_env, workdir, store, change, data, kind):
    content = UNREADABLE_CONTENT[kind]
    if content is None:
        content = near_limit(store)[:-2] + b"x" * 64 + near_limit(store)[-2:]
        assert len(content) > READ_LIMIT
    target = prepare(workdir, store, content)
    srv = start_server(server_env, workdir / "project")
    try:
        status, answer = call(srv.port, *change)
        assert (status, answer) == (200, {"ok": True, "data": data})
    finally:
        srv.stop()
    aside = [p for p in target.parent.iterdir() if p.name.startswith(target.name + ".unreadable-")]
    assert [p.read_bytes() == content for p in aside] == [True]
    assert json.loads(target.read_text()) is not None
