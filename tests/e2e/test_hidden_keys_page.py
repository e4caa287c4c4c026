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



FOLDER = "Folder path"
# A key pressed with the Projects page over the editor, the keyboard in its folder box, fallen to the
# page's body ("page") or to the app shell's around the page ("shell", which hands the page its keys):
# whether the page is still shown after it, where the page's keyboard is then and which box over the
# page the key opened. Go to File and the view keys put the page away, so that what they show comes in
# front with the keyboard; the palette opens over it; Esc goes back to the file.
OVER_PROJECTS = [
    ("F5", None, True, FOLDER, None),
    ("Control+P", None, False, "Go to file", "Go to file"),
    ("F1", None, True, "Command palette", "Command palette"),
    ("Control+Shift+P", None, True, "Command palette", "Command palette"),
    ("Control+G", None, True, FOLDER, None),
    ("Control+S", None, True, FOLDER, None),
    ("Escape", None, False, "editor", None),
    ("Control+1", None, False, "editor", None),
    ("Alt+1", None, False, "editor", None),
    ("Control+Shift+E", None, False, "explorer", None),
    ("F5", "page", True, "body", None),
    ("Control+G", "page", True, "body", None),
    ("Escape", "page", False, "editor", None),
    ("F5", "shell", True, "body", None),
    ("Control+G", "shell", True, "body", None),
]


def test_the_projects_page_takes_every_key_of_the_page_and_the_view_keys_put_it_away(active, project):
    keys = [{"key": key, "fallen": fallen} for key, fallen, *_ in OVER_PROJECTS]
    seen = drive("hidden_keys_page", active, project, "keys_over_the_projects_view", files=FILES, keys=keys)
    for (key, fallen, shown, at, pick), got in zip(OVER_PROJECTS, seen["keys"]):
        # The browser does nothing of its own with any of them (no help, print dialog, find bar or reload).
        assert got["pressed"] == [[key.split("+")[-1], True]], got
        assert (got["projects"], got["at"], got["pick"]) == (shown, at, pick), got
    # F5 ran nothing of the file the page covers.
    assert seen["runsAsked"] == 0
    assert seen["text"] == FILES["notes.txt"]
