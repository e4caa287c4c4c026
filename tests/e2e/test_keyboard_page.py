"""Where the IDE page holds the keyboard and where it lands, in Debian chromium (tests/e2e/browser/
keyboard_page.mjs) against the real server and worker, on a temporary git repository: questions that
hold it until answered, the app shell's header that hands the page its keys, and controls that go."""

import functools
import http.server
import shutil
import threading

import pytest

# The fixtures are used by name.
from code_app_support import active, code_server  # noqa: F401
from code_app_support import requires_worker
from ide_page_support import drive, git_project
from test_keys_page import sleeper_profile
from test_recovery_page import restartable  # noqa: F401

pytestmark = requires_worker

FILES = {"notes.txt": "first line\nsecond line\n", "src/app.py": "print('app')\n", "third.md": "# third\n"}


@pytest.fixture
def project(workdir):
    return git_project(workdir / "repo", FILES)


def headed():
    for tool in ("Xvfb", "xdotool"):
        assert shutil.which(tool), f"{tool} is installed by scripts/install-deps --tests"
    return True


def test_a_question_holds_the_keyboard_until_answered_and_the_shell_hands_the_page_its_keys(active, project):
    seen = drive("keyboard_page", active, project, "dialog_holds_the_keyboard", headed=headed())
    # From Save, the first: Shift+Tab goes round to Cancel, the last, and Tab round again.
    assert seen["round"] == ["dialog Save", "dialog Cancel", "dialog Don't Save", "dialog Cancel", "dialog Save",
                             "dialog Don't Save"], seen["round"]
    # Ctrl+S answers it as Save: the file saved, its tab closed.
    assert seen["afterCtrlS"] == {"dialog": False, "tabs": 0, "disk": FILES["notes.txt"] + "kept"}, seen["afterCtrlS"]
    # F1 on the shell's link opens the IDE's palette, with the keyboard in it; the browser opens no help.
    assert (seen["shellStart"], seen["f1"], seen["pages"]) == ("shell zov", "Command palette", 1), seen


def test_after_back_to_head_cancel_and_stop_the_keyboard_is_on_what_comes_next(active, project):
    sleeper_profile(project)
    seen = drive("keyboard_page", active, project, "focus_after_going_controls")
    assert seen["after"] == {"backToHead": "commit row", "cancelEdit": "Edit sleeper", "cancelNew": "Add run profile",
                             "stopOnTab": "sleeper"}, seen["after"]


def test_ctrl_backquote_goes_to_a_live_shell_and_an_ended_one_says_it_takes_no_keys(restartable, project):
    seen = drive("keyboard_page", restartable, project, "ctrl_backquote_after_restart",
                 asks={"kill": restartable.kill_worker})
    assert seen["ended"] == ["Ended closed"]
    # None was live: Ctrl+` made one, with the keyboard in it, and it runs what is typed.
    assert (seen["afterKey"], seen["tabs"], seen["ran"]) == ("terminal Terminal 1 live", ["Ended closed", "Terminal 1 live"],
                                                             True), seen
    # From the editor with the Ended tab in front, Ctrl+` goes to the live one; the Ended tab's screen
    # gives the keyboard to its New Terminal, and says that what is typed into it goes nowhere.
    assert (seen["fromEndedTab"], seen["endedTab"]) == ("terminal Terminal 1 live", "New Terminal"), seen
    assert seen["said"] == "This shell has ended: what is typed here goes nowhere. New Terminal starts another."


