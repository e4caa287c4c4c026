"""The open state fanned out by the real worker under zov-server: editor windows on "/rpc/editor" and UI
clients on "/ui_ipc" (python3-socketio, through the server's proxy) see each open once, the host's
active-file notice reaches only its window, stale facts send nothing, a killed client stops nobody, and
the file-tab decorations follow the repository's git status."""

import os
import signal
import subprocess
import sys
import time

import pytest

from apps_support import Api, wait_for
# The fixture is used by name.
from code_app_support import debug_code_server  # noqa: F401
from code_app_support import RuntimeDebug, requires_worker, start_code_app
from conftest import ROOT
from editor_channel_support import EditorClient, UiClient, make_active_project
from test_ui_ipc import worker_log_text

pytestmark = requires_worker

A = "client_aaaaaaaaaaaa"
B = "client_bbbbbbbbbbbb"
FILES = [f"f{n}.py" for n in range(10)]
SETTLE = 1.0  # seconds without a new message, after which a client is taken to have received all

EVENTS = "from app.apps.code_zov import open_state_events as events\n"


@pytest.fixture
def app(debug_code_server, server_env, workdir):
    project = workdir / "proj"
    project.mkdir()
    for name in FILES:
        (project / name).write_text(f"# {name}\n")
    make_active_project(server_env, project)
    start_code_app(Api(debug_code_server))
    app = type("App", (), {})()
    app.url, app.project, app.home = debug_code_server.url, project, server_env["HOME"]
    app.debug = RuntimeDebug(debug_code_server, debug_code_server.runtime_dir)
    clients = []

    def editor(client_id):
        made = EditorClient(app.url, client_id)
        made.wait(lambda m: m.get("method") == "editor.state.ssot")
        clients.append(made)
        return made

    def ui(client_id):
        made = UiClient(app.url, client_id)
        clients.append(made)
        return made
    app.editor, app.ui = editor, ui
    yield app
    for made in clients:
        try:
            made.close()
        except Exception:
            pass


def quiet(*clients):
    """Waits until no client received anything for a while (every send of a fact has arrived)."""
    def total():
        return sum(len(client.messages) for client in clients)
    last, since = total(), time.monotonic()
    while time.monotonic() - since < SETTLE:
        time.sleep(0.05)
        if total() != last:
            last, since = total(), time.monotonic()


def editor_notices(client, method, request_id):
    return [m["params"] for m in client.messages if m.get("method") == method
            and m["params"].get("request_id") == request_id]


def ui_notices(client, method, request_id):
    return [p for p in client.of(method) if p.get("request_id") == request_id]


def open_file(editor, path):
    answer = editor.request("editor.open", {"path": str(path)})
    assert "result" in answer, answer
    return answer["result"]["request_id"]


def test_every_window_sees_an_open_once_and_only_the_opener_its_active_file(app):
    editors = [app.editor(A), app.editor(B)]
    uis = [app.ui(A), app.ui(B)]
    quiet(*editors, *uis)
    request_id = open_file(editors[0], app.project / "f3.py")
    quiet(*editors, *uis)
    params = [editor_notices(e, "editor.openState.changed", request_id) for e in editors] + \
        [ui_notices(u, "ui.openState.changed", request_id) for u in uis]
    assert [len(each) for each in params] == [1, 1, 1, 1]
    assert all(each == params[0] for each in params)
    assert params[0][0]["recents"][0]["path"] == str(app.project / "f3.py")
    active, = ui_notices(uis[0], "ui.host.activeFile.changed", request_id)
    assert (active["path"], active["rel"], active["secondaryContent"]) == (str(app.project / "f3.py"), "f3.py", None)
    assert active["clientForeground"]["clientInstanceId"] == A and "request_id" not in active["openState"]
    assert uis[1].of("ui.host.activeFile.changed") == []


