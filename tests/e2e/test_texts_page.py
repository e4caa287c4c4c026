"""What the IDE page says, checked against what is so, in headless Debian chromium (tests/e2e/browser/
texts_page.mjs) against the real server and worker, on a temporary git repository: counts that count
everything they name, and refusals that name files as the person knows them."""

import json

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


def test_problems_names_an_open_tab_not_read_in_this_window_as_not_checked(active, project):
    seen = drive("texts_page", active, project, "problems_of_an_unread_tab", bad="conf/worse.json", front="notes.txt")
    assert seen["unchecked"] == ("Not checked yet: 1 open tab not read in this window (conf/worse.json); "
                                 "showing a tab checks it."), seen
    assert seen["emptySaid"] == "No problems have been found in the open files checked."
    assert seen["noteAfter"] is False


def test_a_run_a_signal_ended_says_so_and_a_stop_is_no_longer_said_once_the_profile_runs_again(active, project):
    (project / ".code_zov").mkdir()
    run = {"runner": "custom", "showSaveWarning": False}
    profiles = [{**run, "profileId": "killed", "include": ["killed.py"],
                 "exec": "/usr/bin/python3 -c 'import os, signal; os.kill(os.getpid(), signal.SIGTERM)'"},
                {**run, "profileId": "sleeper", "include": ["sleeper.py"],
                 "exec": "/usr/bin/python3 -c 'import time; time.sleep(600)'"}]
    (project / ".code_zov" / "run_profiles.json").write_text(json.dumps({"version": 1, "profiles": profiles}))
    seen = drive("texts_page", active, project, "run_texts")
    # The record names no signal (-1): the text says a signal ended it, no status.
    said = {name: seen[name] for name in ("killed", "stopped", "runningAgain")}
    assert said == {"killed": {"tab": "Ended by a signal", "view": "ended by a signal"},
                    "stopped": "Run profile 'sleeper' stopped", "runningAgain": ""}, said