def test_a_key_that_shows_a_list_lands_on_its_first_row_and_the_terminals_go_by_arrows_and_keys(active, project):
    (project / "bad.json").write_text('{\n  "a": ,\n  "b": ,\n  "c": 1\n}\n')
    seen = drive("keyboard_page", active, project, "lists_and_terminal_tabs", bad="bad.json", headed=headed())
    assert seen["problemsKey"] == ["first problem", "second problem"], seen["problemsKey"]
    assert seen["history"] == "commit row"
    # The strip is one Tab stop (the tab in front); the arrows go along it, showing each tab.
    assert seen["stripStops"] == ["Terminal 2"], seen["stripStops"]
    assert seen["arrows"] == [["ArrowRight", "Terminal 2", "Terminal 2"], ["ArrowRight", "Terminal 1", "Terminal 1"],
                              ["End", "Terminal 2", "Terminal 2"], ["ArrowLeft", "Terminal 1", "Terminal 1"]], seen["arrows"]
    assert seen["nextKeys"] == [["alt+Next", "terminal Terminal 2 live"], ["alt+Next", "terminal Terminal 1 live"],
                                ["alt+Prior", "terminal Terminal 2 live"]], seen["nextKeys"]
    assert seen["palette"] == {"Terminal: Focus Next Terminal": "Alt+PageDown",
                               "Terminal: Focus Previous Terminal": "Alt+PageUp"}, seen["palette"]


@pytest.fixture
def three_sites(workdir):
    """Three local web servers, each a window of the sidebar named by its address."""
    (workdir / "site").mkdir()
    (workdir / "site" / "index.html").write_text("<!doctype html><title>site</title><p>site</p>\n")
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=str(workdir / "site"))
    servers = [http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler) for _ in range(3)]
    for server in servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    yield [f"127.0.0.1:{server.server_address[1]}" for server in servers]
    for server in servers:
        server.shutdown()
        server.server_close()


def test_the_sidebars_window_tabs_go_by_arrows_and_close_with_delete(active, project, three_sites):
    seen = drive("keyboard_page", active, project, "sidebar_window_tabs",
                 addresses=[f"http://{site}/" for site in three_sites])
    first, second, third = three_sites
    # One Tab stop, the window in front (the last opened); the × is the mouse's.
    assert (seen["stops"], seen["controlsInTabs"]) == ([third], 0), seen
    shown = [[key, {"focused": name, "front": name}] for key, name in
             [("ArrowRight", first), ("ArrowRight", second), ("End", third), ("Home", first), ("ArrowLeft", third)]]
    assert seen["arrows"] == shown, seen["arrows"]
    # Delete on the third closed it; the keyboard stays on the strip, on the window now in front.
    assert seen["afterDelete"]["focused"] == seen["afterDelete"]["front"] in (first, second), seen["afterDelete"]


def test_a_question_whose_answer_destroys_starts_on_the_answer_that_keeps(active, project):
    (project / "notes.txt").write_text("changed\n")
    seen = drive("keyboard_page", active, project, "safe_answers", deleted="src/app.py", drafted="third.md",
                 changed="notes.txt")
    assert seen["landed"] == {"treeDelete": "dialog Cancel", "editorDiscard": "Keep", "reviewDiscard": "dialog Cancel",
                              "scmDiscard": "dialog Cancel"}, seen["landed"]
    # Enter at once kept everything.
    assert (project / "src/app.py").read_text() == FILES["src/app.py"]
    assert (project / "notes.txt").read_text() == "changed\n"
    assert (seen["draftKept"], seen["reviewCount"]) == ("true", "1"), seen


def test_a_view_s_key_lands_on_its_first_row_or_control_the_arrows_walk_the_changes_and_escape_after_a_reload_lands_in_the_file(active, project):
    (project / "notes.txt").write_text("changed\n")
    (project / "bad.json").write_text('{\n  "a": ,\n  "b": ,\n  "c": 1\n}\n')
    seen = drive("keyboard_page", active, project, "keys_land", bad="bad.json")
    landed = {name: seen[name] for name in ("sidebar", "scm", "scmWalk", "problemRows", "noMatchCount", "afterEscape")}
    assert landed == {"sidebar": {"empty": "Open in the sidebar", "again": "editor", "withWindow": "window in front"},
                      "scm": "notes.txt", "scmWalk": ["bad.json", "bad.json", "notes.txt"],
                      "problemRows": ["problem 1", "problem 2", "problem 1"],
                      "noMatchCount": "No matching files", "afterEscape": "editor"}, landed
