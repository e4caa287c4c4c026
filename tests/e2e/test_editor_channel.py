"""The editor channel end to end: browser-like clients on "/rpc/editor" through the server's proxy
open and save files of the active project in the real worker."""

import hashlib
import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from apps_support import Api, wait_for
# The fixture is used by name.
from code_app_support import debug_code_server  # noqa: F401
from code_app_support import RuntimeDebug, requires_worker, start_code_app, workers_of
from conftest import ROOT
from editor_channel_support import WAIT, EditorClient, UiClient, make_active_project, refusal

pytestmark = requires_worker

A = "client_aaaaaaaaaaaa"
B = "client_bbbbbbbbbbbb"
# The grammars the worker ships beside its editor files, and the most one batch of bodies holds.
GRAMMARS = ROOT / "app" / "apps" / "code_zov" / "monaco_editor" / "textmate"
MAX_GRAMMAR_BATCH = 32


@pytest.fixture
def app(debug_code_server, server_env, workdir):
    project = workdir / "proj"
    project.mkdir()
    (project / "main.py").write_text("print('hello')\n")
    make_active_project(server_env, project)
    start_code_app(Api(debug_code_server))
    app = type("App", (), {})()
    app.url, app.project, app.server = debug_code_server.url, project, debug_code_server
    app.debug = RuntimeDebug(debug_code_server, debug_code_server.runtime_dir)
    clients = []

    def client(*args, **kwargs):
        made = EditorClient(app.url, *args, **kwargs)
        clients.append(made)
        return made

    def ui(client_instance_id):
        made = UiClient(app.url, client_instance_id)
        clients.append(made)
        return made
    app.client, app.ui = client, ui
    yield app
    for made in clients:
        made.close()


def test_open_and_save_a_file(app):
    editor = app.client(A)
    snapshot = editor.wait(lambda m: m.get("method") == "editor.state.ssot")["params"]
    assert snapshot["project"] == str(app.project) and snapshot["clientInstanceId"] == A
    path = str(app.project / "main.py")
    opened = editor.request("editor.open", {"path": path})["result"]
    disk = (app.project / "main.py").read_bytes()
    assert opened["content"] == disk.decode() and opened["base_sha256"] == hashlib.sha256(disk).hexdigest()
    assert editor.notifications("editor.file.opened")[0]["content"] == opened["content"]
    saved = editor.request("editor.save", {"path": path, "content": "print('saved')\n",
                                           "base_sha256": opened["base_sha256"]})["result"]
    assert saved["ok"] is True, saved
    assert (app.project / "main.py").read_text() == "print('saved')\n"
    assert saved["data"]["sha256"] == hashlib.sha256(b"print('saved')\n").hexdigest()


SWITCH = """
import importlib
switch = importlib.import_module("app.apps.code_zov.explorer.services.project_switch").switch_project_connection
await switch(None, project, display_path=project)
result = None
"""


def test_a_window_bound_to_its_project_is_refused_once_another_project_is_active(app, workdir):
    second = workdir / "second"
    second.mkdir()
    (second / "main.py").write_text("print('second')\n")
    bound = app.client(A, auth={"projectBound": True})
    free = app.client(B)
    path = str(app.project / "main.py")
    assert bound.request("editor.open", {"path": path})["result"]["content"] == "print('hello')\n"
    app.debug.eval_bound("", SWITCH, project=str(second))
    refusal = bound.request("editor.open", {"path": str(second / "main.py")})
    assert refusal["error"] == {"code": -32001, "message": "the project changed"}, refusal
    # A connection that is not bound acts on the active project.
    assert free.request("editor.open", {"path": str(second / "main.py")})["result"]["content"] == "print('second')\n"


REFUSALS = [
    ("client_instance_id=" + A, None, "unsupported_rpc_codec"),
    ("client_instance_id=" + A, {}, "unsupported_rpc_codec"),
    ("client_instance_id=" + A, {"rpcCodec": "MSGPACK-V1"}, "unsupported_rpc_codec"),
    # The worker names the app's refusal by its kind.
    ("", {"rpcCodec": "msgpack-v1"}, "ConnectionRefusedError: client_identity_required"),
    ("client_instance_id=client_BAD!", {"rpcCodec": "msgpack-v1"}, "ConnectionRefusedError: client_identity_required"),
]


