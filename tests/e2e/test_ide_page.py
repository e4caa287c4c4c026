"""The code app's IDE page in headless Debian chromium (playwright-core) against the real server and
worker, started as scripts/start starts them, on a temporary git repository: the page is driven as a
user drives it (tests/e2e/browser/ide_page.mjs) and what it did is checked on disk. Every scenario
also fails on any console error, page error or failed request, and on a blank screenshot."""

import json
import os
import re
import shutil
import struct
import subprocess
import threading

import msgpack
import pytest
from sio_client import OrderedClient

from apps_support import Api, start_apps_server, worker_entry, write_app
# The fixtures are used by name.
from code_app_support import active, code_server  # noqa: F401
from code_app_support import WORKER_DIR, requires_worker, start_code_app
from conftest import ROOT
from editor_channel_support import EDITOR, SIO_PATH, EditorClient, frame_of, make_active_project, unframe
from ide_page_support import drive as drive_page
from ide_page_support import git_project, watcher_mode
from ui_ipc_support import UiClient

pytestmark = requires_worker

FILES = {"README.md": "# demo\n", "src/main.py": "print('hello')\n", "src/util.py": "X = 1\n",
         "src/notes.txt": "one\ntwo\nthree\nfour\n"}


@pytest.fixture
def project(workdir):
    return git_project(workdir / "repo", {**FILES, "logo.png": b"\x89PNG\r\n\x1a\n" + bytes(range(256)),
                                          "big.txt": "y" * 400_000})


def recent_project(env, project):
    """The history of the test's home with `project` among the recent projects, none active."""
    script = "from app.apps.code_zov.history_store import HistoryStore\nimport sys\nHistoryStore().touch_project(sys.argv[1])\n"
    subprocess.run(["/usr/bin/python3", "-c", script, str(project)], check=True, cwd=ROOT,
                   env={**env, "PYTHONPATH": str(ROOT)}, capture_output=True, timeout=60)


def drive(server, project, scenario, **extra):
    return drive_page("ide_page", server, project, scenario, **extra)


def history_of(env):
    script = ("from app.apps.code_zov.history_store import HistoryStore\nimport json\nh = HistoryStore()\n"
              "print(json.dumps({'active': h.get_active_project(), 'recent': [p['path'] for p in h.list_projects()],"
              " 'files': h.list_files(h.get_active_project())}))\n")
    done = subprocess.run(["/usr/bin/python3", "-c", script], check=True, cwd=ROOT, env={**env, "PYTHONPATH": str(ROOT)},
                          capture_output=True, text=True, timeout=60)
    return json.loads(done.stdout)


def test_a_recent_project_is_removed_the_active_one_reset_and_another_opened(code_server, server_env, workdir, project):
    removed = git_project(workdir / "removed", {"r.txt": "r\n"})
    following = git_project(workdir / "next", {"n.txt": "n\n"})
    for recent in (removed, following):
        recent_project(server_env, recent)
    make_active_project(server_env, project)
    start_code_app(Api(code_server))
    sidecar = subprocess.run(["/usr/bin/python3", "-c", "from app.apps.code_zov.project_sidecar import ProjectSidecar\n"
                              "import sys\nprint(ProjectSidecar.get_sidecar_path(sys.argv[1]))", str(removed)],
                             check=True, cwd=ROOT, env={**server_env, "PYTHONPATH": str(ROOT)}, capture_output=True,
                             text=True, timeout=60).stdout.strip()
    seen = drive_page("ide_page", code_server, project, "recent_projects", removed=str(removed), next=str(following),
                      asks={"recent files": lambda: json.dumps(history_of(server_env)["files"])})
    assert seen["activeActions"] == ["repo", "Reset"]
    assert seen["removeAsks"].startswith(f"Remove {removed} from the recent projects")
    assert seen["removed"] == f"Removed {removed} from the recent projects."
    assert seen["reset"] == "The project's history was reset."
    assert len(json.loads(seen["beforeReset"])) == 1 and json.loads(seen["afterReset"]) == []
    after = history_of(server_env)
    assert after["active"] == str(following)
    assert str(removed) not in after["recent"] and str(project) in after["recent"]
    assert not os.path.exists(sidecar)


