"""Two windows of the code app's page on one project: what one saves reaches the other within a second
(a window without edits of its own takes the text, one with edits shows the conflict), whatever the
other did before and after a server or a worker restart; a draft thrown away in Review puts every tab
of the file in both windows back to the disk's text; a project switch made in one window is asked with
what the others hold unsaved, told in the others with a way back, and leaves the old project's runs and
previews off the new one's screen. Chromium scenarios of
tests/e2e/browser/window_sync_page.mjs against the real server and worker; every scenario also fails on
a console error, a page error or a failed request outside the times the test takes something away."""

import re

import pytest

from apps_support import Api
# The fixture is used by name.
from code_app_support import code_server  # noqa: F401
from code_app_support import requires_worker, start_code_app
from editor_channel_support import EditorClient, make_active_project
from ide_page_support import drive as drive_page
from ide_page_support import git, git_project
from run_target_support import free_port
from test_recovery_page import Restartable
from test_run_page import with_profiles

pytestmark = requires_worker

FILES = {"src/a.txt": "one\ntwo\n", "src/b.txt": "bee\n"}


def drive(served, project, scenario, **extra):
    return drive_page("window_sync_page", served, project, scenario, **extra)


@pytest.fixture
def project(workdir):
    return git_project(workdir / "repo", FILES)


@pytest.fixture
def served(server_env, project):
    make_active_project(server_env, project)
    served = Restartable(server_env)
    served.start()
    start_code_app(Api(served.server))
    yield served
    if served.server.proc.poll() is None:
        served.server.stop()


SAVES = {
    "in_front": {},
    "behind_another_tab": {"behind": True},
    "after_its_own_reload": {"reload": True},
    "overwrite": {"overwrite": True},
    "overwrite_behind_another_tab": {"overwrite": True, "behind": True},
    "after_a_server_restart": {"restart": "server"},
    "after_a_worker_restart": {"restart": "worker"},
}


@pytest.mark.parametrize("case", SAVES)
def test_every_save_reaches_the_other_window_that_shows_the_file(served, project, case):
    seen = drive(served, project, "saves_reach_other_window", **SAVES[case],
                 asks={"stop": served.stop, "start": served.start, "kill": served.kill_worker_until_replaced})
    first, second = seen["saves"]
    assert first["disk"].endswith("two\nmine\n") and second["disk"] == first["disk"] + "again\n"
    for save in (first, second):
        # Taken within a second of the save's answer, the tab clean.
        assert save["ms"] is not None and (save["other"], save["otherDirty"]) == (save["disk"], "false"), seen["saves"]


@pytest.mark.parametrize("overwrite", [False, True])
def test_a_save_shows_the_conflict_in_the_other_window_that_has_edits(served, project, overwrite):
    seen = drive(served, project, "save_shows_conflict_in_edited_window", overwrite=overwrite)
    assert seen["ms"] is not None, seen
    assert seen["bar"].startswith("a.txt changed on disk since this text was edited from it.")
    assert seen["other"].endswith("theirs\n") and seen["otherDirty"] == "true"
    assert "theirs" not in seen["disk"] == (project / "src" / "a.txt").read_text()


@pytest.mark.parametrize("single", [False, True])
def test_a_discard_in_review_puts_every_window_back_to_the_disk(served, project, single):
    seen = drive(served, project, "discard_reaches_every_window", single=single)
    discarded = ["src/a.txt"] if single else ["src/a.txt", "src/b.txt"]
    assert seen["message"] == ("Discarded 1 draft." if single else "Discarded 2 drafts.")
    for window in ("A", "B"):
        for rel in discarded:
            # The disk's text, no ● and no draft mark.
            assert seen["tabs"][f"{window} {rel}"] == {"text": FILES[rel], "dirty": "false", "label": rel[4:],
                                                        "draft": ""}
            assert seen["reloaded"][f"{window} {rel}"] == {"text": FILES[rel], "dirty": "false"}
        if single:
            kept = seen["tabs"][f"{window} src/b.txt"]
            assert kept["dirty"] == "true" and kept["text"].endswith(f"typed in {window}\n")
        else:
            assert not seen["status"][window].endswith("(unsaved)")
    assert seen["empty"] is not single
    # The saves after the discard wrote nothing typed: the disk is as it was.
    assert seen["disk"] == seen["diskBefore"] == {rel: (project / rel).read_text() for rel in FILES}
    assert seen["diskBefore"] == FILES


