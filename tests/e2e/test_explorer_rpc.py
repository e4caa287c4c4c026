"""The explorer's "/rpc/explorer" namespace in the real code-zov-worker launched by zov-server:
admission, the session bootstrap a client is sent, its requests against the in-worker services, and
the lifetimes of many clients; state read and gates set through runtime debugging."""

import json
import os
import select
import subprocess
import time
from pathlib import Path

import pytest

from apps_support import Api, wait_for
# The fixture is used by name.
from code_app_support import debug_code_server  # noqa: F401
from code_app_support import RuntimeDebug, requires_worker, start_code_app
from conftest import ROOT
from explorer_rpc_support import ALIAS_PATH, AUTH, SIO_PATH, STATE, ExplorerClient, packed, refused, unpacked
from sio_client import NO_AUTH
from test_git_client import GitCli, daemon_url
# Autouse here too: it stops the git daemons a test started.
from test_git_client import stop_daemons  # noqa: F401

pytestmark = requires_worker

HERE = Path(__file__).resolve().parent

CLIENT = "client_explorer000001"
BOOTSTRAP_END = "explorer.watcher.config.updated"


@pytest.fixture
def debug(debug_code_server):
    start_code_app(Api(debug_code_server))
    return RuntimeDebug(debug_code_server, debug_code_server.runtime_dir)


def watchexec_in_worker(debug):
    return debug.eval("import shutil\nresult = shutil.which('watchexec') is not None")


@pytest.fixture
def cli(workdir):
    return GitCli(workdir / "githome")


@pytest.fixture
def clients():
    opened = []
    yield opened
    for client in opened:
        client.close()


def activate(debug, root):
    debug.eval(f"""
import importlib
stores = importlib.import_module("app.apps.code_zov.stores")
stores.get_history_store().touch_project({str(root)!r})
stores.get_history_store().set_active_project({str(root)!r})
result = None
""")


def methods(notifications):
    return [n["method"] for n in notifications]


# The worker's codec gate refuses every codec case before the app sees it, with the app's texts.
REFUSALS = [
    (NO_AUTH, f"?client_instance_id={CLIENT}", "missing_rpc_codec"),
    (None, f"?client_instance_id={CLIENT}", "unsupported_rpc_codec"),  # python3-socketio sends {}
    ("msgpack-v1", f"?client_instance_id={CLIENT}", "missing_rpc_codec"),
    ([{"rpcCodec": "msgpack-v1"}], f"?client_instance_id={CLIENT}", "missing_rpc_codec"),
    ({}, f"?client_instance_id={CLIENT}", "unsupported_rpc_codec"),
    ({"rpcCodec": None}, f"?client_instance_id={CLIENT}", "unsupported_rpc_codec"),
    ({"rpcCodec": "msgpack-gzip-v1"}, f"?client_instance_id={CLIENT}", "unsupported_rpc_codec"),
    ({"rpcCodec": "json"}, f"?client_instance_id={CLIENT}", "unsupported_rpc_codec"),
    ({"rpcCodec": "msgpack-v1"}, "", "ConnectionRefusedError: client_identity_required"),
    ({"rpcCodec": "msgpack-v1"}, "?client_instance_id=client_x", "ConnectionRefusedError: client_identity_required"),
    ({"rpcCodec": "msgpack-v1"}, "?window_id=w1", "ConnectionRefusedError: client_identity_required"),
]


def test_refusals_register_nothing(debug, debug_code_server):
    for auth, query, reason in REFUSALS:
        for transport in ("websocket", "polling"):
            # the worker's codec gate refuses before the app for the codec cases, with the same texts
            assert refused(debug_code_server.url, auth=auth, query=query, transport=transport) == [
                {"message": reason}], (auth, query, transport)
    state = debug.eval(STATE)
    assert state["dispatchers"] == state["sockets"] == state["registered"] == [] and not state["pulse"]


def test_bootstrap_of_a_repository_with_an_active_file_two_folders_deep(debug, debug_code_server, cli, workdir,
                                                                         clients):
    root = cli.repo(workdir / "repo", {"src/app/main.py": "x\n", "top.txt": "t\n"})
    (root / "top.txt").write_text("changed\n")
    activate(debug, root)
    debug.eval(f"""
import importlib
osb = importlib.import_module("app.apps.code_zov.open_state_backend")
osb.write_client_document_open({str(root)!r}, {str(root / 'src/app/main.py')!r}, {CLIENT!r})
result = None
""")
    client = ExplorerClient(debug_code_server.url, CLIENT)
    clients.append(client)
    sent = client.wait_method(BOOTSTRAP_END)
    bootstrap = [n for n in methods(sent) if not n.startswith("explorer.git.")]
    assert bootstrap == ["explorer.project.active.updated", "explorer.prefs.ui.updated", "explorer.list.updated",
                         "explorer.openDirs.updated", "explorer.list.updated", "explorer.list.updated",
                         "explorer.review.entries.updated", "explorer.openState.changed",
                         "explorer.activeFile.updated", BOOTSTRAP_END]
    params = [n["params"] for n in sent if not n["method"].startswith("explorer.git.")]
    assert params[0] == {"path": str(root), "new_sidecar": False}
    assert {entry["name"] for entry in params[2]["entries"]} == set(os.listdir(root))
    assert params[3] == {"dirs": ["src", "src/app"], "hydrate": "backend"}
    assert [params[4]["cwd"], params[5]["cwd"]] == ["src", "src/app"]
    assert params[8]["rel"] == "src/app/main.py" and params[8]["abs"] == str(root / "src/app/main.py")
    available = watchexec_in_worker(debug)
    assert params[9] == {"mode": "watchexec" if available else "poll", "watchexec_available": available,
                         "poll_interval_ms": 1500}
    # the git decorations may come after the bootstrap ends: wait for them
    status = client.wait_method("explorer.git.decorations.updated")
    decorations = next(n["params"] for n in status if n["method"] == "explorer.git.decorations.updated")
    assert decorations["statuses"] == {"top.txt": "modified"}
    state = debug.eval(STATE)
    assert state["dispatchers"] == state["sockets"] == state["registered"] == state["pumps"] == [client.sid]
    assert state["pulse"]
    client.close()
    state = wait_for(lambda: (s := debug.eval(STATE))["dispatchers"] == [] and s)
    assert state["registered"] == [] and not state["pulse"]