def test_the_first_screen_is_drawn_from_the_windows_boot_snapshot(code_server, server_env, project):
    make_active_project(server_env, project)
    script = ("from app.apps.code_zov.open_state_backend import write_sidecar_open_file\nimport sys\n"
              "write_sidecar_open_file(sys.argv[1], sys.argv[1] + '/README.md', reason='test')\n")
    subprocess.run(["/usr/bin/python3", "-c", script, str(project)], check=True, cwd=ROOT,
                   env={**server_env, "PYTHONPATH": str(ROOT)}, capture_output=True, timeout=60)
    start_code_app(Api(code_server))
    seen = drive(code_server, project, "boot_snapshot")
    assert seen["editorHeld"] is True
    assert (seen["header"], seen["projectsHidden"]) == (str(project), True)
    assert seen["text"].startswith("# demo")
    assert seen["snapshotRequests"] == 1


def test_an_active_project_whose_folder_is_gone_is_said_to_be_missing(code_server, server_env, project):
    make_active_project(server_env, project)
    shutil.rmtree(project)
    start_code_app(Api(code_server))
    seen = drive(code_server, project, "project_missing")
    assert seen["message"] == 'Project "repo" not found.'


def test_every_view_the_boot_snapshot_covers_draws_its_first_screen_from_it(code_server, server_env, workdir):
    project = git_project(workdir / "repo", {
        **FILES, "src/greet.js": "function greet(name) {\n  return name;\n}\ngreet('a');\ngreet('b');\n",
        "loop.py": "import time\nprint('tick', flush=True)\ntime.sleep(600)\n",
        ".code_zov/run_profiles.json": json.dumps({"version": 1, "profiles": [
            {"profileId": "loop", "runner": "custom", "include": ["loop.py"], "saveDrafts": "none",
             "exec": "/usr/bin/python3 loop.py"}]})})
    watcher_mode(server_env, project, "poll")
    script = ("from app.apps.code_zov.project_sidecar import ProjectSidecar\nimport sys\n"
              "sidecar = ProjectSidecar.load_or_create(sys.argv[1])\n"
              "with sidecar.locked():\n    sidecar.set_open_directories(['src'])\n    sidecar.save()\n")
    subprocess.run(["/usr/bin/python3", "-c", script, str(project)], check=True, cwd=ROOT,
                   env={**server_env, "PYTHONPATH": str(ROOT)}, capture_output=True, timeout=60)
    make_active_project(server_env, project)
    start_code_app(Api(code_server))
    seen = drive(code_server, project, "boot_snapshot_views")
    assert seen["srcOpen"] == "true"
    assert (seen["inspector"], seen["matches"]) == ("3 references in 1 file.",
                                                    ["1: function greet(name) {", "4: greet('a');", "5: greet('b');"])
    # The run profiles' state and the preferences came with the snapshot: neither was asked for.
    assert seen["asked"] == 0


def test_the_code_inspector_finds_the_references_under_the_cursor_and_publishes_them(code_server, server_env, workdir):
    project = git_project(workdir / "repo", {"src/greet.js": "function greet(name) {\n  return name;\n}\ngreet('a');\ngreet('b');\n"})
    make_active_project(server_env, project)
    start_code_app(Api(code_server))
    ui = UiClient(code_server.url, "client_instance_id=client_inspectorreader01")

    def projection():
        return json.dumps(ui.request("ui.host.codeInspector.command", {"command": "get"})["result"]["projection"])

    try:
        seen = drive(code_server, project, "code_inspector", asks={"projection": projection})
    finally:
        ui.close()
    assert seen["status"] == "3 references in 1 file."
    assert seen["matches"] == ["1: function greet(name) {", "4: greet('a');", "5: greet('b');"]
    published = seen["projection"]
    assert (published["status"], published["mode"], published["summary"]) == ("ready", "references",
                                                                               {"references": 3, "files": 1})
    assert published["target"] == {"path": str(project / "src" / "greet.js"), "line": 1, "column": 11}
    assert [match["line"] for match in published["tree"][0]["matches"]] == [1, 4, 5]