@pytest.mark.parametrize("single", [True, False])
def test_a_save_in_review_reaches_the_other_window_s_tab_behind_another(served, project, single):
    seen = drive(served, project, "review_save_reaches_other_window", single=single)
    assert seen["message"] == ("Saved 1 file." if single else "Saved 2 files.")
    assert seen["disk"] == FILES["src/a.txt"] + "from review\n" == (project / "src" / "a.txt").read_text()
    assert seen["ms"] is not None and (seen["other"], seen["otherLabel"]) == (seen["disk"], "a.txt"), seen
    assert seen["mine"] == {"text": seen["disk"], "dirty": "false"}
    assert seen["reloaded"] == seen["disk"]


def test_a_project_switch_in_one_window_is_told_in_the_other_with_a_way_back(code_server, server_env, workdir):
    port = free_port()
    first = with_profiles(
        workdir / "first", {"README.md": "# first\n", "site/index.html": "<!doctype html><p>the site page</p>\n"},
        [{"profileId": "web", "runner": "custom", "include": ["site/*"], "cwd": "site", "saveDrafts": "none",
          "exec": f"/usr/bin/python3 -m http.server {port} --bind 127.0.0.1", "port": port,
          "sidebarUrl": f"http://127.0.0.1:{port}/"}])
    other = git_project(workdir / "other", {"other.txt": "2\n"})
    make_active_project(server_env, other)
    make_active_project(server_env, first)
    start_code_app(Api(code_server))
    seen = drive(code_server, first, "project_switch_in_another_window", other=str(other))
    before, after, back = seen["before"], seen["after"], seen["afterBack"]
    for window in ("A", "B"):
        assert (before[window]["runs"], before[window]["windows"]) == (["web"], 1)
        # The other project's screen holds nothing of the first one: no tab, no run, no preview.
        assert after[window] == {"header": str(other), "tabs": [], "runs": [], "windows": 0}
        # Back on the first project its run and preview are shown again.
        assert (back[window]["header"], back[window]["runs"], back[window]["windows"]) == (str(first), ["web"], 1)
    # B, which made the switch, was told that A holds an unsaved edit; A was told of the switch.
    assert seen["prompt"].startswith(f"Switch the project to {other}? Other windows hold 1 unsaved edit; "
                                     "it is kept as a draft.")
    assert seen["notice"].startswith(f"Switched to {other} in another window.") and seen["noticeInB"] is False
    assert "Back to first" in seen["notice"]
    assert seen["backPrompt"].startswith(f"Switch the project to {first}?")
    assert seen["noticeInBAfterBack"].startswith(f"Switched to {first} in another window.")
    assert seen["noticeInBAfterWork"] == "gone"
    assert (seen["readmeBack"], seen["readmeDirty"]) == ("# first\nunsaved in A\n", "true")
    assert (first / "README.md").read_text() == "# first\n"