SERVICES = """
import importlib
file_ops = importlib.import_module("app.apps.code_zov.explorer.services.file_ops")
review = importlib.import_module("app.apps.code_zov.explorer.review")
"""


def in_worker(debug, call, awaited=False):
    code = SERVICES + (f"result = await {call}\n" if awaited else f"result = await asyncio.to_thread(lambda: {call})\n")
    return debug.eval(code)


def twin_trees(root, outside):
    for tree in ("tree-a", "tree-b"):
        (root / tree / "src").mkdir(parents=True)
        (root / tree / "src" / "a.txt").write_text("a")
        (root / tree / "dst").mkdir()
        (root / tree / "b1").write_text("1")
        (root / tree / "b2").write_text("2")
        (outside / tree).mkdir(parents=True)
        (outside / tree / "in.txt").write_text("in")
        (outside / tree / "mv.txt").write_text("mv")


def test_each_service_through_its_request(debug, debug_code_server, cli, workdir, clients):
    root = cli.repo(workdir / "repo", {"keep.txt": "k\n"})
    outside, projects = workdir / "outside", workdir / "projects"
    projects.mkdir()
    twin_trees(root, outside)
    activate(debug, root)
    client = ExplorerClient(debug_code_server.url, CLIENT)
    clients.append(client)
    client.wait_method(BOOTSTRAP_END)
    # (method, params, in-worker call) with {t} the tree: the request works on tree-a, the call on tree-b
    # (a name no temporary folder holds, "-" being no letter of theirs)
    mutations = [
        ("explorer.file.createDirectory", {"parent": "{t}/src", "name": "made"}, "create_directory('{t}/src', 'made')"),
        ("explorer.file.createFile", {"parent": "{t}/src", "name": "f.txt"}, "create_file('{t}/src', 'f.txt')"),
        ("explorer.file.rename", {"path": "{t}/src/f.txt", "newName": "g.txt"}, "rename_entry('{t}/src/f.txt', 'g.txt')"),
        ("explorer.file.copy", {"path": "{t}/src/a.txt", "destination": "{root}/{t}/dst"},
         "copy_entry('{t}/src/a.txt', '{root}/{t}/dst')"),
        ("explorer.file.move", {"path": "{t}/src/g.txt", "destination": "{root}/{t}/dst"},
         "move_entry('{t}/src/g.txt', '{root}/{t}/dst')"),
        ("explorer.file.copyInbound", {"source": "{outside}/{t}/in.txt", "destination": "{t}/dst"},
         "copy_entry_inbound('{outside}/{t}/in.txt', '{t}/dst')"),
        ("explorer.file.moveInbound", {"source": "{outside}/{t}/mv.txt", "destination": "{t}/dst"},
         "move_entry_inbound('{outside}/{t}/mv.txt', '{t}/dst')"),
        ("explorer.batch.delete", {"paths": ["{t}/dst/in.txt", "no/such", "{t}/dst/mv.txt"]},
         "batch_delete(['{t}/dst/in.txt', 'no/such', '{t}/dst/mv.txt'])"),
        ("explorer.batch.copy", {"paths": ["{t}/b1", "{t}/b2"], "destination": "{root}/{t}/src"},
         "batch_copy(['{t}/b1', '{t}/b2'], '{root}/{t}/src')"),
        ("explorer.batch.move", {"paths": ["{t}/b1", "{t}/b2"], "destination": "{root}/{t}/dst"},
         "batch_move(['{t}/b1', '{t}/b2'], '{root}/{t}/dst')"),
        ("explorer.file.delete", {"path": "{t}/src"}, "delete_entry('{t}/src')"),
        ("explorer.project.create", {"parent": "{projects}", "name": "new_{t}"},
         "create_project('{projects}', 'new_{t}')"),
    ]
    names = {"root": str(root), "outside": str(outside), "projects": str(projects)}
    for method, params, call in mutations:
        asked = json.loads(json.dumps(params).replace("{t}", "tree-a").replace("{root}", names["root"])
                           .replace("{outside}", names["outside"]).replace("{projects}", names["projects"]))
        ack = client.request(method, asked)
        assert "result" in ack, (method, ack)
        expected = in_worker(debug, "file_ops." + call.replace("{t}", "tree-b").format(**names))
        assert json.loads(json.dumps(ack["result"]).replace("tree-a", "tree-b")) == expected, method
    for tree in ("tree-a", "tree-b"):
        assert sorted(p.name for p in (root / tree / "dst").iterdir()) == ["a.txt", "b1", "b2", "g.txt"]
        assert not (root / tree / "src").exists() and (projects / f"new_{tree}").is_dir()

    (root / "keep.txt").write_text("changed\n")
    reads = [
        ("explorer.list", {"path": "tree-a/dst"}, "file_ops.list_dir('tree-a/dst')", False),
        ("explorer.list", {}, "file_ops.list_dir('.')", False),
        ("explorer.git.statuses", {}, f"file_ops.get_git_statuses_for_root({str(root)!r})", False),
        ("explorer.git.treeDecorations", {},
         f"file_ops.build_git_tree_decorations(file_ops.get_git_statuses_for_root({str(root)!r}))", False),
        ("explorer.review.list", {"lightweight": True}, f"review.list_reviews({str(root)!r}, True)", True),
        ("explorer.review.save", {"files": ["keep.txt"]}, f"review.save_reviews({str(root)!r}, ['keep.txt'])", True),
        ("explorer.review.discard", {"files": ["keep.txt"]},
         f"review.discard_reviews({str(root)!r}, ['keep.txt'])", True),
    ]
    for method, params, call, awaited in reads:
        key = {"explorer.git.statuses": "statuses", "explorer.git.treeDecorations": "decorations",
               "explorer.review.list": "entries"}.get(method)
        # The request and the call read the git state one after the other, and the watcher may bring
        # the mutations' report between them: a read is asked again until the two agree.
        deadline = time.monotonic() + 10
        while True:
            ack = client.request(method, params)
            expected = in_worker(debug, call, awaited)
            agree = ack["result"] == ({key: expected} if key else expected)
            if agree or method in ("explorer.review.save", "explorer.review.discard") or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        assert agree, (method, ack["result"], expected)
    assert client.request("explorer.git.statuses")["result"]["statuses"]["keep.txt"] == "modified"


