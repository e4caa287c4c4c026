"""The explorer render state in the real code-zov-worker launched by zov-server: facts published
through runtime debugging reach the right explorers (python3-socketio clients of two browser
windows) as notifications; the bootstrap of real directories and a real sidecar; the refresh after
workspace changes; the git status after a new comparison base."""

import json
import os
import signal
import subprocess
import time

import pytest

from apps_support import wait_for
# The fixtures are used by name.
from code_app_support import debug_code_server  # noqa: F401
from code_app_support import requires_worker
from explorer_rpc_support import ExplorerClient
from test_explorer_rpc import activate, read_lines, sid_of, start_rpc_client
# The same fixtures as the transport's tests, used by name.
from test_explorer_rpc import cli, clients, debug  # noqa: F401
from test_git_client import git_status

pytestmark = requires_worker

FIRST, SECOND = "client_renderwindow01", "client_renderwindow02"
BOOTSTRAP_END = "explorer.watcher.config.updated"

PRELUDE = """
import importlib
bus = importlib.import_module("app.apps.code_zov.worker_services.event_bus")
facts = importlib.import_module("app.apps.code_zov.explorer.services.state_facts")
"""


@pytest.fixture
def server_env(server_env):
    return dict(server_env, CODE_ZOV_EVENT_METRICS="1", CODE_ZOV_EVENT_METRICS_INTERVAL_S="3600")


def open_project(debug, root):
    """The project made active and current on the bus, as opening it does; its generation."""
    activate(debug, root)
    return debug.eval(PRELUDE + f"""
importlib.import_module("app.apps.code_zov.explorer.services.file_ops").set_project_root({str(root)!r})
result = bus.next_project_generation({str(root)!r})
""")


def publish(debug, event_type, root, payload, generation="current"):
    given = "bus.current_project_generation(root)" if generation == "current" else repr(generation)
    debug.eval(PRELUDE + f"""
root = {None if root is None else str(root)!r}
await bus.publish(bus.build_event({event_type!r}, project_root=root, project_generation={given}, source="e2e",
                                  payload={payload!r}))
result = None
""")


def explorer(url, client_instance_id, clients):
    client = ExplorerClient(url, client_instance_id)
    clients.append(client)
    client.wait_method(BOOTSTRAP_END)
    return client


def after(client, mark):
    """The notifications since `mark` (a count) but the pulse and the git status the bootstrap sends from
    its own task."""
    return [(n["method"], n["params"]) for n in client.notifications[mark:]
            if n["method"] not in ("explorer.pulse", "explorer.git.decorations.updated", "explorer.git.status.updated")]