@pytest.mark.parametrize("where, rel", [("root", "."), ("outside", None)])
def test_the_active_file_relative_path(app, where, rel):
    ui = app.ui(A)
    path = str(app.project) if where == "root" else "/etc/hostname"
    app.debug.eval_bound(EVENTS, """
foreground = {"projectPath": project, "clientInstanceId": client, "path": path, "revision": 1,
              "clientRole": "primary", "reason": "test"}
await events.publish_client_foreground_changed({"projectPath": project, "revision": 1}, foreground,
                                               source="test", request_id="rel-check")
result = True
""", project=str(app.project), client=A, path=path)
    notice = ui.wait("ui.host.activeFile.changed")
    assert (notice["path"], notice["rel"], notice["request_id"]) == (path, rel, "rel-check")


def test_a_stale_fact_sends_nothing(app):
    editor, ui = app.editor(A), app.ui(A)
    quiet(editor, ui)
    app.debug.eval_bound(EVENTS + "from app.apps.code_zov.worker_services import event_bus\n", """
# no project switch has issued a generation in this worker yet: issue one as a switch does
current = event_bus.current_project_generation(project) or event_bus.next_project_generation(project)
state = {"projectPath": project, "revision": 99}
foreground = {"projectPath": project, "clientInstanceId": client, "path": None, "revision": 1,
              "clientRole": "primary", "reason": "test"}
await events.publish_open_state_changed(state, client_foreground=foreground, request_id="stale",
                                        project_generation=current + 1)
await events.publish_open_state_changed(state, client_foreground=foreground, request_id="fresh",
                                        project_generation=current)
result = True
""", project=str(app.project), client=A)
    ui.wait("ui.host.activeFile.changed")
    quiet(editor, ui)
    for notices in ([m["params"] for m in editor.messages if m.get("method") == "editor.openState.changed"],
                    ui.of("ui.openState.changed"), ui.of("ui.host.activeFile.changed")):
        assert [p.get("request_id") for p in notices if p.get("request_id") in ("stale", "fresh")] == ["fresh"]


KILLED_CLIENT = """
import sys, time
sys.path.insert(0, sys.argv[2])
from editor_channel_support import UiClient
client = UiClient(sys.argv[1], "client_kkkkkkkkkkkk")
print("ready", flush=True)
time.sleep(600)
"""


def test_a_ui_client_killed_during_a_burst_stops_nobody(app):
    editor = app.editor(A)
    uis = [app.ui(A), app.ui(B)]
    doomed = subprocess.Popen([sys.executable, "-c", KILLED_CLIENT, app.url, str(ROOT / "tests" / "e2e")],
                              stdout=subprocess.PIPE, text=True)
    try:
        assert doomed.stdout.readline().strip() == "ready"
        request_ids = []
        for number, name in enumerate(FILES * 2):
            if number == 5:
                os.kill(doomed.pid, signal.SIGKILL)
            request_ids.append(open_file(editor, app.project / name))
    finally:
        doomed.kill()
        doomed.wait()
    for ui in uis:
        wait_for(lambda: all(ui_notices(ui, "ui.openState.changed", r) for r in request_ids) or None)
    quiet(editor, *uis)
    for ui in uis:
        assert [len(ui_notices(ui, "ui.openState.changed", r)) for r in request_ids] == [1] * len(request_ids)
    assert [len(ui_notices(uis[0], "ui.host.activeFile.changed", r)) for r in request_ids] == [1] * len(request_ids)