def test_every_client_of_the_project_hears_of_each_rename_and_move(debug, debug_code_server, workdir, clients):
    root = workdir / "project"
    (root / "src" / "deep").mkdir(parents=True)
    for rel in ("src/a.txt", "src/deep/b.txt", "c.txt", "d.txt"):
        (root / rel).write_text(rel)
    (root / "dst").mkdir()
    activate(debug, root)
    asking, other = (ExplorerClient(debug_code_server.url, client) for client in (CLIENT, "client_explorer000002"))
    clients.extend([asking, other])
    for client in (asking, other):
        client.wait_method(BOOTSTRAP_END)
    asked = [("explorer.file.rename", {"path": "src/a.txt", "newName": "e.txt"}),
             ("explorer.file.move", {"path": "src/deep", "destination": "dst"}),
             ("explorer.batch.move", {"paths": ["c.txt", "no/such.txt", "d.txt"], "destination": str(root / "dst")})]
    for method, params in asked:
        assert "result" in asking.request(method, params), method
    told = lambda sent: [n["params"]["moves"] for n in sent if n["method"] == "explorer.files.moved"]  # noqa: E731
    expected = [[{"from": "src/a.txt", "to": "src/e.txt"}], [{"from": "src/deep", "to": "dst/deep"}],
                [{"from": "c.txt", "to": "dst/c.txt"}, {"from": "d.txt", "to": "dst/d.txt"}]]
    for client in (other, asking):
        assert told(client.wait_for(lambda sent: len(told(sent)) >= 3)) == expected
    assert (root / "dst" / "deep" / "b.txt").read_text() == "src/deep/b.txt"


def test_file_operations_never_change_what_a_link_leads_out_to(debug, debug_code_server, workdir, clients):
    root, outside = workdir / "project", workdir / "outside"
    (outside / "dir").mkdir(parents=True)
    (outside / "victim.txt").write_text("victim")
    (root / "sub").mkdir()
    (root / "sub" / "inner.txt").write_text("inner")
    (root / "keep.txt").write_text("keep")
    (root / "link_out").symlink_to("../outside")
    (root / "link_in").symlink_to("sub")
    activate(debug, root)
    client = ExplorerClient(debug_code_server.url, CLIENT)
    clients.append(client)
    client.wait_method(BOOTSTRAP_END)
    refused = "fs.outsideRoot: Path is outside the requested root"
    for method, params in [
            ("explorer.file.delete", {"path": "link_out/victim.txt"}),
            ("explorer.file.rename", {"path": "link_out/victim.txt", "newName": "renamed.txt"}),
            ("explorer.file.createFile", {"parent": "link_out", "name": "made.txt"}),
            ("explorer.file.move", {"path": "keep.txt", "destination": str(root / "link_out" / "dir")})]:
        answer = client.request(method, params)
        assert answer.get("error", {}).get("message") == refused, (method, answer)
    moved = client.request("explorer.batch.move", {"paths": ["keep.txt", "link_out/victim.txt"],
                                                   "destination": str(root / "link_out")})["result"]["results"]
    assert [(item["ok"], item.get("error")) for item in moved] == [(False, refused), (False, refused)]
    # Through a link that stays inside the root everything works; a link itself is deleted as the link.
    deleted = client.request("explorer.batch.delete", {"paths": ["link_in/inner.txt", "link_out"]})["result"]["results"]
    assert [item["ok"] for item in deleted] == [True, True], deleted
    assert sorted(p.name for p in outside.iterdir()) == ["dir", "victim.txt"]
    assert (outside / "victim.txt").read_text() == "victim" and not any((outside / "dir").iterdir())
    assert sorted(p.name for p in root.iterdir()) == ["keep.txt", "link_in", "sub"]
    assert not any((root / "sub").iterdir())