def test_facts_reach_their_explorers(debug, debug_code_server, workdir, clients):
    root = workdir / "project"
    open_project(debug, root)
    first, second = explorer(debug_code_server.url, FIRST, clients), explorer(debug_code_server.url, SECOND, clients)
    # a third window, the npm client, which prints what it receives
    node = start_rpc_client("node", "websocket", debug_code_server.url,
                            {"jsonrpc": "2.0", "id": "n1", "method": "explorer.list", "params": {}})
    sid_of(node)
    read_lines(node, lambda got: any("notify" in line and line["notify"]["method"] == BOOTSTRAP_END for line in got))
    marks = len(first.notifications), len(second.notifications)
    open_state = {"projectPath": str(root), "openFile": None}
    cases = [
        ("DraftStateChanged", {"drafts": {"a": {"unsaved": True}}}, "both",
         ("explorer.decorations.updated", {"drafts": {"a": {"unsaved": True}}})),
        ("ReviewStateChanged", {"entries": [{"rel": "a"}]}, "both",
         ("explorer.review.entries.updated", {"entries": [{"rel": "a"}]})),
        ("GitPathRestored", {"path": "a.txt"}, "both", ("explorer.git.restored", {"path": "a.txt", "editorProjected": False})),
        ("OpenStateChanged", {"openState": open_state}, "both", ("explorer.openState.changed", open_state)),
        ("ClientForegroundChanged", {"openState": open_state, "clientForeground": {
            "clientInstanceId": SECOND, "rel": "a.txt", "path": str(root / "a.txt")}}, "second",
         ("explorer.activeFile.updated", {"rel": "a.txt", "abs": str(root / "a.txt"), "openState": open_state,
                                          "clientForeground": {"clientInstanceId": SECOND, "rel": "a.txt",
                                                               "path": str(root / "a.txt")}})),
        ("WatcherConfigChanged", {"mode": "poll"}, "both", ("explorer.watcher.mode.changed", {"mode": "poll"})),
        ("WatcherErrorRaised", {"error": {"message": "boom"}}, "both", ("explorer.watcher.error", {"message": "boom"})),
        ("DiagnosticsDetailChanged", {"detail": {"a.py": [{"severity": 1}]}}, "both",
         ("explorer.diagnostics.detail", {"a.py": [{"severity": 1}]})),
    ]
    for event_type, payload, who, expected in cases:
        publish(debug, event_type, root, payload)
        target = second if who == "second" else first
        wait_for(lambda: expected in after(target, marks[target is second]), timeout=15)
    publish(debug, "PreferencesChanged", None, {"ui": {"theme": "dark"}})
    wait_for(lambda: ("explorer.prefs.ui.updated", {"ui": {"theme": "dark"}}) in after(first, marks[0]), timeout=15)
    wait_for(lambda: ("explorer.prefs.ui.updated", {"ui": {"theme": "dark"}}) in after(second, marks[1]), timeout=15)
    expected_first = [case[3] for case in cases if case[2] == "both"] + [
        ("explorer.prefs.ui.updated", {"ui": {"theme": "dark"}})]
    expected_second = [case[3] for case in cases] + [("explorer.prefs.ui.updated", {"ui": {"theme": "dark"}})]
    # the tails: the npm explorer's bootstrap may still be announcing the review entries to the project
    assert after(first, marks[0])[-len(expected_first):] == expected_first
    assert after(second, marks[1])[-len(expected_second):] == expected_second
    assert len(after(first, marks[0])) - len(expected_first) <= 1
    node_sent = read_lines(node, lambda got: any(
        "notify" in line and line["notify"]["method"] == "explorer.prefs.ui.updated" for line in got))
    node.kill()
    node.wait()
    node_facts = [(line["notify"]["method"], line["notify"]["params"]) for line in node_sent if "notify" in line and
                  line["notify"]["method"] not in ("explorer.pulse", "explorer.git.decorations.updated",
                                                   "explorer.git.status.updated")]
    assert node_facts[-len(expected_first):] == expected_first
    # keys in the order the explorer reads them
    active = [n["params"] for n in second.notifications if n["method"] == "explorer.activeFile.updated"][-1]
    assert list(active) == ["rel", "abs", "openState", "clientForeground"]


def test_stale_facts_are_counted_and_dropped(debug, debug_code_server, workdir, clients):
    root = workdir / "project"
    generation = open_project(debug, root)
    client = explorer(debug_code_server.url, FIRST, clients)
    mark = len(client.notifications)
    for given in (None, generation, generation + 5):
        publish(debug, "ReviewStateChanged", root, {"entries": [given]}, given)
    publish(debug, "ReviewStateChanged", workdir / "elsewhere", {"entries": ["other project"]}, generation)
    # switched between the publish and the delivery
    debug.eval(PRELUDE + f"""
event = bus.build_event("ReviewStateChanged", project_root={str(root)!r}, project_generation=bus.current_project_generation({str(root)!r}), source="e2e", payload={{"entries": ["switched"]}})
bus.next_project_generation({str(root)!r})
await bus.publish(event)
result = None
""")
    publish(debug, "ReviewStateChanged", root, {"entries": ["last"]})
    wait_for(lambda: ("explorer.review.entries.updated", {"entries": ["last"]}) in after(client, mark), timeout=15)
    assert after(client, mark) == [("explorer.review.entries.updated", {"entries": [None]}),
                                   ("explorer.review.entries.updated", {"entries": [generation]}),
                                   ("explorer.review.entries.updated", {"entries": ["last"]})]
    drops = debug.eval(PRELUDE + "result = dict(bus._metrics_stale_drops_by_source)")
    assert drops["explorer_render_state:project_event:ReviewStateChanged"] == 3