@pytest.mark.parametrize("choice", ["take", "keep"])
def test_two_connected_windows_typing_in_one_file_keep_both_texts_until_the_person_chooses(served, project, choice):
    seen = drive(served, project, "both_type_while_connected", choice=choice)
    mine, theirs = FILES["src/a.txt"] + "AX-typed ", FILES["src/a.txt"] + "BX-typed "
    for moment in ("atOnce", "afterReloadOfB", "afterReloadOfA"):
        shown = seen[moment]
        # A keeps its own text, says that both are kept, and B keeps its own.
        assert (shown["A"]["text"], shown["A"]["dirty"]) == (mine, "true"), (moment, shown)
        assert shown["A"]["bar"].startswith("a.txt was also edited in another window. Both texts are kept"), (moment, shown)
        assert (shown["B"]["text"], shown["B"]["dirty"]) == (theirs, "true"), (moment, shown)
    assert seen["actions"] == ["Compare", "Take the other", "Keep mine"]
    assert seen["compared"]
    chosen = seen["chosen"]
    if choice == "take":
        assert chosen["A"] == {"text": theirs, "dirty": "true", "bar": ""}
        assert chosen["B"] == {"text": theirs, "dirty": "true", "bar": ""}
    else:
        # A's text is the draft now; B, with edits of its own, keeps them and says so in its turn.
        assert chosen["A"] == {"text": mine, "dirty": "true", "bar": ""}
        assert chosen["B"]["text"] == theirs and chosen["B"]["bar"].startswith("a.txt was also edited in another window.")
    assert seen["disk"] == FILES["src/a.txt"]


def worker_draft(served, path):
    """The worker's draft of `path` (None when it holds none), as an editor of its own opens it."""
    editor = EditorClient(served.url, "client_draftcheck0000000000")
    try:
        opened = editor.request("editor.open", {"path": str(path)})["result"]
        return opened["content"] if opened["has_draft"] else None
    finally:
        editor.close()


@pytest.mark.parametrize("taker", ["A", "B"])
def test_a_text_taken_in_one_window_is_the_one_both_windows_and_the_draft_hold(served, project, taker):
    seen = drive(served, project, "take_the_other_reaches_both", taker=taker)
    mine, theirs = FILES["src/a.txt"] + "AX-typed AY-typed ", FILES["src/a.txt"] + "BX-typed "
    taken = theirs if taker == "A" else mine
    # The window whose text was taken hears it at once: its bar goes, it says so.
    assert seen["told"] == "gone" and seen["notice"] == "The other window took this text.", seen
    assert seen["chosen"] == {"A": taken, "B": taken}
    assert seen["reloaded"] == {"A": taken, "B": taken} and seen["bars"] == {"A": "", "B": ""}
    assert worker_draft(served, project / "src" / "a.txt") == taken
    assert (project / "src" / "a.txt").read_text() == FILES["src/a.txt"]


def test_keys_typed_across_a_restart_beside_another_window_s_text_go_where_they_were_typed(served, project):
    seen = drive(served, project, "typing_across_a_restart_beside_another_text",
                 asks={"stop": served.stop, "start": served.start})
    assert seen["text"] == seen["textLater"] == seen["expected"], seen
    # The caret is where the last key left it: after it, at the end.
    lines = seen["expected"].split("\n")
    assert seen["cursor"] == {"line": len(lines), "column": len(lines[-1]) + 1}
    # No tab opened by itself; both texts are still kept, B's with it.
    path = str(project / "src" / "a.txt")
    assert seen["tabs"] == {"A": [path], "B": [path]}
    assert seen["textOfB"] == FILES["src/a.txt"] + "B-own "
    assert seen["bar"].startswith("a.txt was also edited in another window")
    assert (project / "src" / "a.txt").read_text() == FILES["src/a.txt"]


@pytest.mark.parametrize("after", [0, 100])
def test_a_window_closed_right_after_its_last_key_leaves_every_key_to_the_next(served, project, after):
    seen = drive(served, project, "closed_right_after_a_key", after=after)
    assert seen["text"] == FILES["src/a.txt"] + "mirrored then typed"


