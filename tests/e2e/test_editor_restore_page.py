"""The IDE page's editor across a reload of its window and a reload from disk, in headless Debian chromium
(tests/e2e/browser/editor_restore_page.mjs) against the real server and worker, on a temporary git
repository: each tab comes back with its cursor, selection and scroll, the keys typed meanwhile go in
there, and Go to File pressed while the page loads opens, the restored file taking none of the keys
after it; Reload from disk can be taken back, to a text told as edited from the older disk text, whose
save asks."""

import shutil

import pytest

# The fixtures are used by name.
from code_app_support import active, code_server  # noqa: F401
from code_app_support import requires_worker
from ide_page_support import drive, git_project

pytestmark = requires_worker

LONG = "".join(f"line {n:03d} " + "x" * 90 + "\n" for n in range(1, 401))
BEHIND = "".join(f"row {n:03d} of the other file\n" for n in range(1, 301))
FILES = {"long.txt": LONG, "behind.txt": BEHIND}


@pytest.fixture
def project(workdir):
    return git_project(workdir / "repo", FILES)


def inserted(before, after):
    """Where `after` differs from `before` by one inserted run: (line, column, text), 1-based; else None."""
    start = 0
    while start < len(before) and start < len(after) and before[start] == after[start]:
        start += 1
    added = len(after) - len(before)
    if added <= 0 or after[:start] + after[start + added:] != before:
        return None
    head = after[:start]
    return head.count("\n") + 1, start - (head.rfind("\n") + 1) + 1, after[start:start + added]


def in_order(part, whole):
    """Whether `part` is `whole` with some of its characters left out, the rest in their order."""
    rest = iter(whole)
    return all(char in rest for char in part)


# Reloaded by the page's driver, and by Ctrl+R on the X keyboard of a headed browser, the keys typed
# through it pressed there too.
@pytest.mark.parametrize("headed", [False, True])
def test_each_tab_comes_back_with_its_cursor_selection_and_scroll_and_the_keys_typed_go_there(active, project, headed):
    if headed:
        for tool in ("Xvfb", "xdotool"):
            assert shutil.which(tool), f"{tool} is installed by scripts/install-deps --tests"
    seen = drive("editor_restore_page", active, project, "caret_after_reload", files=FILES, front=[300, 82],
                 behind={"from": [200, 3], "to": [201, 5]}, typed="Zq", headed=headed)
    assert (seen["before"]["line"], seen["before"]["column"]) == (300, 82), seen["before"]
    after = seen["after"]
    assert (after["line"], after["column"], after["keyboard"]) == (300, 82, True), after
    assert after["shows"][0] <= 300 <= after["shows"][1], after
    assert inserted(LONG, seen["typedAfter"]) == (300, 82, "Zq"), inserted(LONG, seen["typedAfter"])
    # Every key that reached a document of the page through the reload (the old one going, the shell,
    # the new one loading) went in at the cursor, once and in order; those the browser gave to none
    # (between the old document and the new) are the only ones missing.
    reached = [key for key, _document, _state in seen["reachedThrough"] if key != "Ctrl+r"]
    line, column, text = inserted(seen["typedAfter"], seen["textThrough"])
    assert (line, column, text) == (300, 84, "".join(reached)), (line, column, text, seen["reachedThrough"][:6])
    assert in_order(text, seen["typedThrough"]), (text, seen["typedThrough"])
    assert seen["afterThrough"]["line"] == 300 and seen["afterThrough"]["column"] == 84 + len(text), seen["afterThrough"]
    behind = seen["behind"]
    assert behind["selection"] == [200, 3, 201, 5] and behind["shows"][0] <= 200 <= behind["shows"][1], behind