def test_malformed_messages_and_failures_keep_the_socket(debug, debug_code_server, workdir, clients):
    root = workdir / "project"
    activate(debug, root)
    client = ExplorerClient(debug_code_server.url, CLIENT)
    clients.append(client)
    client.wait_method(BOOTSTRAP_END)
    cases = [
        ([1, 2], {"jsonrpc": "2.0", "id": None,
                  "error": {"code": -32600, "message": "Invalid Request: expected a JSON-RPC 2.0 object"}}),
        ({"jsonrpc": "1.0", "id": "m1", "method": "explorer.list"},
         {"jsonrpc": "2.0", "id": "m1", "error": {"code": -32600, "message": 'Invalid Request: "jsonrpc" must be "2.0"'}}),
        ({"jsonrpc": "2.0", "id": True, "method": "explorer.list"}, {"jsonrpc": "2.0", "id": None, "error": {
            "code": -32600, "message": "Invalid Request: id must be an integer or a non-empty string of at most 256 "
                                       "characters"}}),
        ({"jsonrpc": "2.0", "id": "m2", "method": "explorer.nothing"},
         {"jsonrpc": "2.0", "id": "m2", "error": {"code": -32601, "message": "Method not found: explorer.nothing"}}),
        ({"jsonrpc": "2.0", "id": "m3", "method": "explorer.list", "params": "x"},
         {"jsonrpc": "2.0", "id": "m3", "error": {"code": -32602, "message": "Invalid params: expected an object"}}),
        ({"jsonrpc": "2.0", "id": "m4", "method": "explorer.file.delete", "params": {}},
         {"jsonrpc": "2.0", "id": "m4", "error": {"code": -32603, "message": "invalid params: path is required"}}),
        ({"jsonrpc": "2.0", "id": "m5", "method": "explorer.list", "params": {"path": "no/such/dir"}}, None),
        ({"jsonrpc": "2.0", "method": "explorer.file.delete", "params": {}}, None),
    ]
    for message, ack in cases:
        answer = client.call(message)
        if ack is None and "id" in message:
            assert answer["id"] == "m5" and answer["error"]["code"] == -32603, answer
            assert answer["error"]["message"].startswith("fs."), answer
        else:
            assert answer == ack, message
    assert client.request("explorer.list", {"path": "."})["result"]["cwd"] == "."
    # An integer id is taken as the editor channel takes it, and answered with the same integer.
    listed = client.call({"jsonrpc": "2.0", "id": 5, "method": "explorer.list", "params": {"path": "."}})
    assert listed["id"] == 5 and listed["result"]["cwd"] == "."
    assert debug.eval(STATE)["dispatchers"] == [client.sid]


def set_watcher(debug, root, watcher):
    """The stored watcher settings, with no watcher running, as a fresh start finds them."""
    debug.eval(f"""
import importlib
sidecar = importlib.import_module("app.apps.code_zov.project_sidecar").ProjectSidecar.load_or_create({str(root)!r})
with sidecar.locked():
    sidecar._data["watcher"] = {watcher!r}
    sidecar.save()
await importlib.import_module("app.apps.code_zov.watchexec_shell_manager").stop_watchexec_shell()
result = None
""")


PATCH = """
import importlib, sys, types
sb = importlib.import_module("app.apps.code_zov.explorer.services.session_bootstrap")
runtime = importlib.import_module("app.apps.code_zov.explorer_runtime")
probe = sys.modules.setdefault("explorer_bootstrap_probe", types.ModuleType("explorer_bootstrap_probe"))
if not hasattr(probe, "saved"):
    probe.saved = {"prefs": sb._preferences_store, "open_state": sb.open_state_backend,
                   "git": runtime.ExplorerDispatcher.broadcast_git_status}
    probe.gate = asyncio.Event()
"""
RESTORE = PATCH + """
sb._preferences_store = probe.saved["prefs"]
sb.open_state_backend = probe.saved["open_state"]
runtime.ExplorerDispatcher.broadcast_git_status = probe.saved["git"]
probe.gate.set()
result = None
"""


def bootstrap_of(url, client=CLIENT):
    """The client's own bootstrap, from its first notification: a closed client's git status task
    may still announce to the project before it."""
    client = ExplorerClient(url, client)
    try:
        sent = client.wait_method(BOOTSTRAP_END)
    finally:
        client.close()
    return sent[methods(sent).index("explorer.project.active.updated"):]