def test_connects(app):
    for query, auth, text in REFUSALS:
        assert refusal(app.url, query, auth) == text, (query, auth)
    for path in ("/api/app/code_zov/socket.io", "/api/app/code_zov/editor_ws/socket.io"):
        for transport in ("websocket", "polling"):
            for codec in ("msgpack-v1", "msgpack-gzip-v1"):
                editor = app.client(A, codec=codec, path=path, transport=transport)
                assert editor.wait(lambda m: "method" in m)["method"] == "editor.state.ssot"
                assert editor.request("editor.preferences.get", {})["result"]["preferences"]["editor"]["theme"]
                editor.close()

    primary = app.client(A)
    secondary = app.client(A, query="client_role=secondary")
    other = app.client(B)
    for editor in (primary, secondary, other):
        editor.wait(lambda m: m.get("method") == "editor.state.ssot")
    assert primary.request("editor.notify.publish", {"text": "hi"})["result"] == {"ok": True}
    for editor in (primary, secondary):
        assert editor.wait(lambda m: m.get("method") == "editor.notify")["params"]["source_client"] == A
    other.request("editor.preferences.get", {})
    assert other.notifications("editor.notify") == []


NOT_JSONRPC = [
    ({"id": 1, "method": "editor.save"}, "jsonrpc_required"),
    ({"jsonrpc": "1.0", "id": 1, "method": "editor.save"}, "unsupported_jsonrpc_version"),
    ({"jsonrpc": "2.0", "id": {"n": 1}, "method": "editor.save"}, "invalid_id"),
    ({"jsonrpc": "2.0", "id": [1], "method": "editor.save"}, "invalid_id"),
    ({"jsonrpc": "2.0", "id": True, "method": "editor.save"}, "invalid_id"),
    ({"jsonrpc": "2.0", "id": "i" * (1 << 20), "method": "editor.save"}, "id_too_long"),
    ({"jsonrpc": "2.0", "id": "i" * 257, "method": "editor.save"}, "id_too_long"),
    ({"jsonrpc": "2.0", "id": 2**64 - 1, "method": "editor.save"}, "id_out_of_range"),
    ({"jsonrpc": "2.0", "id": 2**63, "method": "editor.save"}, "id_out_of_range"),
]


def test_messages_that_are_not_json_rpc_2_are_refused_unserved(app):
    editor = app.client(A)
    path = str(app.project / "main.py")
    editor.wait(lambda m: m.get("method") == "editor.state.ssot")
    for message, _ in NOT_JSONRPC:
        editor.send({**message, "params": {"path": path, "content": "not saved\n", "force": True}})
    with editor.changed:
        assert editor.changed.wait_for(lambda: len([m for m in editor.messages if "error" in m]) >= len(NOT_JSONRPC),
                                       WAIT), editor.messages
        refusals = [m for m in editor.messages if "error" in m or "result" in m]
    assert sorted(refusals, key=lambda m: m["error"]["message"]) == sorted(
        ({"jsonrpc": "2.0", "id": None, "error": {"code": -32600, "message": text}} for _, text in NOT_JSONRPC),
        key=lambda m: m["error"]["message"])
    # The longest ids still served, and answered with themselves.
    for request_id in ("i" * 256, 2**63 - 1, -(2**63)):
        editor.send({"jsonrpc": "2.0", "id": request_id, "method": "editor.preferences.get", "params": {}})
        assert "preferences" in editor.wait(lambda m, i=request_id: m.get("id") == i and "result" in m)["result"]
    assert (app.project / "main.py").read_text() == "print('hello')\n"