def test_both_texts_stay_kept_and_told_across_restarts_and_reloads(served, project):
    seen = drive(served, project, "both_kept_across_restarts",
                 asks={"stop": served.stop, "start": served.start, "kill": served.kill_worker_until_replaced})
    both = {"A": True, "B": True}
    for moment in ("before", "afterRestart0", "afterRestart1", "afterRestart2", "afterReloadOfB", "afterReloadOfA"):
        assert seen[moment] == both, (moment, seen)
    assert seen["reviewOfB"] is True and seen["comparedInB"] is True
    assert seen["texts"] == {"A": FILES["src/a.txt"] + "AX-typed ", "B": FILES["src/a.txt"] + "BX-typed BY-typed "}
    assert (project / "src" / "a.txt").read_text() == FILES["src/a.txt"]


def test_review_saves_no_draft_of_which_two_windows_hold_texts_until_one_is_taken(served, project):
    seen = drive(served, project, "review_save_while_two_texts")
    assert seen["refusal"] == "Not saved: two windows hold unsaved texts of it; take one in its tab first"
    assert seen["message"] == "Saved 0 files. Not saved, its draft kept: src/a.txt."
    assert seen["diskWhileTwo"] == FILES["src/a.txt"]
    assert seen["texts"] == {"A": FILES["src/a.txt"] + "AX-typed ", "B": FILES["src/a.txt"] + "BX-typed "}
    assert seen["diskAfterTake"] == FILES["src/a.txt"] + "BX-typed " == (project / "src" / "a.txt").read_text()


def test_a_deleted_file_s_text_stays_in_its_tab_through_a_reload(served, project):
    seen = drive(served, project, "deleted_file_s_text_outlives_a_reload")
    assert seen["bar"].startswith("b.txt was deleted. Its text stays here until you close the tab")
    assert seen["text"] == FILES["src/b.txt"] and seen["barAfter"] == seen["bar"], seen
    assert seen["exists"] is False


def test_the_disk_back_at_the_text_the_edits_were_made_on_ends_the_conflict(served, project):
    seen = drive(served, project, "disk_back_ends_the_conflict")
    # Made on the text reloaded from disk, not on the one opened.
    assert seen["bar"].startswith("a.txt changed on disk since this text was edited from it."), seen["bar"]
    assert seen["gone"] == "gone"
    assert (seen["text"], seen["dirty"]) == ("reloaded\nmine ", "true")


def test_unsaved_text_in_conflict_with_a_save_elsewhere_is_a_draft_that_a_reload_brings_back(served, project):
    seen = drive(served, project, "reload_after_a_save_elsewhere")
    mine = FILES["src/a.txt"] + "A1-MORE "
    for moment in ("before", "after"):
        state = seen[moment]
        assert (state["text"], state["dirty"], state["review"]) == (mine, "true", 1), (moment, state)
        assert state["bar"].startswith("a.txt changed on disk since this text was edited from it."), (moment, state)
    disk = FILES["src/a.txt"] + "B1-SAVED "
    assert seen["reloadedFromDisk"] == {"text": disk, "dirty": "false", "bar": "", "review": 0}, seen["reloadedFromDisk"]
    assert seen["disk"] == disk


@pytest.mark.parametrize("a_behind", [False, True])
def test_every_tab_follows_the_disk_after_a_save_from_another_window_s_review(served, project, a_behind):
    seen = drive(served, project, "review_save_then_checkout", aBehind=a_behind,
                 asks={"checkout": lambda: git(project, "checkout", "--", "src/a.txt")})
    assert seen["ms"]["A"] is not None and seen["ms"]["B"] is not None, seen
    assert seen["texts"] == {"A": FILES["src/a.txt"], "B": FILES["src/a.txt"]}


def test_a_key_typed_right_after_a_discard_elsewhere_stays_on_the_disk_s_text(served, project):
    seen = drive(served, project, "key_right_after_a_discard")
    expected = FILES["src/a.txt"] + "K"
    assert (seen["b"], seen["bDirty"]) == (expected, "true")
    assert seen["bReloaded"] == expected
    assert seen["disk"] == FILES["src/a.txt"]