def test_bootstrap_variants(debug, debug_code_server, workdir):
    root = workdir / "fresh"
    (root / "deep" / "er").mkdir(parents=True)
    (root / "deep" / "er" / "f.txt").write_text("f")
    # no active project: the explorer's own root is used, and nothing has made its sidecar yet
    debug.eval(f"""
import importlib
importlib.import_module("app.apps.code_zov.stores").get_history_store().set_active_project(None)
importlib.import_module("app.apps.code_zov.explorer.services.file_ops").set_project_root({str(root)!r})
result = None
""")
    sent = bootstrap_of(debug_code_server.url)
    assert sent[0]["params"] == {"path": str(root), "new_sidecar": True}
    by_method = {n["method"]: n["params"] for n in sent}
    assert by_method["explorer.openDirs.updated"] == {"dirs": [], "hydrate": "backend"}
    assert by_method["explorer.activeFile.updated"]["rel"] is None
    assert bootstrap_of(debug_code_server.url)[0]["params"]["new_sidecar"] is False

    available = watchexec_in_worker(debug)
    # Without a mode of its own a project is watched by watchexec where it can run.
    default = "watchexec" if available else "poll"
    for watcher, config in [
        ({"mode": "off"}, {"mode": "off", "watchexec_available": available, "poll_interval_ms": 1500}),
        ({"mode": "poll"}, {"mode": "poll", "watchexec_available": available, "poll_interval_ms": 1500}),
        ({"mode": "bogus", "poll_interval_ms": 0}, {"mode": default, "watchexec_available": available,
                                                     "poll_interval_ms": 100}),
        ("not an object", {"mode": default, "watchexec_available": available, "poll_interval_ms": 1500}),
        ({"mode": "watchexec", "poll_interval_ms": 700}, {"mode": "watchexec", "watchexec_available": available,
                                                          "poll_interval_ms": 700}),
    ]:
        set_watcher(debug, root, watcher)
        client = ExplorerClient(debug_code_server.url, CLIENT)
        try:
            sent = client.wait_method(BOOTSTRAP_END)
            assert [n for n in sent if n["method"] == BOOTSTRAP_END][-1]["params"] == config, watcher
            shell = "import sys\nresult = sys.modules['app.apps.code_zov.watchexec_shell_manager']._active_shell_id"
            if available and config["mode"] == "watchexec":
                # started after the configuration is sent
                wait_for(lambda: debug.eval(shell) is not None, timeout=30, interval=0.2)
            else:
                assert debug.eval(shell) is None, watcher
        finally:
            client.close()
    set_watcher(debug, root, None)

    osb = "importlib.import_module('app.apps.code_zov.open_state_backend')"
    debug.eval(PATCH + f"""
{osb}.write_client_document_open({str(root)!r}, {str(root / 'deep/er/f.txt')!r}, {CLIENT!r})
def no_foreground(*args, **options):
    raise RuntimeError("foreground unreadable")
sb.open_state_backend = types.SimpleNamespace(read_sidecar_open_state=probe.saved["open_state"].read_sidecar_open_state,
                                              read_client_foreground=no_foreground)
sb._preferences_store = types.SimpleNamespace(get_preferences=lambda: {{"editor": {{}}, "ui": [1]}})
result = None
""")
    try:
        sent = bootstrap_of(debug_code_server.url)
        by_method = {n["method"]: n["params"] for n in sent}
        assert by_method["explorer.prefs.ui.updated"] == {"ui": {}}
        assert by_method["explorer.activeFile.updated"]["rel"] is None
        assert by_method["explorer.activeFile.updated"]["abs"] is None
        assert by_method["explorer.activeFile.updated"]["openState"] == by_method["explorer.openState.changed"]
        assert by_method["explorer.openDirs.updated"]["dirs"] == []
        debug.eval(PATCH + """
def unreadable(*args, **options):
    raise RuntimeError("open state unreadable")
sb.open_state_backend = types.SimpleNamespace(read_sidecar_open_state=unreadable)
sb._preferences_store = types.SimpleNamespace(get_preferences=lambda: {"editor": {}})
result = None
""")
        sent = bootstrap_of(debug_code_server.url)
        assert "explorer.openState.changed" not in methods(sent) and "explorer.activeFile.updated" not in methods(sent)
        assert {n["method"]: n["params"] for n in sent}["explorer.prefs.ui.updated"] == {"ui": {}}
        debug.eval(PATCH + """
sb.open_state_backend = probe.saved["open_state"]
async def held_git_status(self):
    await probe.gate.wait()
    await probe.saved["git"](self)
runtime.ExplorerDispatcher.broadcast_git_status = held_git_status
result = None
""")
        client = ExplorerClient(debug_code_server.url, CLIENT)
        try:
            sent = client.wait_method(BOOTSTRAP_END)
            assert not any(m.startswith("explorer.git.") for m in methods(sent))
            assert {n["method"]: n["params"] for n in sent}["explorer.openDirs.updated"]["dirs"] == ["deep", "deep/er"]
            debug.eval(PATCH + "probe.gate.set()\nresult = None\n")
            client.wait_method("explorer.git.status.updated")
        finally:
            client.close()
    finally:
        debug.eval(RESTORE)


HOLD_REQUESTS = """
import importlib, sys, types, dataclasses
importlib.import_module("app.apps.code_zov.explorer_runtime")  # fills the request table
requests = importlib.import_module("app.apps.code_zov.explorer.requests")
sb = importlib.import_module("app.apps.code_zov.explorer.services.session_bootstrap")
cm = importlib.import_module("app.apps.code_zov.explorer.transport.connection_manager")
probe = sys.modules.setdefault("explorer_lifetime_probe", types.ModuleType("explorer_lifetime_probe"))
if not hasattr(probe, "saved"):
    probe.saved = {"list": requests.EXPLORER_REQUESTS["list_dir"], "bootstrap": sb.bootstrap_explorer_session,
                   "pulse": cm.PULSE_INTERVAL_SECONDS}
    probe.request_gate, probe.connect_gate, probe.held, probe.connecting = asyncio.Event(), asyncio.Event(), [], []
    async def held_list(context, params):
        probe.held.append(context.client_instance_id)
        await probe.request_gate.wait()
        return await probe.saved["list"].handler(context, params)
    async def held_bootstrap(**options):
        probe.connecting.append(1)
        await probe.connect_gate.wait()
        return await probe.saved["bootstrap"](**options)
    probe.held_list, probe.held_bootstrap = held_list, held_bootstrap
"""
RELEASE = HOLD_REQUESTS + """
requests.EXPLORER_REQUESTS["list_dir"] = probe.saved["list"]
sb.bootstrap_explorer_session = probe.saved["bootstrap"]
cm.PULSE_INTERVAL_SECONDS = probe.saved["pulse"]
probe.request_gate.set()
probe.connect_gate.set()
result = None
"""