@pytest.mark.parametrize("where, status, matches", [
    ("here", "1 reference in 1 file.", ["4: greet('a');"]),
    # The app keeps the last result across a project switch: another project's is not this one's.
    ("elsewhere", "No query yet.", []),
])
def test_the_code_inspector_opens_on_the_last_result_of_its_project(active, project, workdir, where, status, matches):
    path = str((project if where == "here" else workdir / "other") / "src" / "greet.js")
    editor = EditorClient(active.url, "client_inspectorwriter01")
    try:
        answer = editor.request("editor.codeInspector.publish", {
            "revision": 3, "requestId": "inspect_1", "requestSequence": 3, "status": "ready", "mode": "references",
            "target": {"path": path, "line": 4, "column": 1}, "summary": {"references": 1, "files": 1},
            "tree": [{"path": path, "label": "greet.js", "matches": [{"line": 4, "column": 1, "text": "greet('a');"}]}],
            "error": None})
        assert answer["result"] == {"ok": True}
    finally:
        editor.close()
    seen = drive(active, project, "inspector_first")
    assert (seen["status"], seen["matches"]) == (status, matches)


def test_the_code_inspector_shows_the_symbols_of_the_file_in_front(code_server, server_env, workdir):
    project = git_project(workdir / "repo", {
        "src/shapes.js": "const UNIT = 1;\nfunction area(side) {\n  return side * side * UNIT;\n}\n"
                         "class Square {\n  area() {\n    return area(this.side);\n  }\n}\n",
        "src/main.py": "print('hello')\n"})
    make_active_project(server_env, project)
    start_code_app(Api(code_server))
    ui = UiClient(code_server.url, "client_instance_id=client_inspectorreader02")

    def projection():
        return json.dumps(ui.request("ui.host.codeInspector.command", {"command": "get"})["result"]["projection"])

    try:
        seen = drive(code_server, project, "code_inspector_symbols", asks={"projection": projection})
    finally:
        ui.close()
    assert seen["status"] == "4 symbols in 1 file."
    assert seen["matches"] == ["1: const UNIT", "2: function area", "5: class Square", "6: method area"]
    published = seen["projection"]
    assert (published["status"], published["mode"], published["summary"]) == ("ready", "symbols",
                                                                               {"symbols": 4, "files": 1})
    assert seen["python"] == "The code inspector answers in JavaScript and TypeScript files."


def test_the_code_inspector_finds_the_implementations_and_the_calls_under_the_cursor(code_server, server_env, workdir):
    project = git_project(workdir / "repo", {
        "src/shapes.ts": "interface Shape {\n  area(): number;\n}\n"
                         "class Square implements Shape {\n  area() { return 1; }\n}\n"
                         "class Circle implements Shape {\n  area() { return 3; }\n}\n"
                         "function describe(shape: Shape) {\n  return shape.area();\n}\n"
                         "function first() {\n  return describe(new Square());\n}\n"
                         "function second() {\n  return describe(new Circle());\n}\n"})
    make_active_project(server_env, project)
    start_code_app(Api(code_server))
    ui = UiClient(code_server.url, "client_instance_id=client_inspectorreader03")

    def projection():
        return json.dumps(ui.request("ui.host.codeInspector.command", {"command": "get"})["result"]["projection"])

    try:
        seen = drive(code_server, project, "code_inspector_queries", asks={"projection": projection})
    finally:
        ui.close()
    assert seen["implementations"] == {"status": "2 implementations in 1 file.",
                                       "matches": ["4: class Square implements Shape {",
                                                   "7: class Circle implements Shape {"]}
    assert seen["calls"] == {"status": "2 calls in 1 file.",
                             "matches": ["14: first: return describe(new Square());",
                                         "17: second: return describe(new Circle());"]}
    published = seen["projection"]
    assert (published["status"], published["mode"], published["summary"]) == ("ready", "callHierarchy",
                                                                               {"callHierarchy": 2, "files": 1})
    assert published["target"] == {"path": str(project / "src" / "shapes.ts"), "line": 10, "column": 11}


