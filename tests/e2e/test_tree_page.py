"""The code app's tree marks what the worker tells it: the project's open files and the one in front,
the problems the language services report, and a file watcher that failed. Chromium scenarios of
tests/e2e/browser/tree_page.mjs against the real server and worker (the scripted adapter in the
workbench adapter's place reports the problems); every scenario also fails on a console error, a
page error or a failed request, and on a blank screenshot."""

import os

import pytest

from adapter.adapter_support import Adapter
from apps_support import Api, start_apps_server
# The fixture is used by name.
from code_app_support import debug_code_server  # noqa: F401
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
