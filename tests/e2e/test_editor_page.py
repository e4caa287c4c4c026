"""The code app's editor in Chromium (tests/e2e/browser/editor_page.mjs) against the real server and worker
on a temporary git repository: diff tabs close cleanly, a search result is shown below the editor's pinned
scope lines, and the editor reports its state and answers its host as the worker's channels expect.
Every scenario also fails on any console error, page error or failed request, and on a blank screenshot."""

import json
import os

import pytest

from apps_support import Api, start_apps_server, worker_log_text
# The fixtures are used by name.
from code_app_support import active, code_server  # noqa: F401
from code_app_support import WORKER_DIR, requires_worker, start_code_app
from conftest import ROOT
from editor_channel_support import EditorClient, make_active_project
from ide_page_support import drive, git_project
from ui_ipc_support import UiClient

pytestmark = requires_worker

# The page's window, whose host the test also is.
CLIENT = "client_editorpage00000000000001"

# A match on line 124, three scopes deep.
SESSIONS = ("class SessionInterface:\n" + "    x = 1\n" * 98 + "    def open_session(self, app):\n"
            + "        if app:\n" + "            y = 2\n" * 22 + "            app = Flask(__name__)\n"
            + "            z = 3\n" * 80)
FILES = {"README.md": "# demo\n", "src/notes.txt": "one\ntwo\nthree\n", "src/sessions.py": SESSIONS,
         "src/bad.json": '{"a": }\n'}


@pytest.fixture
def project(workdir):
    return git_project(workdir / "repo", FILES)


def test_diff_tabs_close_and_are_replaced_without_an_error(active, project):
    assert drive("editor_page", active, project, "diff_tabs")["tabs"] == 1


def test_a_search_result_shows_below_the_pinned_scope_lines_selected_and_marked(active, project):
    assert (project / "src" / "sessions.py").read_text().splitlines()[123] == "            app = Flask(__name__)"
    shown = drive("editor_page", active, project, "search_result_below_pinned_lines")["shown"]
    assert shown["selection"] == [124, 19, 124, 25]
    assert shown["pinned"] > 0 and shown["top"] >= shown["pinned"], shown
    assert shown["marked"] == 1


def test_the_editor_reports_ready_open_complete_cache_draft_notices_and_scroll_to_its_host(active, project):
    path = str(project / "src" / "sessions.py")
    host = UiClient(active.url, "client_instance_id=" + CLIENT)
    try:
        def scrolled(name):
            line = int(name.split()[1])
            return host.wait("ui.editor.scroll.state", where=lambda params: params["line"] == line)[0]["line"]
        seen = drive("editor_page", active, project, "reports", clientInstanceId=CLIENT,
                     asks={f"scrolled {n}": lambda n=n: scrolled(f"scrolled {n}") for n in range(2, 200)})
        ready = host.wait("ui.editor.ready", count=2)
        assert all(params["source_client"] == CLIENT and params["window_id"].startswith("window_") for params in ready)
        # Every open the editor made is closed: it says so with the open's own request id.
        completes = [params for params in host.of("ui.editor.open.complete") if params["path"] == path]
        assert completes and all(params["request_id"].startswith("rpc_open_") for params in completes)
        caches = [(params["state"], params["unsaved"]) for params in host.of("ui.editor.cache.state")
                  if params["path"] == path and params.get("reason") == "edit"]
        assert caches[:2] == [("mid_session", True), ("clean", False)]
        drafts = [params["kept"] for params in host.of("ui.editor.draft.state") if params["path"] == path]
        assert drafts[:2] == [True, False]
        assert {"path": path, "level": "info", "message": "Saved.", "source_client": CLIENT} in host.of("ui.editor.notify")
        assert seen["afterReload"] == seen["scrolled"]
    finally:
        host.close()


def test_the_host_drives_the_editor_and_hears_its_focus_blur_and_save(active, project):
    notes, bad = str(project / "src" / "notes.txt"), str(project / "src" / "bad.json")
    host = UiClient(active.url, "client_instance_id=" + CLIENT)
    replies = {}

    def ask(name, method, params):
        def move():
            replies[name] = host.request(method, params)
            assert "error" not in replies[name], replies[name]
            return json.dumps(replies[name]["result"])
        return move
    try:
        asks = {"jump": ask("jump", "ui.host.editor.jumpToLine", {"path": "src/notes.txt", "line": 3}),
                "replace": ask("replace", "ui.host.editor.find", {"action": "replace"}),
                "selectAll": ask("selectAll", "ui.host.editor.command", {"command": "selectAll"}),
                "dump": ask("dump", "ui.host.editor.issues.dump", {"timeout_s": 20}),
                "nextProblem": ask("nextProblem", "ui.host.editor.issues.command", {"action": "next"})}
        seen = drive("editor_page", active, project, "host_actions", clientInstanceId=CLIENT, asks=asks)
        assert seen["jumped"][0] == 3 and replies["jump"]["result"]["line"] == 3
        assert seen["selectedAll"] == [1, 1, 4, 1]
        issues = seen["dump"]["dump"]["issues"]
        assert issues and {issue["path"] for issue in issues} == {bad}
        assert all(issue["severity"] in ("error", "warning") and issue["line"] == 1 for issue in issues)
        assert {"path": notes} in host.of("ui.editor.focus") and {"path": notes} in host.of("ui.editor.blur")
        assert host.wait("ui.editor.save")[0] == {"path": notes}
        assert (project / "src" / "notes.txt").read_text() == "one\ntwo\nthree\nfive"
        assert seen["paletteSelectedAll"] == [1, 1, 4, 5] and seen["paletteJumped"][0] == 2
    finally:
        host.close()