def test_a_failing_projector_logs_its_line_and_the_next_fact_is_handled(app):
    ui = app.ui(A)
    app.debug.eval_bound(EVENTS, """
async def failing(client_id, reason):
    raise RuntimeError("projector broke")
kept = events._client_editor_ssot_projector
events.configure_client_editor_ssot_projector(failing)
try:
    foreground = {"projectPath": project, "clientInstanceId": client, "path": None, "revision": 1,
                  "clientRole": "primary", "reason": "test"}
    state = {"projectPath": project, "revision": 1}
    await events.publish_client_foreground_changed(state, foreground, request_id="first",
                                                   project_editor_snapshot=True)
    await events.publish_client_foreground_changed(state, foreground, request_id="second")
    await events.event_bus._queue.join()
finally:
    events.configure_client_editor_ssot_projector(kept)
result = True
""", project=str(app.project), client=A)
    assert wait_for(lambda: len(ui.of("ui.host.activeFile.changed")) >= 2 or None)
    assert [p["request_id"] for p in ui.of("ui.host.activeFile.changed")] == ["first", "second"]
    log = wait_for(lambda: (text := worker_log_text(app.home)) and
                   f"[open_state_events] exact editor snapshot failed client={A}" in text and text or None)
    assert "RuntimeError: projector broke" in log


def git(project, *args):
    subprocess.run(["git", *args], cwd=project, check=True, capture_output=True,
                   env={**os.environ, "GIT_AUTHOR_NAME": "t", "GIT_AUTHOR_EMAIL": "t@t", "GIT_COMMITTER_NAME": "t",
                        "GIT_COMMITTER_EMAIL": "t@t"})


def test_file_tab_decorations_follow_git_status(app, workdir):
    project = app.project
    git(project, "init", "-q")
    git(project, "add", "f0.py", "f1.py", "f2.py")
    git(project, "commit", "-qm", "base")
    (project / "f1.py").write_text("unstaged change\n")
    (project / "f2.py").write_text("staged change\n")
    git(project, "add", "f2.py")
    (project / "f2.py").write_text("staged, then changed again\n")
    outside = workdir / "outside.py"
    outside.write_text("not in the project\n")
    editor, ui = app.editor(A), app.ui(A)
    # f3 is untracked
    for name in ("f0.py", "f1.py", "f2.py", "f3.py"):
        open_file(editor, project / name)
    ui.wait("ui.fileTabs.decorations.changed")  # the start-up subscribed the handlers; the UI module the emitter
    record = app.debug.eval_bound("""
import asyncio
from app.apps.code_zov import file_tabs_projection as tabs
from app.apps.code_zov.project_sidecar import ProjectSidecar
from app.apps.code_zov.worker_services.git_service import get_snapshot
""", """
def record_outside():  # the store refuses it; an older sidecar may still list one
    sidecar = ProjectSidecar.load_or_create(project)
    sidecar.record_document_activity(outside)
    sidecar.save()
await asyncio.to_thread(record_outside)
await asyncio.to_thread(get_snapshot, project)
result = await tabs.build_file_tabs_projection(project)
""", project=str(project), outside=str(outside))
    porcelain = subprocess.run(["git", "status", "--porcelain=v1"], cwd=project, check=True, capture_output=True,
                               text=True).stdout.splitlines()
    codes = {line[3:]: line[:2] for line in porcelain}
    expected_flags = {}
    for rel, code in codes.items():
        flags = (["staged"] if code[0] not in " ?" else []) + (["modified"] if code[1] != " " else [])
        if rel in ("f0.py", "f1.py", "f2.py", "f3.py"):
            expected_flags[rel] = flags
    assert record["projectPath"] == str(project)
    assert record["gitActual"] == {rel: flags for rel, flags in expected_flags.items() if flags}
    by_path = {item["path"]: item for item in record["items"]}
    assert by_path[str(outside)]["gitStatus"] == "" and "../outside.py" not in record["gitActual"]
    assert {rel: by_path[str(project / rel)]["gitStatus"] for rel in ("f0.py", "f1.py", "f2.py", "f3.py")} == \
        {"f0.py": "", "f1.py": "modified", "f2.py": "staged_modified", "f3.py": "untracked"}
    assert {rel: codes.get(rel) for rel in ("f0.py", "f1.py", "f2.py", "f3.py")} == \
        {"f0.py": None, "f1.py": " M", "f2.py": "MM", "f3.py": "??"}