def test_publishers(debug, workdir):
    real = workdir / "real"
    real.mkdir()
    (workdir / "link").symlink_to(real)
    open_project(debug, real)
    captured = debug.eval(PRELUDE + f"""
import os, sys, types
probe = sys.modules.setdefault("render_publish_probe", types.ModuleType("render_publish_probe"))
probe.seen = []
async def keep(event):
    probe.seen.append({{"type": str(event.type), "root": event.project_root, "generation": event.project_generation,
                       "payload": event.payload}})
for name in ("ExplorerRenderStateChanged", "GitDiffBaseChanged", "PreferencesChanged", "WatcherErrorRaised"):
    bus.subscribe(name, keep)
os.chdir({str(workdir)!r})
await facts.publish_explorer_directories_changed("link", ["src", "", "docs", "src", "src/"], reason="r", source="e2e")
await facts.publish_explorer_open_directories_changed({str(workdir / 'link')!r}, [], reason="r", source="e2e")
await facts.publish_git_diff_base_changed({str(real)!r}, ref="HEAD", refresh=True, source="e2e")
await facts.publish_git_diff_base_changed({str(real)!r}, ref="HEAD", refresh=True, source="e2e")
await facts.publish_watcher_error_raised({str(workdir / 'other')!r}, {{"message": "m"}}, source="e2e")
await facts.publish_preferences_changed(ui={{"a": 1}}, source="e2e")
try:
    await facts.publish_explorer_directories_changed({str(real)!r}, ["a", 3], reason="r", source="e2e")
    refused = None
except TypeError as error:
    refused = str(error)
await asyncio.sleep(0.2)
for name in ("ExplorerRenderStateChanged", "GitDiffBaseChanged", "PreferencesChanged", "WatcherErrorRaised"):
    bus.unsubscribe(name, keep)
result = {{"seen": probe.seen, "refused": refused, "generation": bus.current_project_generation({str(real)!r})}}
""")
    seen, generation = captured["seen"], captured["generation"]
    resolved = os.path.realpath(real)
    assert seen[0] == {"type": "ExplorerRenderStateChanged", "root": resolved, "generation": generation,
                       "payload": {"reason": "r", "directories": ["src", "docs", "src/"]}}
    assert seen[1]["payload"] == {"reason": "r", "directories": [], "open_directories": [],
                                  "open_directories_changed": True} and seen[1]["root"] == resolved
    revisions = [event["payload"]["selectionRevision"] for event in seen[2:4]]
    assert revisions[0] != revisions[1] and all(len(r) == 32 and int(r, 16) >= 0 for r in revisions)
    assert seen[4] == {"type": "WatcherErrorRaised", "root": str(workdir / "other"), "generation": None,
                       "payload": {"error": {"message": "m"}}}
    assert seen[5] == {"type": "PreferencesChanged", "root": None, "generation": None, "payload": {"ui": {"a": 1}}}
    assert len(seen) == 6 and captured["refused"]


def test_bootstrap_of_stored_open_directories(debug, debug_code_server, workdir, clients):
    root = workdir / "tree"
    for name in ("a", "b/c"):
        (root / name).mkdir(parents=True)
    (root / "a" / "x.txt").write_text("x")
    (root / "file.txt").write_text("f")
    (workdir / "outside").mkdir()
    (root / "escape").symlink_to(workdir / "outside")
    open_project(debug, root)
    debug.eval(f"""
import importlib
sidecar = importlib.import_module("app.apps.code_zov.project_sidecar").ProjectSidecar.load_or_create({str(root)!r})
sidecar.set_open_directories(["b/c", "a", "gone", "file.txt", "escape", "", "a", "b"])
sidecar.save()
result = str(sidecar.path)
""")
    client = ExplorerClient(debug_code_server.url, FIRST)
    clients.append(client)
    sent = [(n["method"], n["params"]) for n in client.wait_method(BOOTSTRAP_END)]
    tree = [entry for entry in sent if entry[0] in ("explorer.list.updated", "explorer.openDirs.updated")]
    assert [method for method, _ in tree] == ["explorer.list.updated", "explorer.openDirs.updated"] + \
        ["explorer.list.updated"] * 3
    assert tree[1][1] == {"dirs": ["a", "b", "b/c"], "hydrate": "backend"}
    for (_, listing), rel in zip([tree[0], *tree[2:]], [".", "a", "b", "b/c"]):
        assert listing["cwd"] == rel
        assert sorted(entry["name"] for entry in listing["entries"]) == sorted(e.name for e in os.scandir(root / rel))
    stored = debug.eval(f"""
import importlib
sidecar = importlib.import_module("app.apps.code_zov.project_sidecar").ProjectSidecar.load_or_create({str(root)!r})
result = sidecar.get_open_directories()
""")
    assert stored == ["b/c", "a", "a", "b"]