def test_the_kept_session_follows_the_file_in_front_and_its_unsaved_edits(active, server_env, project):
    def session():
        script = ("from app.apps.code_zov.history_store import HistoryStore\nimport json\n"
                  "print(json.dumps(HistoryStore().get_session_state()))\n")
        return subprocess.run(["/usr/bin/python3", "-c", script], check=True, cwd=ROOT,
                              env={**server_env, "PYTHONPATH": str(ROOT)}, capture_output=True, text=True,
                              timeout=60).stdout.strip()

    seen = drive(active, project, "session_kept", asks={"session": session})
    for kept in (seen["opened"], seen["edited"], seen["saved"]):
        assert kept["activeProject"] == str(project) and kept["updatedAt"].endswith("Z"), kept
    assert (seen["edited"]["unsaved"], seen["saved"]["unsaved"]) == (True, False)


def test_main_road_pick_the_project_open_edit_and_save(code_server, server_env, project):
    recent_project(server_env, project)
    seen = drive(code_server, project, "main_road")
    assert seen["afterEscape"] == 1
    assert seen["unbundled"] == []
    assert seen["dirtyBeforeSave"] == "true"
    assert seen["disk"] == "print('hello')\nprint('road')\n" == (project / "src" / "main.py").read_text()
    assert seen["gitMark"] == "modified"
    assert (seen["branch"], seen["changes"]) == ("⎇ main", "1 change")


def test_a_reload_asks_for_none_of_the_pages_files(active, project):
    seen = drive(active, project, "reload_with_a_file_open")
    assert "hello" in seen["text"]
    static = "/api/app/code_zov/static/"
    fetched = [one for one in seen["fetched"] if one["path"].startswith(static)]
    paths = {one["path"] for one in fetched}
    assert {static + "vendor/monaco/vs/editor/editor.main.js", static + "bundle/main.mjs",
            static + "css/ide.css"} <= {re.sub(r"/version-[0-9a-f]{16}/", "/", path) for path in paths}, paths
    assert all(re.match(static + "version-[0-9a-f]{16}/", one["path"]) and not one["network"] for one in fetched), fetched


def test_a_folder_typed_in_opens_as_the_project(code_server, project):
    start_code_app(Api(code_server))
    assert drive(code_server, project, "open_folder")["projectsHidden"] is True


def test_a_conflict_offers_reload_and_overwrite(active, project):
    seen = drive(active, project, "conflict")
    assert "changed on disk" in seen["bar"]
    assert seen["reloaded"].startswith("theirs") and seen["diskAfterReload"] == "theirs\n"
    assert seen["dirtyAfterReload"] == "false"
    assert seen["diskAfterOverwrite"] == "theirs\nmine again\n" == (project / "src" / "main.py").read_text()


def test_unsaved_edits_survive_a_reload_as_the_draft(active, project):
    seen = drive(active, project, "reload_draft")
    assert "# demo" in seen["text"] and "a draft line" in seen["text"]
    assert seen["dirty"] == "true" and "restored" in seen["notice"]
    assert seen["disk"] == FILES["README.md"] == (project / "README.md").read_text()


def test_the_terminal_runs_commands_and_its_screen_comes_back(active, project):
    seen = drive(active, project, "terminal")
    assert (project / "made.txt").read_text() == "hi\n"
    assert "echo hi > made.txt" in seen["restored"]


def test_a_tab_reads_its_file_again_after_a_reconnect_before_it_saves(active, project):
    seen = drive(active, project, "reconnect")
    assert seen["bar"] is False
    assert seen["disk"] == "X = 2\nY = 3\n" == (project / "src" / "util.py").read_text()


# "poll": the page lists its open folders again; "watchexec": the worker's watcher reports the change.
@pytest.mark.parametrize("mode", ["poll", "watchexec"])
def test_a_file_made_in_the_terminal_appears_in_the_tree(code_server, server_env, project, mode):
    make_active_project(server_env, project)
    watcher_mode(server_env, project, mode)
    start_code_app(Api(code_server))
    seen = drive(code_server, project, "new_file_in_tree")
    assert seen["watcher"] == mode
    watching = subprocess.run(["pgrep", "-f", f"watchexec .*--watch {project}$"], capture_output=True).returncode == 0
    assert watching is (mode == "watchexec")
    assert (seen["made"], seen["inSrc"], seen["removed"]) == ("untracked", True, True)