def test_open_edit_save_as_users_see_it(app):
    editor, watcher = app.client(A), app.client(B)
    ui = app.ui(A)
    path = str(app.project / "main.py")
    opened = editor.request("editor.open", {"path": path})["result"]
    assert watcher.notifications("editor.file.opened") == []
    base = opened["base_sha256"]
    assert editor.request("editor.mirror.publish", {"path": path, "content": "draft ✓", "base_sha256": base})[
        "result"] == {"ok": True}
    assert watcher.wait(lambda m: m.get("method") == "editor.mirror.updated")["params"]["content"] == "draft ✓"
    reopened = editor.request("editor.open", {"path": path})["result"]
    assert reopened["content"] == "draft ✓" and reopened["has_draft"] is True
    assert reopened["content_sha256"] == hashlib.sha256("draft ✓".encode()).hexdigest()
    saved = editor.request("editor.save", {"path": path, "content": "draft ✓", "base_sha256": base})["result"]
    assert saved["ok"] is True and (app.project / "main.py").read_text() == "draft ✓"
    assert ui.wait("ui.editor.cache.state")["path"] == path
    after = editor.request("editor.open", {"path": path})["result"]
    assert after["has_draft"] is False and after["base_sha256"] == hashlib.sha256("draft ✓".encode()).hexdigest()

    for name, content in (("logo.png", b"\x89PNG"), ("big.txt", b"y" * 384_001)):
        (app.project / name).write_bytes(content)
        answer = editor.request("editor.open", {"path": str(app.project / name)})
        assert answer["id"] is None and answer["error"]["code"] == -32602, answer
        assert answer["error"]["message"].startswith("editor_document_rejected:")

    # Changed on disk between open and save.
    (app.project / "main.py").write_text("changed elsewhere")
    conflict = editor.request("editor.save", {"path": path, "content": "mine", "base_sha256": after["base_sha256"]})
    assert conflict["result"]["error"] == "BASE_MISMATCH"
    assert conflict["result"]["current_meta"]["sha256"] == hashlib.sha256(b"changed elsewhere").hexdigest()
    assert (app.project / "main.py").read_text() == "changed elsewhere"
    forced = editor.request("editor.save", {"path": path, "content": "mine", "base_sha256": after["base_sha256"],
                                            "force": True})
    assert forced["result"]["ok"] is True and (app.project / "main.py").read_text() == "mine"


def test_confinement(app, workdir):
    (workdir / "outside.txt").write_text("outside")
    (workdir / "proj2").mkdir()
    os.symlink(workdir, app.project / "link")
    editor = app.client(A)
    for target in ("{p}/../outside.txt", "{w}/outside.txt", "{p}/link/outside.txt", "{w}/proj2/new.txt"):
        path = target.format(p=app.project, w=workdir)
        assert editor.request("editor.save", {"path": path, "content": "x"})["result"] == \
            {"ok": False, "error": "outside_project"}, path
        assert editor.request("editor.mirror.publish", {"path": path, "content": "x"})["result"] == {"ok": True}
    assert (workdir / "outside.txt").read_text() == "outside" and not (workdir / "proj2" / "new.txt").exists()
    assert editor.notifications("editor.mirror.updated") == []


def test_a_preference_change_reaches_every_window(app):
    first, second = app.client(A), app.client(B)
    ui = app.ui(B)
    answer = first.request("editor.preference.update", {"key": "wordWrap", "value": True})["result"]
    assert answer["ok"] is True and answer["data"]["wordWrap"] is True
    params = [editor.wait(lambda m: m.get("method") == "editor.prefs.changed")["params"] for editor in (first, second)]
    assert params[0] == params[1] == ui.wait("ui.preferences.changed")
    assert params[0]["source_client"] == A and params[0]["key"] == "wordWrap"


def test_a_preference_changed_by_the_host_reaches_every_window(app):
    first, second = app.client(A), app.client(B)
    ui = app.ui(A)
    answer = ui.request("ui.host.editorPreference.update", {"key": "cursorStyle", "value": "block"})["result"]
    assert answer["ok"] is True and answer["data"]["cursorStyle"] == "block"
    params = [editor.wait(lambda m: m.get("method") == "editor.prefs.changed")["params"] for editor in (first, second)]
    assert params[0] == params[1] == ui.wait("ui.preferences.changed")
    assert params[0]["source_client"] == A and params[0]["key"] == "cursorStyle"
    assert second.request("editor.preferences.get", {})["result"]["preferences"]["editor"]["cursorStyle"] == "block"
    refused = ui.request("ui.host.editorPreference.update", {"key": "fontSize", "value": 17})
    assert refused["error"] == {"code": -32603, "message": "400: Invalid preference key: fontSize"}


