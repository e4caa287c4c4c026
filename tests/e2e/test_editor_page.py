"""The code app's editor in Chromium (tests/e2e/browser/editor_page.mjs) against the real server and worker
on a temporary git repository: diff tabs close cleanly, a search result is shown below the editor's pinned
scope lines, and the editor reports its state and answers its host as the worker's channels expect.
Every scenario also fails on any console error, page error or failed request, and on a blank screenshot."""

import pytest

from apps_support import Api
# The fixture is used by name.
from code_app_support import code_server  # noqa: F401
from code_app_support import requires_worker, start_code_app
from editor_channel_support import make_active_project
from ide_page_support import drive, git_project

pytestmark = requires_worker

# A match on line 124, three scopes deep.
SESSIONS = ("class SessionInterface:\n" + "    x = 1\n" * 98 + "    def open_session(self, app):\n"
            + "        if app:\n" + "            y = 2\n" * 22 + "            app = Flask(__name__)\n"
            + "            z = 3\n" * 80)
FILES = {"README.md": "# demo\n", "src/notes.txt": "one\ntwo\nthree\n", "src/sessions.py": SESSIONS}


@pytest.fixture
def project(workdir):
    return git_project(workdir / "repo", FILES)


@pytest.fixture
def active(code_server, server_env, project):
    make_active_project(server_env, project)
    start_code_app(Api(code_server))
    return code_server


def test_diff_tabs_close_and_are_replaced_without_an_error(active, project):
    assert drive("editor_page", active, project, "diff_tabs")["tabs"] == 1


def test_a_search_result_shows_below_the_pinned_scope_lines_selected_and_marked(active, project):
    assert (project / "src" / "sessions.py").read_text().splitlines()[123] == "            app = Flask(__name__)"
    shown = drive("editor_page", active, project, "search_result_below_pinned_lines")["shown"]
    assert shown["selection"] == [124, 19, 124, 25]
    assert shown["pinned"] > 0 and shown["top"] >= shown["pinned"], shown
    assert shown["marked"] == 1