def test_a_new_window_opens_the_tabs_in_the_order_and_with_the_cursors_the_closed_window_left(active, project):
    seen = drive("editor_restore_page", active, project, "caret_in_a_new_window", files=FILES, front=[300, 82],
                 behind={"from": [200, 3], "to": [201, 5]})
    assert seen["orderBefore"] == ["long.txt", "behind.txt"], seen["orderBefore"]
    assert seen["order"] == seen["orderBefore"], seen["order"]
    front = seen["front"]
    assert (front["line"], front["column"], front["keyboard"]) == (300, 82, True), front
    assert front["shows"][0] <= 300 <= front["shows"][1], front
    behind = seen["behind"]
    assert behind["selection"] == [200, 3, 201, 5] and behind["shows"][0] <= 200 <= behind["shows"][1], behind


def test_reload_from_disk_is_undone_to_a_text_edited_from_the_older_disk_text_whose_save_asks(active, project):
    (project / "crlf.txt").write_bytes(b"first\r\nsecond\r\n")
    rounds = [{"rel": "behind.txt", "typed": "mine", "disk": "written by another program\n"},
              {"rel": "crlf.txt", "typed": "mine", "disk": "theirs\r\nalso theirs\r\n"}]
    seen = drive("editor_restore_page", active, project, "reload_from_disk_undo", rounds=rounds)
    for wanted, round in zip(rounds, seen["rounds"]):
        conflict = f"{wanted['rel']} changed on disk since this text was edited from it."
        assert round["barBefore"] == conflict, round
        assert round["reloaded"] == wanted["disk"], round
        assert round["notice"] == "Reloaded from disk. Undo (Ctrl+Z) brings back the unsaved edits it replaced.", round
        assert round["undone"] == round["edited"] and round["edited"].endswith("mine"), round
        assert round["dirty"] == "true" and round["noticeAfter"] == "", round
        # The text Undo brought back was edited from the disk text before the other program's: told so,
        # and its save asks instead of writing over that program's text.
        assert round["barAfterUndo"] == conflict, round
        assert round["saveSaid"] == "Choose Reload from disk, Overwrite or Compare first.", round
        assert round["diskAfterSave"] == wanted["disk"], round
        assert round["redone"] == wanted["disk"] and round["barAfterRedo"] is True and round["dirtyAfterRedo"] == "false", round
        assert round["barAfterUndoAgain"] == conflict, round
        # Restored with the window's reload, the text is still told as edited from the older disk text.
        assert round["restored"] == round["edited"] and round["barRestored"] == conflict, round
        assert round["overwritten"] == round["edited"], round
    assert (project / "crlf.txt").read_bytes() == seen["rounds"][1]["edited"].encode()


# Before the page's document is there (the keys go to the shell around it; with `headed` pressed on
# the X keyboard of a headed browser, which sees them first), before its modules have run, and once
# they have but before the page knows its project; with `ahead` the path and the text are typed
# before what is held back comes, else once Go to File shows.
@pytest.mark.parametrize("hold, ahead, headed", [("frame", True, False), ("frame", True, True), ("modules", True, False),
                                                 ("modules", False, False), ("project", False, False)])
def test_go_to_file_pressed_as_a_reload_shows_the_page_opens_and_the_restored_file_takes_no_key(active, project, hold, ahead,
                                                                                               headed):
    if headed:
        for tool in ("Xvfb", "xdotool"):
            assert shutil.which(tool), f"{tool} is installed by scripts/install-deps --tests"
    seen = drive("editor_restore_page", active, project, "go_to_file_while_the_page_loads", files=FILES, front=[300, 82],
                 typed="Wx", hold=hold, ahead=ahead, headed=headed)
    assert seen["opened"] == "Wx" + BEHIND, seen["opened"]
    assert seen["front"] == LONG
    assert (seen["frontAt"]["line"], seen["frontAt"]["column"]) == (300, 82), seen["frontAt"]
    if hold == "frame":
        # The shell took each key from the browser: Ctrl+P prints nothing.
        keys = ["Ctrl+p", *"behind.txt", "Enter", *"Wx"]
        assert seen["shellKeys"] == [[key, True] for key in keys], seen["shellKeys"]
        assert seen["printAsked"] is False
