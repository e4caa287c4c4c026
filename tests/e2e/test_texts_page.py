"""What the IDE page says, checked against what is so, in headless Debian chromium (tests/e2e/browser/
texts_page.mjs) against the real server and worker, on a temporary git repository: counts that count
everything they name, and refusals that name files as the person knows them."""

import pytest

# The fixtures are used by name.
from code_app_support import active, code_server  # noqa: F401
from code_app_support import requires_worker
from ide_page_support import drive, git_project

pytestmark = requires_worker

FILES = {"notes.txt": "first line\nsecond line\n", "bad.json": '{\n  "a": ,\n  "b": 1\n}\n',
         "conf/worse.json": '{\n  "a": ,\n  "b": ,\n  "c": 1\n}\n'}


@pytest.fixture
def project(workdir):
    return git_project(workdir / "repo", FILES)


def test_after_a_reload_problems_and_the_status_bar_count_the_errors_of_every_open_tab(active, project):
    seen = drive("texts_page", active, project, "problems_after_reload", bad=["bad.json", "conf/worse.json"],
                 front="notes.txt")
    bad, worse = str(project / "bad.json"), str(project / "conf/worse.json")
    assert set(seen["before"]["files"]) == {bad, worse} and seen["before"]["empty"] is False, seen["before"]
    assert seen["after"] == seen["before"], seen