def test_a_file_renamed_and_deleted_in_one_window_is_followed_and_said_gone_in_the_other(served, project):
    seen = drive(served, project, "rename_and_delete_elsewhere")
    renamed = str(project / "src" / "renamed.txt")
    assert renamed in seen["renamed"] and str(project / "src" / "a.txt") not in seen["renamed"], seen["renamed"]
    assert seen["renamedActive"] == renamed
    for window in ("A", "B"):
        assert seen["bars"][window].startswith("renamed.txt was deleted."), seen["bars"]
        # The save asks before it writes the file again; cancelled, nothing is written.
        assert seen["asked"][window].startswith("renamed.txt was deleted."), seen["asked"]
    assert seen["exists"] == {"renamed": False, "old": False}


def test_a_file_removed_by_a_branch_switch_says_so_in_every_window(server_env, workdir):
    project = git_project(workdir / "repo", FILES)
    git(project, "checkout", "-q", "-b", "other")
    (project / "src" / "extra.txt").write_text("extra\n")
    git(project, "add", "-A")
    git(project, "commit", "-q", "-m", "extra")
    make_active_project(server_env, project)
    served = Restartable(server_env)
    served.start()
    start_code_app(Api(served.server))
    try:
        seen = drive(served, project, "branch_switch_removes_a_file",
                     asks={"checkout": lambda: git(project, "checkout", "-q", "main")})
    finally:
        served.server.stop()
    assert seen["exists"] is False
    for window in ("A", "B"):
        assert seen["bars"][window].startswith("extra.txt was deleted."), seen["bars"]
    assert seen["texts"] == {"A": "extra\n", "B": "extra\nmine\n"}


def test_a_tab_of_a_file_gone_before_it_was_read_says_so_offers_close_and_saves_nothing(server_env, workdir):
    project = git_project(workdir / "repo", {**FILES, "src/extra.txt": "extra\n"})
    git(project, "checkout", "-q", "-b", "other")
    git(project, "rm", "-q", "src/extra.txt")
    git(project, "commit", "-q", "-m", "without extra")
    git(project, "checkout", "-q", "main")
    make_active_project(server_env, project)
    served = Restartable(server_env)
    served.start()
    start_code_app(Api(served.server))

    def checkout():
        git(project, "checkout", "-q", "other")
        (project / "src" / "b.txt").rename(project / "src" / "moved.txt")

    try:
        seen = drive(served, project, "file_gone_before_read",
                     asks={"checkout": checkout, "checkout back": lambda: git(project, "checkout", "-q", "main")})
    finally:
        served.server.stop()
    assert seen["behind"] == {"extra": {"label": "extra.txt (deleted)", "gone": "true", "read": False},
                              "b": {"label": "b.txt (deleted)", "gone": "true", "read": False}}, seen["behind"]
    assert seen["front"] == {"bar": "extra.txt was deleted before this window read it.", "actions": ["Close"],
                             "textShown": 0}, seen["front"]
    assert seen["saveAsked"] == 0 and seen["existsAfterSave"] is False
    # The window that read it keeps its text.
    assert seen["other"]["bar"].startswith("extra.txt was deleted. Its text stays here") and \
        seen["other"]["text"] == "extra\n", seen["other"]
    assert seen["back"] == {"text": "extra\n", "gone": "false", "bar": ""}, seen["back"]


def test_what_the_page_says_of_texts_held_in_another_window_is_so(served, project):
    seen = drive(served, project, "texts_say_what_is_so")
    assert seen["opened"] == {"text": "one\ntwo\nB-draft ", "said": {"bar": "", "notice": "Another window's unsaved text of a.txt is "
                                                                    "shown here; it is not saved."}}, seen["opened"]
    assert seen["deleteAsked"] == {
        "src/b.txt": "src/b.txt\n\nb.txt has unsaved edits, kept as a draft.\n\nThis cannot be undone.",
        "src": "src\n\nsrc holds files with unsaved edits: src/a.txt, src/b.txt.\n\nThis cannot be undone."}, seen["deleteAsked"]
    assert seen["reviewRefusal"] == "Not saved: the file changed on disk since this text was edited from it"
    assert seen["discardAsked"] == ("Discard the draft of src/a.txt? The unsaved edits go from every window; a tab that "
                                    "showed them can bring them back with Undo (Ctrl+Z) until it is closed.")
    assert seen["discarded"] == "Xone\ntwo\n"
    assert seen["undone"] == "one\ntwo\nB-draft ", seen["undone"]


