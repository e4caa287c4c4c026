"""Windows of the code app's page on one project: a project switch made in one is followed by the
others, whole; tabs opened and closed in one open and close in the others, with the worker's marks;
a window shows the file the worker moves its foreground to. Chromium scenarios of tests/e2e/browser/windows_page.mjs against the real server and
worker; every scenario also fails on a console error, a page error or a failed request, and on a
blank screenshot."""

from apps_support import Api
# The fixtures are used by name.
from code_app_support import code_server, debug_code_server  # noqa: F401
from code_app_support import RuntimeDebug, requires_worker, start_code_app
from editor_channel_support import make_active_project
from ide_page_support import drive, git_project
from test_follow_page import started

pytestmark = requires_worker


def test_a_project_switch_in_one_window_is_followed_by_the_other(code_server, server_env, workdir):
    first = git_project(workdir / "first", {"README.md": "# first\n", "first.txt": "1\n"})
    other = git_project(workdir / "other", {"other.txt": "2\n", "src/b.py": "b = 2\n"})
    seen = drive("windows_page", started(code_server, server_env, first), first, "project_switch_follows",
                 other=str(other))
    for window in (seen["first"], seen["second"]):
        assert window["header"] == str(other)
        assert not [path for path in window["tabs"] if not path.startswith(str(other) + "/")]
        assert "other.txt" in window["rows"] and "first.txt" not in window["rows"]


def test_tabs_opened_and_closed_in_one_window_follow_in_the_other_with_their_marks(code_server, server_env, workdir):
    project = git_project(workdir / "repo", {"README.md": "# demo\n", "a.txt": "a\n", "b.txt": "b\n"})
    (project / "README.md").write_text("# demo\nchanged\n")
    seen = drive("windows_page", started(code_server, server_env, project), project, "tabs_follow_other_window")
    assert str(project / "a.txt") in seen["openedIn2"] and str(project / "a.txt") not in seen["closedIn2"]
    assert seen["readme"]["git"] == "modified" and "modified" in seen["readme"]["title"]
    assert seen["readmeText"].startswith("# demo\nchanged")
    assert seen["draft"]["draft"] == "true" and seen["draftMark"] == "✎" and "unsaved draft" in seen["draft"]["title"]
    assert seen["connection"] == "online"



def test_more_tabs_than_the_worker_keeps_in_its_open_state_all_stay_open(code_server, server_env, workdir):
    names = [f"f{n:02}.txt" for n in range(14)]
    project = git_project(workdir / "repo", {name: name + "\n" for name in names})
    (project / names[-1]).write_text("changed\n")
    seen = drive("windows_page", started(code_server, server_env, project), project, "many_tabs_stay", files=names)
    assert seen["tabs"] == [str(project / name) for name in names]


# The worker opens `path` as the one window's foreground document, as its host actions do, without
# the editor's own open notice.
MOVE_FOREGROUND = """
from app.apps.code_zov.monaco_editor.editor_client_registry import connected_editor_client_instance_ids
from app.apps.code_zov.open_state_backend import write_client_document_open
from app.apps.code_zov.open_state_events import publish_open_state_changed
(client,) = connected_editor_client_instance_ids()
open_state, foreground = write_client_document_open(project, path, client, reason="host_action")
await publish_open_state_changed(open_state, client_foreground=foreground, source="host_action")
result = client
"""


def test_a_window_shows_the_file_the_worker_moves_its_foreground_to(debug_code_server, server_env, workdir):
    project = git_project(workdir / "repo", {"a.txt": "a\n", "b.txt": "bee\n"})
    make_active_project(server_env, project)
    start_code_app(Api(debug_code_server))
    debug = RuntimeDebug(debug_code_server, debug_code_server.runtime_dir)
    move = lambda: debug.eval_bound("", MOVE_FOREGROUND, project=str(project), path=str(project / "b.txt"))  # noqa: E731
    seen = drive("windows_page", debug_code_server, project, "foreground_follows", asks={"move": move})
    assert seen["tabs"] == [str(project / "a.txt"), str(project / "b.txt")]
    assert seen["text"].startswith("bee")