def test_grammar_bodies_one_and_several_of_the_catalogs_revision(app):
    editor = app.client(A)
    catalog = editor.request("editor.textmate.catalog.get", {})["result"]
    revision = catalog["revision"]
    small = [grammar for grammar in catalog["grammars"] if grammar["source"] == "bundled" and grammar["size"] < 100_000]
    ids = [grammar["id"] for grammar in small[:2]]
    assert len(ids) == 2, catalog

    one = editor.request("editor.textmate.grammar.get", {"id": ids[0], "revision": revision})["result"]
    text = (GRAMMARS / (small[0]["language"] + ".json")).read_bytes().decode("utf-8", "replace")
    assert (one["id"], one["revision"], one["text"], one["nextOffset"]) == (ids[0], revision, text, None)
    assert one["sha256"] == hashlib.sha256(text.encode()).hexdigest() and one["scopeName"] == small[0]["scopeName"]
    several = editor.request("editor.textmate.grammars.get", {"ids": ids[::-1], "revision": revision})["result"]
    assert several["revision"] == revision and list(several["bodies"]) == ids[::-1]
    assert several["bodies"][ids[0]] == one and several["bodies"][ids[1]]["id"] == ids[1]

    stale = "0" * 16
    unknown = [f"bundled:none{n}" for n in range(MAX_GRAMMAR_BATCH)]
    for method, params, code, message in [
        ("editor.textmate.grammar.get", {"revision": revision}, -32602, "textmate_grammar_id_required"),
        ("editor.textmate.grammar.get", {"id": ids[0]}, -32602, "textmate_revision_required"),
        ("editor.textmate.grammar.get", {"id": "bundled:none", "revision": revision}, -32000,
         "unknown grammar: bundled:none"),
        ("editor.textmate.grammar.get", {"id": ids[0], "revision": stale}, -32000,
         f"textmate revision {stale} is superseded by {revision}"),
        ("editor.textmate.grammars.get", {"ids": [], "revision": revision}, -32602, "textmate_grammar_batch_invalid"),
        ("editor.textmate.grammars.get", {"ids": [ids[0], ids[0]], "revision": revision}, -32602,
         "textmate_grammar_batch_invalid"),
        ("editor.textmate.grammars.get", {"ids": unknown + ["bundled:more"], "revision": revision}, -32602,
         "textmate_grammar_batch_invalid"),
        # The most a batch holds passes the checks, to the projection's own refusal.
        ("editor.textmate.grammars.get", {"ids": unknown, "revision": revision}, -32000,
         "unknown grammar: bundled:none0"),
        ("editor.textmate.grammars.get", {"ids": ids}, -32602, "textmate_revision_required"),
    ]:
        refused = editor.request(method, params)
        assert refused["error"] == {"code": code, "message": message}, (method, params, refused)


@pytest.mark.long  # 50 rounds of two 8 MB saves: started first, beside the others
def test_two_clients_saving_one_base_get_one_success_each_round(app):
    first, second = app.client(A), app.client(B)
    path = str(app.project / "main.py")
    base = first.request("editor.open", {"path": path})["result"]["base_sha256"]
    rounds = 50
    for round_number in range(rounds):
        texts = {first: f"{round_number}a" + "a" * 8_000_000, second: f"{round_number}b" + "b" * 8_000_000}
        ids = {}
        for editor, text in texts.items():
            ids[editor] = next(editor._ids)
            editor.send({"jsonrpc": "2.0", "id": ids[editor], "method": "editor.save",
                         "params": {"path": path, "content": text, "base_sha256": base}})
        answers = {editor: editor.wait(lambda m, i=ids[editor]: m.get("id") == i and "result" in m, timeout=120)
                   ["result"] for editor in texts}
        winners = [editor for editor, answer in answers.items() if answer["ok"]]
        losers = [answer["error"] for answer in answers.values() if not answer["ok"]]
        assert len(winners) == 1 and losers == ["BASE_MISMATCH"], (round_number, answers)
        disk = (app.project / "main.py").read_bytes()
        assert disk == texts[winners[0]].encode()
        base = hashlib.sha256(disk).hexdigest()