def test_workspace_changes_refresh_open_directories(debug, debug_code_server, cli, workdir, clients):
    root = cli.repo(workdir / "repo", {"a/b/c.txt": "c\n", "top.txt": "t\n", "gone/g.txt": "g\n"})
    open_project(debug, root)
    debug.eval(f"""
import importlib
sidecar = importlib.import_module("app.apps.code_zov.project_sidecar").ProjectSidecar.load_or_create({str(root)!r})
sidecar.set_open_directories(["a", "a/b", "gone"])
sidecar.save()
result = None
""")
    client = explorer(debug_code_server.url, FIRST, clients)
    mark = len(client.notifications)
    (root / "a" / "b" / "new.txt").write_text("n")
    (root / "top.txt").write_text("changed\n")
    subprocess.run(["rm", "-r", str(root / "gone")], check=True)
    publish(debug, "WorkspaceFilesChanged", root, {
        "created_abs": [str(root / "a" / "b" / "new.txt")], "changed_abs": [str(root / "top.txt")],
        "deleted_abs": [str(root / "gone" / "g.txt"), str(workdir / "outside.txt")]})
    wait_for(lambda: len([m for m, _ in after(client, mark) if m == "explorer.list.updated"]) == 3, timeout=30)
    sent = after(client, mark)
    assert sent[0] == ("explorer.openDirs.updated", {"dirs": ["a", "a/b"], "hydrate": "backend"})
    # The files themselves, those of the project only, for the page's script workers.
    assert sent[1] == ("explorer.files.changed", {"created": ["a/b/new.txt"], "changed": ["top.txt"],
                                                  "deleted": ["gone/g.txt"]})
    assert [params["cwd"] for _, params in sent[2:]] == [".", "a", "a/b"]
    for _, listing in sent[2:]:
        assert sorted(e["name"] for e in listing["entries"]) == sorted(e.name for e in os.scandir(root / listing["cwd"]))
    assert debug.eval(f"""
import importlib
result = importlib.import_module("app.apps.code_zov.worker_services.git_service").get_cached_snapshot({str(root)!r})
""") is None


