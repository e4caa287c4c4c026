"""Keys while a view covers or hides the editor, in headless Debian chromium
(tests/e2e/browser/hidden_keys_page.mjs) against the real server and worker, on a temporary git
repository: the Projects page takes the keyboard from the editor it covers, and Ctrl+` from an ended
terminal goes to a live one; no key reaches an editor that is not shown."""

import pytest

# The fixtures are used by name.
from code_app_support import active, code_server  # noqa: F401
from code_app_support import requires_worker
from ide_page_support import drive, git_project

pytestmark = requires_worker

FILES = {"notes.txt": "first line\nsecond line\n"}


@pytest.fixture
def project(workdir):
    return git_project(workdir / "repo", FILES)


def test_the_projects_page_takes_the_keyboard_from_the_editor_it_covers(active, project):
    seen = drive("hidden_keys_page", active, project, "projects_over_the_editor", files=FILES)
    folder = {"in": "input", "name": "Folder path", "text": None, "inProjects": True}
    assert {**seen["shown"], "value": None} == {**folder, "value": None}, seen["shown"]
    assert seen["typed"] == {**folder, "value": "typed"}, seen["typed"]
    assert seen["next"]["inProjects"] and seen["next"]["text"] == "Open folder", seen["next"]
    assert seen["back"] == {**folder, "value": "typed"}, seen["back"]
    assert all(stop["in"] not in ("editor", "terminal") for stop in seen["stops"]), seen["stops"]
    assert seen["text"] == FILES["notes.txt"]


def test_ctrl_backquote_from_an_ended_terminal_goes_to_a_live_one_not_to_the_editor(active, project):
    seen = drive("hidden_keys_page", active, project, "ctrl_backquote_from_an_ended_terminal", files=FILES)
    assert seen["before"]["in"] == "terminal" and seen["before"]["state"] == "closed", seen["before"]
    assert seen["after"] == {"in": "terminal", "state": "live", "control": "screen"}, seen["after"]
    assert seen["panelShown"] and seen["ran"], seen
    assert seen["text"] == FILES["notes.txt"]