def test_drafts_are_marked_in_the_tree_and_gutter_and_can_be_discarded(active, project):
    seen = drive(active, project, "drafts")
    assert seen["draftMark"] == "true"
    assert seen["gutter"] == {"added": 1, "modified": 1, "deleted": 1}
    assert seen["discarded"].startswith("one\ntwo\nthree\nfour") and seen["dirtyAfterDiscard"] == "false"
    assert seen["gutterAfterDiscard"] == {"added": 0, "modified": 0, "deleted": 0}
    assert seen["disk"] == FILES["src/notes.txt"] == (project / "src" / "notes.txt").read_text()
    assert seen["afterReload"].startswith("one\ntwo\nthree") and seen["dirtyAfterReload"] == "false"


def test_a_refused_file_shows_why_and_nothing_is_written(active, project):
    before = {name: (project / name).read_bytes() for name in ("logo.png", "big.txt")}
    seen = drive(active, project, "refused")
    assert seen["refusals"]["logo.png"] == ("Not opened: .png files are binary, and the editor shows text only. "
                                            "Open it with a program made for such files.")
    assert seen["refusals"]["big.txt"] == ("Not opened: the file holds 400000 bytes; the editor opens up to 384000 "
                                           "bytes. To read it, run less big.txt in a terminal (Ctrl+`).")
    assert {name: (project / name).read_bytes() for name in before} == before


def test_the_page_is_usable_at_800_by_600(active, project):
    assert drive(active, project, "small")["fits"] is True


FRAME_CHECK = ROOT / "tests" / "e2e" / "browser" / "rpc_frame_check.mjs"


def raw_editor_messages(url, codec, count):
    """The first `count` "rpc" payloads the worker sends an editor connection, as received."""
    received = []
    done = threading.Event()
    sio = OrderedClient(reconnection=False)

    def on_rpc(data):
        received.append(bytes(data))
        if len(received) >= count:
            done.set()
    sio.on("rpc", on_rpc, namespace=EDITOR)
    sio.connect(url + "?client_instance_id=client_framefixture01", namespaces=[EDITOR], socketio_path=SIO_PATH,
                transports=["websocket"], auth={"rpcCodec": codec}, wait_timeout=30)
    try:
        sio.emit("rpc", msgpack.packb({"jsonrpc": "2.0", "id": 7, "method": "editor.preferences.get", "params": {}}),
                 namespace=EDITOR)
        assert done.wait(30), received
    finally:
        sio.disconnect()
    return received


