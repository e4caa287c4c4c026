"""The code app's page as the UI host of its own editor, in Chromium (tests/e2e/browser/host_page.mjs)
against the real server and worker: the gutter drawn from the comparison text that the host's method
sends, "Copy All Problems" through the host's issues dump, a scroll line told through the host's
method, and the view state asked of it by a window whose boot snapshot holds none. Every scenario
also fails on a console error, a page error or a failed request, and on a blank screenshot."""

from apps_support import Api, wait_for
# The fixtures are used by name.
from code_app_support import code_server, debug_code_server  # noqa: F401
from code_app_support import RuntimeDebug, requires_worker, start_code_app
from editor_channel_support import EditorClient, make_active_project
from ide_page_support import drive, git, git_project
from test_follow_page import started

pytestmark = requires_worker

LONG = "".join(f"line {n}\n" for n in range(1, 301))
FILES = {"README.md": "# demo\n", "src/bad.json": '{"a": 1, "a": 2, "b": }\n', "src/long.txt": LONG}


def test_the_gutter_is_drawn_from_the_hosts_baselines_and_follows_a_commit(code_server, server_env, workdir):
    project = git_project(workdir / "repo", FILES)
    (project / "README.md").write_text("# demo\nchanged\n")
    seen = drive("host_page", started(code_server, server_env, project), project, "gutter_from_host",
                 asks={"commit": lambda: git(project, "commit", "-q", "-am", "readme")})
    assert seen["before"] == {"added": 1, "modified": 0, "deleted": 0}
    assert seen["askedHost"] >= 1 and seen["askedEditor"] == 0
    assert seen["after"] == {"added": 0, "modified": 0, "deleted": 0}


def test_copy_all_problems_puts_the_hosts_issues_dump_on_the_clipboard(code_server, server_env, workdir):
    project = git_project(workdir / "repo", FILES)
    seen = drive("host_page", started(code_server, server_env, project), project, "copy_all_problems")
    assert seen["askedDump"] == 1
    lines = seen["clipboard"].splitlines()
    assert lines and all(line.startswith("src/bad.json:1:") for line in lines), seen["clipboard"]
    # What was copied, by kind, as the Problems view counts it.
    errors = sum(": error: " in line for line in lines)
    warnings = sum(": warning: " in line for line in lines)
    assert errors and warnings and errors + warnings == len(lines), seen["clipboard"]
    said = f"{errors} error{'s' if errors > 1 else ''}, {warnings} warning{'s' if warnings > 1 else ''}"
    assert seen["status"] == f"Copied {len(lines)} problems: {said}.", seen
    assert seen["summary"].startswith(said + ","), seen


SCROLL_LINE = """
from app.apps.code_zov.stores import get_history_store
result = get_history_store().get_file_scroll_line(project, path)
"""


def test_a_scroll_is_told_through_the_hosts_method_too(debug_code_server, server_env, workdir):
    project = git_project(workdir / "repo", FILES)
    make_active_project(server_env, project)
    start_code_app(Api(debug_code_server))
    debug = RuntimeDebug(debug_code_server, debug_code_server.runtime_dir)

    def scrolled(name):
        line = int(name.split()[1])
        wait_for(lambda: debug.eval_bound("", SCROLL_LINE, project=str(project),
                                          path=str(project / "src" / "long.txt")) == line)
    seen = drive("host_page", debug_code_server, project, "scroll_told_to_host",
                 asks={f"scrolled {n}": lambda n=n: scrolled(f"scrolled {n}") for n in range(2, 300)})
    assert seen["first"] > 10 and seen["toldHost"] >= 1 and seen["toldEditor"] >= 1


# A worker whose boot snapshot is of an older form: its host state carries no preferences.
OLDER_SNAPSHOT = """
from app.apps.code_zov import boot_snapshot_backend as boot
build = boot._build_host_state_payload
def older():
    state = build()
    state.pop("preferences")
    return state
boot._build_host_state_payload = older
result = True
"""


def test_a_window_without_view_state_in_its_snapshot_asks_the_host_for_it(debug_code_server, server_env, workdir):
    project = git_project(workdir / "repo", FILES)
    make_active_project(server_env, project)
    start_code_app(Api(debug_code_server))
    RuntimeDebug(debug_code_server, debug_code_server.runtime_dir).eval(OLDER_SNAPSHOT)
    editor = EditorClient(debug_code_server.url, "client_viewstate00000000001")
    try:
        assert editor.request("editor.preference.update", {"key": "wordWrap", "value": True})["result"]
    finally:
        editor.close()
    seen = drive("host_page", debug_code_server, project, "view_state_from_host")
    assert seen["boot"] == "snapshot" and seen["askedHost"] == 1 and seen["view"]["wordWrap"] == "on"