def test_both_windows_holding_unsaved_texts_of_a_file_say_so_across_reloads_until_one_is_taken(served, project):
    seen = drive(served, project, "both_told_across_reloads")
    both = "a.txt was also edited in another window. Both texts are kept: compare them, then take the other or keep yours."
    for moment in ("atOnce", "afterReloadOfB", "afterReloadOfA"):
        assert seen[moment] == {"A": both, "B": both}, (moment, seen[moment])
    assert seen["textOfB"] == "one\ntwo\nAX-typed BX-typed " or seen["textOfB"].endswith("BX-typed "), seen["textOfB"]
    assert seen["review"] == {"count": 1, "note": "Two windows hold unsaved texts of this file: the draft below, and "
                                                  "another kept beside it until one is taken."}, seen["review"]
    assert seen["chosen"]["A"] == "" and seen["chosen"]["B"] == "", seen["chosen"]
    assert seen["chosen"]["textOfA"] == seen["chosen"]["textOfB"] and seen["chosen"]["note"] == 0, seen["chosen"]


def test_keys_typed_while_another_window_switches_the_project_stay_in_the_file_they_were_typed_for(server_env,
                                                                                                   workdir):
    logging_py = "import logging\n\nlog = logging.getLogger(__name__)\n"
    first = git_project(workdir / "first", {"src/logging.py": logging_py})
    second = git_project(workdir / "second", {"db.py": "DB = None\n"})
    make_active_project(server_env, second)
    make_active_project(server_env, first)
    served = Restartable(server_env)
    served.start()
    try:
        start_code_app(Api(served.server))
        seen = drive(served, second, "typing_while_another_window_switches", first=str(first))
    finally:
        served.server.stop()
    typed = seen["typed"]
    # Nothing of B's run in the first project, in either window or on disk.
    assert (seen["loggingInB"], seen["loggingInA"], seen["loggingDirtyInB"]) == (logging_py, logging_py, "false"), seen
    assert (first / "src" / "logging.py").read_text() == logging_py
    # What db.py took is the start of the run; the rest is said to be dropped.
    kept = seen["dbInB"].removeprefix("DB = None\n")
    assert typed.startswith(kept), (typed, seen["dbInB"])
    # Every key a document of the page got is in db.py or said to be dropped; a key the browser got
    # between two documents reached none.
    said = re.search(r"(\d+) keys? pressed while the window changed projects", seen["noticeInB"])
    dropped = int(said.group(1)) if said else 0
    assert seen["received"] <= len(kept) + dropped <= len(typed), (typed, kept, seen["received"], seen["noticeInB"])


def test_a_window_that_missed_the_ends_of_two_switches_works_on_its_project_once_connected_again(server_env, project,
                                                                                                 workdir):
    other = git_project(workdir / "other", {"other.txt": "2\n"})
    make_active_project(server_env, other)
    make_active_project(server_env, project)
    served = Restartable(server_env)
    served.start()
    try:
        start_code_app(Api(served.server))
        seen = drive(served, project, "switch_ends_unheard", other=str(other), asks={"kill": served.kill_worker})
    finally:
        served.server.stop()
    assert seen["heldEnds"] >= 2 and seen["project"] == str(project)
    assert seen["disk"] == FILES["src/a.txt"] + "after the switches\n" == (project / "src" / "a.txt").read_text()