def test_an_oversized_save_is_refused_while_others_are_served(app):
    big, other = app.client(A), app.client(B)
    path = str(app.project / "main.py")
    big.send({"jsonrpc": "2.0", "id": 99, "method": "editor.save",
              "params": {"path": path, "content": "z" * 10_000_000}})
    for number in range(5):
        assert other.request("editor.preferences.get", {})["result"]["preferences"]
    assert (app.project / "main.py").read_text() == "print('hello')\n"


def test_a_worker_killed_during_large_saves_leaves_the_old_or_the_new_file(app):
    path = app.project / "main.py"
    old = path.read_bytes()
    editor = app.client(A)
    texts = [f"{n}" + "w" * 8_000_000 for n in range(3)]
    for number, text in enumerate(texts):
        editor.send({"jsonrpc": "2.0", "id": 1000 + number, "method": "editor.save",
                     "params": {"path": str(path), "content": text, "force": True}})
    server_pid = app.server.proc.pid
    (worker,) = workers_of(server_pid)
    deadline = time.monotonic() + 30
    while path.read_bytes() == old and time.monotonic() < deadline:
        time.sleep(0.01)
    os.kill(worker, signal.SIGKILL)
    wait_for(lambda: worker not in workers_of(server_pid), timeout=30, interval=0.1)
    disk = path.read_bytes()
    assert disk == old or disk.decode() in texts
    # A kill between the temporary file's creation and its rename leaves that file behind, never
    # anything else.
    left = [p.name for p in app.project.iterdir() if p.name != "main.py"]
    assert all(re.fullmatch(r"\.main\.py\.[0-9a-f]+\.tmp", name) for name in left), left
    api = Api(app.server)

    def restarted():
        api.post("/api/apps/code_zov/start", json={})
        return [w for w in workers_of(server_pid) if w != worker] and api.readiness("code_zov")["status"] == "ready"
    wait_for(restarted, timeout=60, interval=0.5)
    answer = app.client(A).request("editor.open", {"path": str(path)})
    if disk == old:
        assert answer["result"]["base_sha256"] == hashlib.sha256(disk).hexdigest(), answer
    else:
        # An 8 MB file is over the open cap: the restarted app refuses it by its whole size.
        assert answer["error"]["message"].startswith(f"editor_document_rejected:file_too_large:{len(disk)}:"), answer
    save = app.client(B).request("editor.save", {"path": str(path), "content": "after restart",
                                                 "base_sha256": hashlib.sha256(disk).hexdigest()})
    assert save["result"]["ok"] is True and path.read_text() == "after restart"


def traced_until_killed(pid, syscall):
    """strace attached to every thread of `pid`, which it kills at the next `syscall`."""
    tracer = subprocess.Popen(["strace", "-f", "-qq", "-o", "/dev/null", "-p", str(pid), "-e", f"trace={syscall}",
                               "-e", f"inject={syscall}:signal=SIGKILL:when=1"], stderr=subprocess.DEVNULL)

    def attached():
        tasks = list(Path(f"/proc/{pid}/task").iterdir())
        return all(re.search(r"^TracerPid:\s*[1-9]", (task / "status").read_text(), re.M) for task in tasks)
    wait_for(attached, timeout=30, interval=0.05)
    return tracer