def test_the_page_codec_reads_what_the_worker_and_python_write(code_server, server_env, project):
    make_active_project(server_env, project)
    start_code_app(Api(code_server))
    bare = raw_editor_messages(code_server.url, "msgpack-v1", 2)
    framed = raw_editor_messages(code_server.url, "msgpack-gzip-v1", 2)
    assert all(payload[:4] == b"ZOVC" for payload in framed)
    assert {payload[5] for payload in framed} == {0, 1}, "one plain and one gzip frame"
    python_made = {"ascii": {"jsonrpc": "2.0", "method": "m", "params": {"text": "plain"}},
                   "unicode and numbers": {"jsonrpc": "2.0", "id": 3, "result": {"t": "é✓", "n": -2**40, "f": 1.5,
                                                                                  "l": [None, True, False]}},
                   "binary": {"jsonrpc": "2.0", "method": "b", "params": {"data": b"\x00\xff"}},
                   "long texts": {"jsonrpc": "2.0", "method": "t", "params": {"line": "é✓ " * 40, "ascii": "x" * 33,
                                                                               "a key of more than thirty-two bytes": 1}}}

    def expected(payload):
        return json.loads(json.dumps(unframe(payload), default=lambda value: value.hex()))
    decode = [{"name": f"worker {n}", "hex": p.hex(), "message": expected(p)} for n, p in enumerate(bare + framed)]
    for name, message in python_made.items():
        payload = msgpack.packb(message, use_bin_type=True)
        decode.append({"name": "python " + name, "hex": payload.hex(), "message": expected(payload)})
        decode.append({"name": "python frame " + name, "hex": frame_of(payload).hex(), "message": expected(payload)})
    good = frame_of(msgpack.packb({"a": 1}))
    refuse = [
        {"name": "short frame", "hex": good[:10].hex(), "error": "invalid_rpc_frame"},
        {"name": "version 2", "hex": (good[:4] + b"\x02" + good[5:]).hex(), "error": "invalid_rpc_frame"},
        {"name": "unknown flag", "hex": (good[:5] + b"\x02" + good[6:]).hex(), "error": "invalid_rpc_frame"},
        {"name": "length beyond the body", "hex": (good[:8] + struct.pack(">I", 99) + good[12:]).hex(),
         "error": "invalid_rpc_frame"},
        {"name": "gzip flag on plain bytes", "hex": (good[:5] + b"\x01" + good[6:]).hex(), "error": "invalid_rpc_frame"},
        {"name": "truncated payload", "hex": msgpack.packb({"a": "xyz"})[:-1].hex(), "error": "invalid_msgpack_payload"},
        {"name": "truncated long text", "hex": msgpack.packb({"a": "x" * 40})[:-1].hex(), "error": "invalid_msgpack_payload"},
        {"name": "array claiming 2**32-1 items", "hex": (b"\xdd\xff\xff\xff\xff" + b"\xc0").hex(),
         "error": "invalid_msgpack_payload"},
        {"name": "over the payload limit", "hex": "c6" + "00800001" + "00" * 8_388_609, "error": "rpc_payload_limit"},
    ]
    # What the page sends is JSON: the binary message stays on the decoding side.
    encode = [python_made["ascii"], python_made["unicode and numbers"]]
    fixture = project.parent / "frames.json"
    fixture.write_text(json.dumps({"decode": decode, "refuse": refuse, "encode": encode},
                                  default=lambda value: value.hex()))
    out = subprocess.run([shutil.which("node") or "node", str(FRAME_CHECK), str(fixture)], cwd=ROOT,
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    seen = json.loads(out.stdout.strip().splitlines()[-1])
    assert seen["failures"] == []
    assert [msgpack.unpackb(bytes.fromhex(hex_text), raw=False) for hex_text in seen["encoded"]] == encode


def test_the_app_shell_shows_starting_the_failure_and_the_ready_page(server_env, workdir):
    apps = workdir / "apps"
    write_app(apps, "slow", {"id": "slow", "name": "Slow", "readiness_support": True,
                             "entrypoints": {"backend_blueprint": "python"}}, worker=worker_entry("pipe"))
    server = start_apps_server(server_env, ROOT, [apps])
    try:
        seen = drive(server, workdir / "project", "shell_states", appId="slow", appName="Slow")
    finally:
        server.stop()
    assert seen["starting"] == "starting…"
    assert seen["failed"] == "failed: the model did not load" and seen["startOffered"] is True
    assert seen["ready"] == "ready" and seen["frame"] == "/api/app/slow/static/index.html"


def test_the_app_shell_says_why_the_worker_did_not_start(server_env, workdir):
    env = dict(server_env, PATH=f"{WORKER_DIR}:{os.environ['PATH']}", CODE_ZOV_PYTHON_ISOLATED="1")
    server = start_apps_server(env, ROOT, [ROOT / "app" / "apps"])
    try:
        seen = drive(server, workdir / "project", "start_failure", appName="Code")
    finally:
        server.stop()
    assert seen["failed"] == "failed: private Python requires its packaged source root: environment variable not found"


def test_the_index_page_says_why_an_app_did_not_open(server_env, workdir):
    apps = workdir / "apps"
    write_app(apps, "lost", {"id": "lost", "name": "Lost", "readiness_support": "pipe",
                             "entrypoints": {"backend_blueprint": "main.py"},
                             "shellspec": {"app_worker": "shellspec/gone.yaml#app-worker"}})
    server = start_apps_server(server_env, ROOT, [apps])
    try:
        seen = drive(server, workdir / "project", "index_open_fails", appName="Lost",
                     expectedFailures=["/api/apps/lost/open"])
    finally:
        server.stop()
    assert seen["url"] == "/"
    assert seen["note"].strip().startswith("failed to read shellspec ")
    assert seen["note"].strip().endswith("/shellspec/gone.yaml")
