"""The code app's tree marks what the worker tells it: the project's open files and the one in front,
the problems the language services report, and a file watcher that failed; a long tree by the keyboard;
a row pressed while the tree renders. Chromium scenarios of
tests/e2e/browser/tree_page.mjs against the real server and worker (the scripted adapter in the
workbench adapter's place reports the problems); every scenario also fails on a console error, a
page error or a failed request, and on a blank screenshot."""

import os

import pytest

from adapter.adapter_support import Adapter
from apps_support import Api, start_apps_server
# The fixtures are used by name.
from code_app_support import code_server, debug_code_server  # noqa: F401
from code_app_support import WORKER_DIR, RuntimeDebug, requires_worker, start_code_app
from conftest import ROOT
from editor_channel_support import make_active_project
from ide_page_support import drive, git_project
from test_settings_page import report

pytestmark = requires_worker

FILES = {"README.md": "# demo\n", "a.txt": "a\n", "src/b.txt": "b\n"}


def test_the_tree_marks_open_files_the_one_in_front_and_reported_problems(debug_code_server, server_env, workdir):
    project = git_project(workdir / "repo", FILES)
    make_active_project(server_env, project)
    start_code_app(Api(debug_code_server))
    adapter = Adapter(RuntimeDebug(debug_code_server, debug_code_server.runtime_dir), workdir)
    adapter.use_scripted()
    assert adapter.ensure(str(project))["state"]["status"] == "ready"
    marker = {"startLineNumber": 1, "startColumn": 1, "endLineNumber": 1, "endColumn": 2}
    problems = {str(project / "a.txt"): [{**marker, "severity": 8, "message": "bad"},
                                         {**marker, "severity": 4, "message": "odd"},
                                         {**marker, "severity": 2, "message": "note"}]}
    try:
        seen = drive("tree_page", debug_code_server, project, "marks", asks={"report": lambda: report(adapter, "t", problems)})
    finally:
        adapter.kill_all()
    assert sorted(seen["open"]) == ["README.md", "a.txt"]
    assert seen["active"] == ["README.md"] and seen["switched"] == ["a.txt"]
    assert seen["marked"] == {"kind": "error", "count": "2", "title": "1 error, 1 warning", "readme": None}
    # The tooltip's first line is the file's, the second says how to close the tab.
    assert seen["tab"]["count"] == "2" and seen["tab"]["title"].splitlines()[0].endswith("1 error, 1 warning")


@pytest.mark.parametrize("file", [False, True])
def test_a_folder_open_again_in_a_new_tab_follows_the_disk(code_server, server_env, workdir, file):
    project = git_project(workdir / "repo", FILES)
    make_active_project(server_env, project)
    start_code_app(Api(code_server))
    made = lambda name: lambda: (project / "src" / name).write_text(name)  # noqa: E731
    seen = drive("tree_page", code_server, project, "reopened_in_a_new_tab", file=file,
                 asks={"meanwhile": made("meanwhile.txt"), "after": made("after.txt")})
    assert seen["expanded"] == "true"
    assert sorted(seen["rows"]) == ["README.md", "a.txt", "src", "src/after.txt", "src/b.txt", "src/meanwhile.txt"]
    assert seen["marked"] == "untracked"


@pytest.fixture
def unstartable_watcher(server_env, workdir):
    """The server with a watchexec on PATH that cannot run (its interpreter does not exist)."""
    bin_dir = workdir / "bin"
    bin_dir.mkdir()
    (bin_dir / "watchexec").write_text("#!/nonexistent/interpreter\n")
    (bin_dir / "watchexec").chmod(0o755)
    env = dict(server_env, PATH=f"{bin_dir}:{WORKER_DIR}:{os.environ['PATH']}")
    server = start_apps_server(env, ROOT, [ROOT / "app" / "apps"])
    yield server
    if server.proc.poll() is None:
        server.stop()


def test_a_watcher_that_cannot_start_is_told_in_the_explorer(unstartable_watcher, server_env, workdir):
    project = git_project(workdir / "repo", FILES)
    make_active_project(server_env, project)
    start_code_app(Api(unstartable_watcher))
    seen = drive("tree_page", unstartable_watcher, project, "watcher_failed")
    assert seen["alert"].startswith("The file watcher failed: watchexec did not start")
    assert seen["role"] == "alert"


LONG = {**{f"f{index:03}.txt": "f\n" for index in range(200)}, "alpha/a.txt": "a\n", "beta/b.txt": "b\n",
        "rakefile": "r\n", "readme.md": "# r\n", "zeta.txt": "z\n"}


def test_a_long_tree_goes_home_end_a_page_at_a_time_and_to_a_name_typed(code_server, server_env, workdir):
    project = git_project(workdir / "repo", LONG)
    make_active_project(server_env, project)
    start_code_app(Api(code_server))
    seen = drive("tree_page", code_server, project, "keys", first="alpha")
    rows = seen["rows"]
    assert rows[:2] == ["alpha", "beta"] and rows[-3:] == ["rakefile", "readme.md", "zeta.txt"] and len(rows) == 205
    moves = {key: place for key, place in seen["moves"]}
    assert all(place["tabStop"] and place["inView"] for _, place in seen["moves"]), seen["moves"]
    (_, end), (_, home), (_, down), (_, down2), (_, up), (_, end2), (_, up2), (_, home2) = seen["moves"][:8]
    assert (end["rel"], home["rel"], end2["rel"], home2["rel"]) == ("zeta.txt", "alpha", "zeta.txt", "alpha")
    # A page is the rows the view holds but one; the tree holds more than two of them.
    page = down["index"]
    assert page >= 5 and (down2["index"], up["index"]) == (2 * page, page)
    assert up2["index"] == len(rows) - 1 - page
    assert moves["re"]["rel"] == "readme.md"
    # From readme.md "f" goes round to the first f…, and again to the next.
    assert moves["ff"]["rel"] == "f001.txt"
    assert moves["Z"]["rel"] == "zeta.txt"


def test_a_row_pressed_while_the_tree_renders_opens_when_released(code_server, server_env, workdir):
    project = git_project(workdir / "repo", {"a.txt": "a\n", "b.txt": "b\n"})
    make_active_project(server_env, project)
    start_code_app(Api(code_server))
    seen = drive("tree_page", code_server, project, "press_across_render",
                 asks={"add": lambda: (project / "z.txt").write_text("z\n")})
    assert seen["opened"] is True