def test_a_worker_killed_mid_save_leaves_no_temporary_once_the_app_is_back(app):
    path = app.project / "main.py"
    old = path.read_bytes()
    # Files of the user's that only look like temporary files stay.
    past = time.time_ns() - 3600 * 10**9
    lookalikes = [".main.py.0123456789ABCDEF.tmp", ".main.py.0123.tmp", "main.py.0123456789abcdef.tmp",
                  ".main.py.0123456789abcdef.tmp.keep"]
    for name in lookalikes:
        (app.project / name).write_text("mine\n")
        os.utime(app.project / name, ns=(past, past))
    editor = app.client(A)
    editor.wait(lambda m: m.get("method") == "editor.state.ssot")
    server_pid = app.server.proc.pid
    (worker,) = workers_of(server_pid)
    # Killed at the save's first flush: its temporary file is written, not yet renamed.
    tracer = traced_until_killed(worker, "fsync")
    editor.send({"jsonrpc": "2.0", "id": 1, "method": "editor.save",
                 "params": {"path": str(path), "content": "n" * 8_000_000, "force": True}})
    tracer.wait(timeout=60)
    wait_for(lambda: worker not in workers_of(server_pid), timeout=30, interval=0.1)
    temporary = re.compile(r"\.main\.py\.[0-9a-f]{16}\.tmp")
    assert len([p for p in app.project.iterdir() if temporary.fullmatch(p.name)]) == 1
    assert path.read_bytes() == old

    api = Api(app.server)
    # Started again once the server has seen the worker end: until then it answers with the one running.
    wait_for(lambda: "code_zov" not in api.running(), timeout=30, interval=0.1)
    api.post("/api/apps/code_zov/start", json={})
    wait_for(lambda: api.readiness("code_zov").get("status") == "ready", timeout=60, interval=0.2)
    assert sorted(p.name for p in app.project.iterdir()) == sorted([*lookalikes, "main.py"])
    assert path.read_bytes() == old


CLIENT_SCRIPT = """
import sys, msgpack
sys.path.insert(0, sys.argv[3])
from sio_client import OrderedClient
sio = OrderedClient(reconnection=False)
sio.connect(sys.argv[1] + "?client_instance_id=client_killedclient01", namespaces=["/rpc/editor"],
            socketio_path="/api/app/code_zov/socket.io", transports=["websocket"], auth={"rpcCodec": "msgpack-v1"})
sio.emit("rpc", msgpack.packb({"jsonrpc": "2.0", "id": 1, "method": "editor.save",
                               "params": {"path": sys.argv[2], "content": "k" * 8_000_000, "force": True}}),
         namespace="/rpc/editor")
print("sent", flush=True)
sio.wait()
"""


def test_a_client_killed_mid_save_leaves_the_app_serving(app):
    path = app.project / "main.py"
    old = path.read_bytes()
    proc = subprocess.Popen([sys.executable, "-c", CLIENT_SCRIPT, app.url, str(path), os.path.dirname(__file__)],
                            stdout=subprocess.PIPE, text=True)
    assert proc.stdout.readline().strip() == "sent"
    proc.kill()
    proc.wait()
    other = app.client(B)
    assert other.request("editor.open", {"path": str(path)})["result"]["base_sha256"] in (
        hashlib.sha256(old).hexdigest(), hashlib.sha256(b"k" * 8_000_000).hexdigest())
    assert path.read_bytes() in (old, b"k" * 8_000_000)


def test_open_of_new_relative_and_outside_paths(app, workdir):
    editor = app.client(A)
    ui = app.ui(A)
    empty = hashlib.sha256(b"").hexdigest()
    new = editor.request("editor.open", {"path": str(app.project / "new.md")})["result"]
    assert (new["content"], new["state"], new["base_sha256"], new["content_sha256"]) == ("", "clean", empty, empty)
    relative = editor.request("editor.open", {"path": "main.py"})["result"]
    assert relative["path"] == str(app.project / "main.py") and relative["content"] == "print('hello')\n"
    outside = workdir / "outside.txt"
    outside.write_text("elsewhere\n")
    handed = editor.request("editor.open", {"path": str(outside)})["result"]
    assert handed["state"] == "external_sidebar" and handed["path"] == str(outside)
    shown = ui.wait("ui.externalDocument.opened")
    assert shown["content"] == "elsewhere\n" and shown["readOnly"] is True
    # A save that dropped its content is refused: it must not empty the file.
    kept = editor.request("editor.save", {"path": str(app.project / "main.py"),
                                          "base_sha256": relative["base_sha256"]})["result"]
    assert kept == {"ok": False, "error": "invalid_content"}
    assert (app.project / "main.py").read_text() == "print('hello')\n"