def start_rpc_client(kind, transport, url, message, path=SIO_PATH):
    args = [url, path, json.dumps([transport]), json.dumps({"rpcCodec": "msgpack-v1"}), "/rpc/explorer"]
    script = ["/usr/bin/python3", str(HERE / "code_app_sio_client.py")] if kind == "python" else \
        ["node", str(HERE / "code_app_sio_node.js")]
    return subprocess.Popen([*script, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=dict(os.environ, NODE_PATH=str(ROOT / "node_modules"),
                                     CODE_APP_SIO_RPC_HEX=packed(message).hex()))


def sid_of(proc):
    line = proc.stdout.readline()
    if not line:
        proc.kill()
        raise AssertionError(f"the client did not connect: {proc.communicate()[1]}")
    return json.loads(line)["/rpc/explorer"]


@pytest.mark.long  # the killed polling clients are noticed at their ping timeout
def test_lifetimes_of_many_clients(debug, debug_code_server, workdir):
    url = debug_code_server.url
    activate(debug, workdir / "project")
    debug.eval(HOLD_REQUESTS + """
requests.EXPLORER_REQUESTS["list_dir"] = dataclasses.replace(probe.saved["list"], handler=probe.held_list)
cm.PULSE_INTERVAL_SECONDS = 0.2
result = None
""")
    listing = {"jsonrpc": "2.0", "id": "held", "method": "explorer.list", "params": {"path": "."}}
    procs = []
    try:
        # killed ones go over websocket: a killed polling client is noticed only after its heartbeat
        kinds = [("python" if i % 2 else "node", "polling" if i % 10 == 0 else "websocket") for i in range(50)]
        # all at once: connects past the worker's connect lane wait their turn
        for kind, transport in kinds:
            procs.append((kind, transport, start_rpc_client(kind, transport, url, listing)))
        sids = [sid_of(proc) for _, _, proc in procs]
        wait_for(lambda: debug.eval(HOLD_REQUESTS + "result = len(probe.held)") == 50, timeout=60, interval=0.2)
        killed = [i for i, (_, transport, _) in enumerate(procs) if transport == "websocket" and i % 3 == 0]
        for i in killed:
            procs[i][2].kill()
            procs[i][2].wait()
        live = sorted(sid for i, sid in enumerate(sids) if i not in killed)
        state = wait_for(lambda: (s := debug.eval(STATE))["dispatchers"] == live and s, timeout=60, interval=0.2)
        assert state["sockets"] == state["registered"] == state["pumps"] == live and state["pulse"], (
            {key: sorted(set(live) ^ set(state[key])) for key in ("sockets", "registered", "pumps")})

        # clients gone while their initialize is held
        debug.eval(HOLD_REQUESTS + "sb.bootstrap_explorer_session = probe.held_bootstrap\nresult = None")
        connecting = [start_rpc_client("python", "websocket", url, listing) for _ in range(3)] + \
            [start_rpc_client("node", "websocket", url, listing) for _ in range(3)]
        wait_for(lambda: debug.eval(HOLD_REQUESTS + "result = len(probe.connecting)") == 6, timeout=60, interval=0.2)
        for proc in connecting:
            proc.kill()
            proc.wait()
        debug.eval(HOLD_REQUESTS + "probe.connect_gate.set()\nresult = None")
        time.sleep(1)
        state = wait_for(lambda: (s := debug.eval(STATE))["dispatchers"] == live and s, timeout=60, interval=0.2)
        assert state["registered"] == state["pumps"] == live

        debug.eval(HOLD_REQUESTS + "probe.request_gate.set()\nresult = None")
        node = next(proc for i, (kind, _, proc) in enumerate(procs) if kind == "node" and i not in killed)
        acks, notified = [], []
        deadline = time.monotonic() + 30
        while not (acks and "explorer.pulse" in notified):
            assert select.select([node.stdout], [], [], max(0.0, deadline - time.monotonic()))[0], (acks, notified)
            line = json.loads(node.stdout.readline())
            if "ack" in line:
                acks.append(unpacked(bytes.fromhex(line["ack"])))
            else:
                notified.append(unpacked(bytes.fromhex(line["notify"]))["method"])
        assert acks[0]["id"] == "held" and acks[0]["result"]["cwd"] == "."
    finally:
        for _, _, proc in procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        debug.eval(RELEASE)
    state = wait_for(lambda: (s := debug.eval(STATE))["dispatchers"] == [] and s, timeout=120, interval=0.2)
    assert state["registered"] == state["pumps"] == [] and not state["pulse"]


def read_lines(proc, until, timeout=30):
    """The JSON lines `proc` prints, binary payloads unpacked, until `until` holds for them."""
    lines, deadline = [], time.monotonic() + timeout
    while not until(lines):
        assert select.select([proc.stdout], [], [], max(0.0, deadline - time.monotonic()))[0], lines
        line = json.loads(proc.stdout.readline())
        lines.append({key: unpacked(bytes.fromhex(value)) if key in ("ack", "notify") else value
                      for key, value in line.items()})
    return lines


@pytest.mark.long
@pytest.mark.parametrize("kind", ["node", "python"])
def test_both_routes_and_transports(debug, debug_code_server, workdir, clients, kind):
    root = workdir / "project"
    (root / "file.txt").write_text("x")
    activate(debug, root)
    listing = {"jsonrpc": "2.0", "id": "l1", "method": "explorer.list", "params": {"path": "."}}
    for path in (SIO_PATH, ALIAS_PATH):
        for transport in ("polling", "websocket"):
            if kind == "python":
                client = ExplorerClient(debug_code_server.url, CLIENT, path=path, transport=transport)
                clients.append(client)
                sent = client.wait_method(BOOTSTRAP_END)
                own = sent[methods(sent).index("explorer.project.active.updated"):]
                assert own[0]["params"] == {"path": str(root), "new_sidecar": False}
                assert BOOTSTRAP_END in methods(own)  # this client delivers on threads: order is checked with node
                ack = client.call(listing)
            else:
                proc = start_rpc_client("node", transport, debug_code_server.url, listing, path)
                try:
                    sid_of(proc)
                    lines = read_lines(proc, lambda got: any("ack" in line for line in got) and any(
                        "notify" in line and line["notify"]["method"] == BOOTSTRAP_END for line in got))
                finally:
                    proc.kill()
                    proc.wait()
                ack = next(line["ack"] for line in lines if "ack" in line)
                notified = [line["notify"]["method"] for line in lines if "notify" in line]
                assert notified.index("explorer.project.active.updated") < notified.index(BOOTSTRAP_END)
            assert ack["id"] == "l1" and [entry["name"] for entry in ack["result"]["entries"]] == ["file.txt"], \
                (path, transport)


def test_git_jobs_through_requests_are_tracked_to_their_end(debug, debug_code_server, cli, workdir, clients):
    bare = workdir / "jobs.git"
    cli(workdir, "init", "-q", "--bare", "-b", "main", str(bare))
    seed = cli.repo(workdir / "seed", {"s.txt": "s\n"})
    cli(seed, "push", "-q", str(bare), "main")
    url = daemon_url(workdir, bare)
    root = workdir / "project"
    activate(debug, root)
    client = ExplorerClient(debug_code_server.url, CLIENT)
    clients.append(client)
    client.wait_method(BOOTSTRAP_END)
    tracked = f"""
import importlib
sidecar = importlib.import_module("app.apps.code_zov.project_sidecar").ProjectSidecar.load_or_create({str(root)!r})
result = sidecar.list_tracked_jobs()
"""
    started = client.request("explorer.git.clone", {"url": url, "destination": str(workdir / "cloned")})["result"]
    assert started["dto"] == "GitJobStarted" and started["operation"] == "clone"
    op_id = started["opId"]
    assert op_id.startswith("git_clone-")
    done = client.wait_for(lambda sent: any(n["method"] == "explorer.job.progress" and n["params"]["id"] == op_id
                                            and n["params"]["status"] == "succeeded" for n in sent), timeout=60)
    progress = [n["params"] for n in done if n["method"] == "explorer.job.progress"]
    assert all(p["id"] == op_id for p in progress) and (workdir / "cloned" / "s.txt").exists()
    wait_for(lambda: op_id not in debug.eval(tracked), timeout=15)
    # a start the service refuses leaves nothing tracked
    refused = client.request("explorer.git.push", {"remote": "origin", "force": True})
    assert refused["error"]["code"] == -32603 and "force" in refused["error"]["message"]
    assert debug.eval(tracked) == []
    unknown = client.request("explorer.git.cancelJob", {"jobId": "no-such-job"})
    expected = debug.eval(f"""
import importlib
git = importlib.import_module("app.apps.code_zov.worker_services.git_service")
try:
    result = {{"result": await asyncio.to_thread(git.cancel_git_job, {str(root)!r}, job_id="no-such-job")}}
except Exception as error:
    result = {{"message": str(error)}}
""")
    if "result" in expected:
        assert unknown["result"] == expected["result"]
    else:
        assert unknown["error"]["message"] == expected["message"]


SWITCH = """
import importlib
switch = importlib.import_module("app.apps.code_zov.explorer.services.project_switch").switch_project_connection
await switch(None, project, display_path=project)
result = None
"""


def bound_and_free(debug, debug_code_server, clients, project):
    """`project` made active, and two connections made: a window bound to it and one that is not."""
    debug.eval_bound("", SWITCH, project=str(project))
    bound = ExplorerClient(debug_code_server.url, "client_explorer000002", auth={**AUTH, "projectBound": True})
    free = ExplorerClient(debug_code_server.url, "client_explorer000003")
    clients.extend([bound, free])
    return bound, free


def test_a_window_bound_to_its_project_is_refused_once_the_project_moved_on(debug, debug_code_server, cli, workdir,
                                                                            clients):
    first = cli.repo(workdir / "first", {"a.txt": "a\n"})
    second = cli.repo(workdir / "second", {"b.txt": "b\n"})
    bound, free = bound_and_free(debug, debug_code_server, clients, first)
    assert [c.request("explorer.list", {"path": "."})["result"]["cwd"] for c in (bound, free)] == [".", "."]
    debug.eval_bound("", SWITCH, project=str(second))
    refusal = bound.request("explorer.list", {"path": "."}, request_id="late")
    assert refusal["id"] == "late" and refusal["error"]["message"] == "the project changed", refusal
    # A notification of the old project is dropped; a connection that is not bound follows the switch.
    assert bound.call({"jsonrpc": "2.0", "method": "explorer.list", "params": {"path": "."}}) is None
    assert "b.txt" in json.dumps(free.request("explorer.list", {"path": "."})["result"])
    # A window connected after the switch is bound to the new project, and the same project opened
    # again is still its project.
    again = ExplorerClient(debug_code_server.url, "client_explorer000004", auth={**AUTH, "projectBound": True})
    clients.append(again)
    assert "b.txt" in json.dumps(again.request("explorer.list", {"path": "."})["result"])
    debug.eval_bound("", SWITCH, project=str(second))
    assert "b.txt" in json.dumps(again.request("explorer.list", {"path": "."})["result"])


PROJECTS = """
import sys
cm = sys.modules['app.apps.code_zov.explorer.transport.connection_manager'].manager
result = {c.sid: project for c, project in cm.ws_project_map.items()}
"""

MARK = """
import importlib
emit = importlib.import_module("app.apps.code_zov.explorer.transport.rpc_emit").emit_explorer_rpc_notification
await emit("explorer.test.mark", {})
result = None
"""


def test_a_move_is_told_to_the_windows_of_the_project_whose_files_moved(debug, debug_code_server, cli, workdir,
                                                                         clients):
    first = cli.repo(workdir / "first", {"keep.txt": "first\n"})
    second = cli.repo(workdir / "second", {"keep.txt": "second\n"})
    window_a, free = bound_and_free(debug, debug_code_server, clients, first)
    debug.eval_bound("", SWITCH, project=str(second))
    window_b = ExplorerClient(debug_code_server.url, "client_explorer000004", auth={**AUTH, "projectBound": True})
    clients.append(window_b)
    # The connection that follows the active project is registered under the one it acts on.
    projects = debug.eval(PROJECTS)
    assert [Path(projects[c.sid]).resolve() for c in (window_a, free, window_b)] == [
        first.resolve(), second.resolve(), second.resolve()], projects
    assert "result" in free.request("explorer.file.rename", {"path": "keep.txt", "newName": "kept.txt"})
    assert (second / "kept.txt").read_text() == "second\n" and (first / "keep.txt").exists()
    moved = lambda sent: [n["params"]["moves"] for n in sent if n["method"] == "explorer.files.moved"]  # noqa: E731
    for client in (window_b, free):
        assert moved(client.wait_for(moved)) == [[{"from": "keep.txt", "to": "kept.txt"}]]
    # Whatever was sent to the first project's window before the mark has reached it with the mark.
    debug.eval(MARK)
    assert moved(window_a.wait_method("explorer.test.mark")) == []


def test_every_file_operation_of_a_connection_acts_on_the_project_it_is_registered_under(
        debug, debug_code_server, cli, workdir, clients):
    files = {"keep.txt": "{p}\n", "gone.txt": "{p}\n", "batch/one.txt": "{p}\n", "dir/x.txt": "{p}\n"}
    first, second = (cli.repo(workdir / name, {f"{name}.txt": "", **{rel: text.format(p=name)
                                                                        for rel, text in files.items()}})
                     for name in ("first", "second"))
    outside = workdir / "outside"
    outside.mkdir()
    (outside / "in.txt").write_text("in\n")
    (outside / "mv.txt").write_text("mv\n")
    bound, free = bound_and_free(debug, debug_code_server, clients, first)
    # The second project made active without a switch, and a window connecting since: the worker's
    # root follows the second, the connection stays registered under the first.
    activate(debug, second)
    late = ExplorerClient(debug_code_server.url, "client_explorer000004")
    clients.append(late)
    late.wait_method(BOOTSTRAP_END)
    projects = debug.eval(PROJECTS)
    assert [Path(projects[c.sid]).resolve() for c in (free, late)] == [first.resolve(), second.resolve()], projects
    # The window bound to the first project is refused, as after a switch.
    assert bound.request("explorer.file.delete", {"path": "gone.txt"})["error"]["message"] == "the project changed"
    listed = free.request("explorer.list", {"path": "."})["result"]
    assert listed["cwd"] == "." and sorted(e["name"] for e in listed["entries"]) == [
        ".git", "batch", "dir", "first.txt", "gone.txt", "keep.txt"], listed
    asked = [("explorer.file.createFile", {"parent": ".", "name": "made.txt"}),
             ("explorer.file.createDirectory", {"parent": ".", "name": "made"}),
             ("explorer.file.copy", {"path": "keep.txt", "destination": "dir"}),
             ("explorer.batch.copy", {"paths": ["gone.txt"], "destination": "made"}),
             ("explorer.file.copyInbound", {"source": str(outside / "in.txt"), "destination": "made"}),
             ("explorer.file.moveInbound", {"source": str(outside / "mv.txt"), "destination": "made"}),
             ("explorer.file.delete", {"path": "gone.txt"}),
             ("explorer.batch.delete", {"paths": ["batch/one.txt"]})]
    for method, params in asked:
        answer = free.request(method, params)
        assert "result" in answer and all(item["ok"] for item in answer["result"].get("results", [])), (method, answer)
    tree = lambda root: sorted(p.relative_to(root).as_posix() for p in root.rglob("*")  # noqa: E731
                               if ".git" not in p.relative_to(root).parts)
    assert tree(first) == ["batch", "dir", "dir/keep.txt", "dir/x.txt", "first.txt", "keep.txt", "made", "made.txt",
                           "made/gone.txt", "made/in.txt", "made/mv.txt"]
    assert (first / "dir" / "keep.txt").read_text() == "first\n"
    # Nothing of the second project's was touched.
    assert tree(second) == ["batch", "batch/one.txt", "dir", "dir/x.txt", "gone.txt", "keep.txt", "second.txt"]
    assert (second / "gone.txt").read_text() == "second\n"
    # Its history is the first project's too.
    assert free.request("explorer.history.open", {})["result"]["status"] == "opening"
    snapshots = lambda sent: [n["params"] for n in sent if n["method"] == "explorer.history.updated"  # noqa: E731
                              and n["params"]["kind"] == "snapshot"]
    assert Path(snapshots(free.wait_for(snapshots))[0]["project"]).resolve() == first.resolve()