def test_go_to_line_and_a_file_at_a_line_jump_through_the_worker_to_every_connection_of_the_window(active, project):
    notes, sessions = str(project / "src" / "notes.txt"), str(project / "src" / "sessions.py")
    connection = EditorClient(active.url, CLIENT)
    try:
        def heard(path):
            return json.dumps(connection.wait(lambda m: m.get("method") == "editor.file.jumpToLine"
                                              and m["params"].get("path") == path)["params"])

        def jump_elsewhere():
            assert connection.request("editor.jumpToLine", {"path": notes, "line": 2})["result"]["path"] == notes
        seen = drive("editor_page", active, project, "line_jumps", clientInstanceId=CLIENT,
                     asks={"heard notes": lambda: heard(notes), "heard sessions": lambda: heard(sessions),
                           "jump elsewhere": jump_elsewhere})
    finally:
        connection.close()
    assert seen["goToLineHint"].split("\n") == ["Type a line number from 1 to 4", "the cursor is on line 1, column 1"]
    assert seen["jumped"][:2] == [3, 2] and seen["fileJumped"][0] == 124 and seen["followed"][0] == 2
    assert (seen["heard"]["line"], seen["heard"]["column"], seen["heard"]["source_client"]) == (3, 2, CLIENT)
    assert (seen["heardFile"]["line"], seen["heardFile"]["column"]) == (124, 1)
    assert (seen["askedEditor"], seen["askedHost"]) == (2, 0)


def test_compare_with_saved_follows_the_draft_and_the_disk_through_the_worker(active, project):
    def disk():
        (project / "src" / "notes.txt").write_text("one\nTWO\nthree\n")
    seen = drive("editor_page", active, project, "compare_with_saved", asks={"disk": disk})
    assert seen["note"] == "Left: the file on disk. Right: your edits (1 line added, 0 removed), which a save would write."
    assert seen["noteAfter"] == "Left: the file on disk. Right: your edits (2 lines added, 0 removed), which a save would write."
    assert seen["left"] == "one\nTWO\nthree\n"
    assert seen["askedDiff"] >= 2


def test_the_breadcrumb_bar_names_folders_and_scopes_and_shows_the_file_in_the_explorer(active, project):
    seen = drive("editor_page", active, project, "breadcrumbs")
    assert seen["crumbs"] == ["src", "sessions.py", "class SessionInterface", "def open_session(self, app)"]
    # The row's folder, closed in the tree, was opened by the worker's "explorer.navigate".
    assert seen["scopeLine"] == 100 and seen["rowSelected"] is True


def test_the_status_bar_shows_the_language_back_ends_state(active, project):
    # No language back end runs for this project: its adapter stays idle.
    assert drive("editor_page", active, project, "adapter_state")["adapter"] == {
        "text": "Language back end not running", "status": "idle"}


def test_every_open_of_the_page_ends_its_latency_trace(server_env, project, workdir):
    env = dict(server_env, PATH=f"{WORKER_DIR}:{os.environ['PATH']}", CODE_ZOV_DIAGNOSTICS_LATENCY_METRICS="1")
    make_active_project(env, project)
    server = start_apps_server(env, ROOT, [ROOT / "app" / "apps"])
    try:
        start_code_app(Api(server))
        drive("editor_page", server, project, "reports", clientInstanceId=CLIENT,
              asks={f"scrolled {n}": lambda: "done" for n in range(2, 200)})
        log = worker_log_text(workdir / "home")
    finally:
        server.stop()
    stages = [json.loads(line[line.index("{"):]) for line in log.splitlines()
              if '"system":"code_zov.diagnostics_latency"' in line and '"open_stage"' in line]
    begun = {stage["request_id"] for stage in stages if stage["stage"] == "backend_received"}
    ended = {stage["request_id"] for stage in stages if stage["stage"] == "backend_open_complete_published"}
    assert begun and begun == ended
