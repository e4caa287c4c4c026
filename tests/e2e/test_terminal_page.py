"""The IDE page's terminal panel in headless Debian chromium (playwright-core) against the real server
and worker, on a temporary git repository (tests/e2e/browser/terminal_page.mjs): terminals start at
the size the page shows, run side by side in tabs that come back after a reload, are activated,
renamed, killed and closed from their tabs, draw their screen again when output was lost on the way,
a shell that exited offers a new terminal in its place, and an ended one whose shell has gone closes."""

import json
import os
import re
import secrets

import pytest

from apps_support import Api, wait_for
# The fixtures are used by name.
from code_app_support import active, code_server  # noqa: F401
from code_app_support import requires_worker, start_code_app
from editor_channel_support import make_active_project
from ide_page_support import drive, git_project

pytestmark = requires_worker


@pytest.fixture
def project(workdir):
    return git_project(workdir / "repo", {"README.md": "# demo\n"})


def test_a_new_terminal_starts_at_the_size_the_page_shows(active, project):
    seen = drive("terminal_page", active, project, "sizes")
    for terminal in (seen["first"], seen["second"]):
        assert terminal["stty"] == terminal["shown"] and terminal["stty"] != "0 0", seen
    assert seen["labels"] == ["Terminal 1", "Terminal 2"]


def test_two_terminals_run_side_by_side_and_come_back_after_a_reload(active, project):
    seen = drive("terminal_page", active, project, "side_by_side")
    assert seen["labels"] == ["Terminal 1", "Terminal 2"]
    assert (seen["firstHasSecond"], seen["secondHasFirst"]) == (False, False)
    assert seen["restored"] == [True, True]
    assert seen["afterClose"] == ["Terminal 1"]


def test_a_terminal_is_activated_renamed_killed_and_closed_from_its_tab(active, project):
    seen = drive("terminal_page", active, project, "tab_actions")
    assert seen["otherShows"] == "Terminal 1"
    assert seen["atTheLimit"] == ""
    assert seen["tooLong"] == "A terminal name has at most 16 characters; this one has 21."
    assert (seen["tooLongWaits"], seen["tooLongKept"]) == (True, "a title much too long")
    assert seen["renamed"] == ["build", "Terminal 2"]
    assert "The shell has ended" in seen["killed"]
    # neither the killed terminal nor the closed one is the project's any more: a new one takes their place
    assert len(seen["afterReload"]) == 1 and seen["afterReload"][0] not in ("build", "Terminal 2"), seen


def test_a_terminal_that_lost_output_on_the_way_shows_its_screen_whole_again(active, project):
    seen = drive("terminal_page", active, project, "lost_output")
    assert seen["dropped"] is True
    assert "echo lost-$((2+3))" in seen["screen"]


def test_a_shell_that_exited_offers_a_new_terminal_in_its_place(active, project):
    seen = drive("terminal_page", active, project, "exit_then_new")
    assert "The shell has ended" in seen["ended"]
    assert seen["tabs"] == 1


ENDED = re.compile(r"Terminal 1 \(ended \d\d:\d\d:\d\d(, \d+)?\)")


def test_a_terminal_that_ended_carries_the_time_it_ended_beside_the_new_ones(active, project):
    seen = drive("terminal_page", active, project, "ended_names")
    assert len(seen["afterExit"]) == 1 and ENDED.fullmatch(seen["afterExit"][0]), seen
    assert seen["afterKill"][0] == seen["afterExit"][0] and ENDED.fullmatch(seen["afterKill"][1]), seen
    assert seen["afterNew"] == seen["afterKill"] + ["Terminal 1"], seen
    assert len(set(seen["afterNew"])) == 3, seen


def test_shift_tab_leaves_the_terminal_and_the_program_in_it_is_sent_nothing(active, project):
    seen = drive("terminal_page", active, project, "shift_tab_leaves")
    assert seen["left"] is True, seen
    read = re.search(r"0000000([^\n]*)\n", seen["od"]).group(1).split()
    assert read == ["a", "b", "\\n"], seen


def test_an_ended_terminal_whose_shell_has_gone_closes_with_its_tab(active, project):
    seen = drive("terminal_page", active, project, "ended_shell_gone")
    assert seen["before"][0].startswith("Ended") and len(seen["before"]) == 2, seen
    assert seen["after"] == [seen["before"][1]] and seen["notice"] == "", seen


def test_two_open_terminals_never_carry_one_number(code_server, server_env, workdir):
    project = git_project(workdir / "repo", {"run.py": "print('played-' + str(6 * 7))\n"})
    make_active_project(server_env, project)
    start_code_app(Api(code_server))
    seen = drive("terminal_page", code_server, project, "numbers")
    assert (seen["first"], seen["renewed"]) == (["Terminal 1"], ["Terminal 1"])
    assert seen["played"] == ["Terminal 1", "Terminal 2"]


def sleepers(seconds):
    """The pids of the `sleep <seconds>` processes."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                if cmdline.read() == f"sleep\0{seconds}\0".encode():
                    found.append(int(entry))
        except (OSError, ValueError):
            continue
    return found


def test_closing_a_terminal_that_runs_a_program_asks_first(active, project):
    seconds = 6000 + secrets.randbelow(1000)
    seen = drive("terminal_page", active, project, "close_running", seconds=seconds, asks={
        "sleeping": lambda: wait_for(lambda: sleepers(seconds), timeout=30) and "",
        "still": lambda: json.dumps(sleepers(seconds)),
        "gone": lambda: wait_for(lambda: not sleepers(seconds), timeout=30) and "[]"})
    assert seen["question"] == f"Running in it: sleep {seconds}. Closing the terminal ends it.", seen
    # an Enter pressed too soon keeps the program
    assert seen["startsOn"] == "Cancel", seen
    assert seen["keptTabs"] == 2 and json.loads(seen["afterCancel"]), seen
    assert json.loads(seen["afterClose"]) == []
    # the keyboard stays on the strip, on the tab now in front, and then on New Terminal
    assert (seen["keyboardOn"], seen["keyboardAtLast"]) == ("Terminal 1", "New Terminal"), seen