def test_a_new_comparison_base_reads_the_git_status_once(debug, debug_code_server, cli, workdir, clients):
    root = cli.repo(workdir / "repo", {"a.txt": "a\n", "b.txt": "b\n"})
    (root / "a.txt").write_text("changed\n")
    (root / "new.txt").write_text("n\n")
    open_project(debug, root)
    client = explorer(debug_code_server.url, FIRST, clients)
    mark = len(client.notifications)
    # An update already waiting, long enough that only the new base can end its wait.
    debug.eval(PRELUDE + f"""
import sys, types
gs = importlib.import_module("app.apps.code_zov.explorer.services.git_status")
notes = importlib.import_module("app.apps.code_zov.explorer.services.runtime_notifications")
probe = sys.modules.setdefault("render_git_probe", types.ModuleType("render_git_probe"))
probe.reads, probe.read = [], gs.read_live_snapshot
def counted(root):
    probe.reads.append(root)
    return probe.read(root)
gs.read_live_snapshot = counted
generation = bus.current_project_generation({str(root)!r})
probe.waiting = notes.schedule_git_status_update({str(root)!r}, project_generation=generation, source="e2e",
                                                 selection_revision="s0", delay=600)
await facts.publish_git_diff_base_changed({str(root)!r}, ref="HEAD", refresh=False, source="e2e")
result = None
""")
    def sent():
        return [(n["method"], n["params"]) for n in client.notifications[mark:]]

    base = wait_for(lambda: [p for m, p in sent() if m == "explorer.git.diffBase.updated"])[-1]
    status = wait_for(lambda: [p for m, p in sent() if m == "explorer.git.status.updated"
                               and p["selectionRevision"] == base["selectionRevision"]])[-1]
    reads = debug.eval(PRELUDE + """
import sys
gs = importlib.import_module("app.apps.code_zov.explorer.services.git_status")
probe = sys.modules["render_git_probe"]
gs.read_live_snapshot = probe.read
result = [len(probe.reads), probe.waiting.cancelled()]
""")
    assert reads == [1, True]  # the waiting update was replaced, not read as well
    assert status["statuses"] == git_status(cli, root)["statuses"]
    assert json.dumps(status["statuses"], sort_keys=True) == json.dumps({"a.txt": "modified", "new.txt": "untracked"},
                                                                        sort_keys=True)


def test_a_switch_while_the_server_holds_a_listing_ends_the_refresh(debug, debug_code_server, workdir, clients):
    root = workdir / "held"
    for name in ("d0", "d1", "d2"):
        (root / name).mkdir(parents=True)
        (root / name / "f.txt").write_text("f")
    open_project(debug, root)
    debug.eval(f"""
import importlib
sidecar = importlib.import_module("app.apps.code_zov.project_sidecar").ProjectSidecar.load_or_create({str(root)!r})
sidecar.set_open_directories(["d0", "d1", "d2"])
sidecar.save()
result = None
""")
    client = explorer(debug_code_server.url, FIRST, clients)
    mark = len(client.notifications)
    held, go = workdir / "listing-held", workdir / "listing-go"
    # The listing of d1 tells the test it started and waits for the test to stop the server; then
    # the project is reopened on the loop and the listing asks the stopped server.
    debug.eval(PRELUDE + f"""
import asyncio, os, sys, time, types
client = importlib.import_module("app.apps.code_zov.explorer.services.fs_service_client")
probe = sys.modules.setdefault("render_hold_probe", types.ModuleType("render_hold_probe"))
probe.real, loop = client.list_directories, asyncio.get_running_loop()
def holding(rels, **options):
    if rels == ["d1"]:
        open({str(held)!r}, "w").close()
        while not os.path.exists({str(go)!r}):
            time.sleep(0.01)
        loop.call_soon_threadsafe(bus.next_project_generation, {str(root)!r})
        time.sleep(0.2)
    return probe.real(rels, **options)
client.list_directories = holding
await bus.publish(bus.build_event("WorkspaceFilesChanged", project_root={str(root)!r},
                                  project_generation=bus.current_project_generation({str(root)!r}), source="e2e",
                                  payload={{"changed_abs": [{str(root / 'd0' / 'f.txt')!r}, {str(root / 'd1' / 'f.txt')!r},
                                                            {str(root / 'd2' / 'f.txt')!r}]}}))
result = None
""")
    wait_for(held.exists, timeout=30)
    server = debug_code_server.proc
    os.kill(server.pid, signal.SIGSTOP)
    try:
        go.touch()
        time.sleep(1)
    finally:
        os.kill(server.pid, signal.SIGCONT)
    drops = wait_for(lambda: debug.eval(PRELUDE + "result = dict(bus._metrics_stale_drops_by_source)").get(
        "explorer_render_state:project_event:ExplorerRenderStateChanged"), timeout=30)
    assert drops == 1
    debug.eval(PRELUDE + """
import sys
client = importlib.import_module("app.apps.code_zov.explorer.services.fs_service_client")
client.list_directories = sys.modules["render_hold_probe"].real
result = None
""")
    time.sleep(0.5)
    listed = [params["cwd"] for method, params in after(client, mark) if method == "explorer.list.updated"]
    assert listed == ["d0"]
