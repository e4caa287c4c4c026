"""Which text a window of the code app's page shows and where its keys go: keys typed while a file
opens stay where the keyboard is, a reload right after typing brings back what was typed, a window's
tabs are its own across a reload and close only when closed, and a tab's mark agrees with the drafts.
Chromium scenarios of tests/e2e/browser/window_text_page.mjs against the real server and worker; every
scenario also fails on a console error, a page error or a failed request, and on a blank screenshot."""

import pytest

# The fixture is used by name.
from code_app_support import code_server  # noqa: F401
from code_app_support import requires_worker
from ide_page_support import drive, git_project
from test_follow_page import started

pytestmark = requires_worker


def project_of(workdir, files):
    return git_project(workdir / "repo", files)


def test_keys_typed_while_a_file_opens_stay_in_the_field_that_has_the_keyboard(code_server, server_env, workdir):
    names = ["lib/utils.js", "src/http.js", "lib/third.js", "lib/fourth.js",
             "a/one.txt", "b/two.txt", "c/three.txt", "d/four.txt", "e/five.txt", "f/six.txt"]
    files = {rel: f"// the text of {rel} {n}x\n" for n, rel in enumerate(names)}
    project = project_of(workdir, files)
    seen = drive("window_text_page", started(code_server, server_env, project), project, "keys_after_open", files=files)
    go_to, palette, dialog = seen["rounds"]
    assert go_to == {"kind": "go to file", "secondOpened": True}, seen["rounds"]
    assert palette["focus"] == {"in": "input", "name": "Command palette", "value": "zz"}, palette
    assert dialog["focus"] == {"in": "input", "name": "Line number", "value": "2"}, dialog
    assert seen["dirty"] == [], seen["dirty"]
    # Nothing took the keyboard after the last open: its file has it.
    assert seen["focusAfter"] == {"in": "editor"}
    assert seen["disk"] == files
    assert {rel: text for rel, text in seen["texts"].items() if text is not None} == \
        {rel: files[rel] for rel, text in seen["texts"].items() if text is not None}
    assert set(seen["tabs"]) == {str(project / rel) for rel in names}


def test_a_reload_right_after_typing_brings_back_every_character_without_a_conflict(code_server, server_env, workdir):
    files = {"notes.txt": "first line\n"}
    project = project_of(workdir, files)
    seen = drive("window_text_page", started(code_server, server_env, project), project, "reload_after_typing",
                 files=files)
    for reload in seen["reloads"]:
        assert reload["text"] == reload["expected"], "\n".join(map(repr, seen["reloads"]))
        assert reload["bar"] == "" and reload["tabs"] == [str(project / "notes.txt")], seen["reloads"]


def numbered(count):
    return {f"f{n:02}.txt": f"file {n}\n" for n in range(count)}


def test_a_window_keeps_all_its_tabs_in_their_order_across_a_reload(code_server, server_env, workdir):
    files = numbered(17)
    project = project_of(workdir, files)
    seen = drive("window_text_page", started(code_server, server_env, project), project, "tabs_kept_across_reload",
                 files=files)
    tabs = [str(project / rel) for rel in files]
    assert seen["before"] == tabs
    assert seen["after"] == tabs
    assert seen["active"] == tabs[-1]


@pytest.mark.long
def test_one_close_closes_that_tab_alone_in_every_window_and_each_keeps_the_rest_across_a_reload(
        code_server, server_env, workdir):
    files = numbered(14)
    project = project_of(workdir, files)
    seen = drive("window_text_page", started(code_server, server_env, project), project, "one_close_closes_one_tab",
                 files=files, closed="f05.txt")
    rest = [str(project / rel) for rel in files if rel != "f05.txt"]
    assert seen["afterClose"] == [rest, rest]
    assert seen["afterReload"] == [rest, rest]


def test_a_tab_s_marks_review_and_the_projects_count_agree_on_the_drafts(code_server, server_env, workdir):
    files = {"notes.txt": "first line\n"}
    project = project_of(workdir, files)
    seen = drive("window_text_page", started(code_server, server_env, project), project, "marks_agree", files=files)
    marks = seen["marks"]
    for name in ("typedAndTakenBack", "sameTextOnDisk", "reloaded"):
        assert (marks[name]["label"], marks[name]["dirty"], marks[name]["draftMark"]) == ("notes.txt", "false", ""), marks
        assert "unsaved draft" not in marks[name]["title"] and marks[name]["review"] == 0, marks
        assert "draft" not in marks[name]["projects"], marks
    typed = marks["typed"]
    assert (typed["label"], typed["dirty"], typed["review"]) == ("● notes.txt", "true", 1), marks
    assert "· 1 draft" in typed["projects"], marks
    assert seen["disk"] == "first line\nmore"


THREE = {"src/one.txt": "one\n", "src/two.txt": "two\n", "src/three.txt": "three\n"}


def test_a_file_closed_while_the_worker_still_opens_it_stays_closed_in_every_window(code_server, server_env, workdir):
    project = project_of(workdir, THREE)
    seen = drive("window_text_page", started(code_server, server_env, project), project, "closed_while_opening",
                 files=THREE)
    rest = [str(project / "src" / "one.txt"), str(project / "src" / "two.txt")]
    assert seen["afterClose"] == [rest, rest]
    assert seen["newWindow"] == rest


def test_an_announcement_made_before_a_close_brings_no_tab_back(code_server, server_env, workdir):
    project = project_of(workdir, THREE)
    seen = drive("window_text_page", started(code_server, server_env, project), project,
                 "stale_announcement_after_close", files=THREE)
    rest = [str(project / "src" / "one.txt"), str(project / "src" / "two.txt")]
    assert seen["added"] == [] and seen["tabs"] == rest and seen["reloaded"] == rest


def test_a_window_opened_during_a_close_elsewhere_does_not_show_the_closed_file(code_server, server_env, workdir):
    project = project_of(workdir, THREE)
    seen = drive("window_text_page", started(code_server, server_env, project), project, "new_window_during_a_close",
                 files=THREE)
    rest = [str(project / "src" / "one.txt"), str(project / "src" / "two.txt")]
    assert seen["first"] == rest and seen["newWindow"] == rest


@pytest.mark.long
def test_every_tab_has_its_marks_beyond_the_recent_files_the_worker_keeps(code_server, server_env, workdir):
    files = numbered(15)
    project = project_of(workdir, files)
    # Opened second and third of fifteen: by the last open both are past the dozen recent files.
    (project / "f01.txt").write_text("changed on disk\n")
    seen = drive("window_text_page", started(code_server, server_env, project), project,
                 "marks_beyond_the_recent_files", files=files)
    for window in ("first", "second", "secondReloaded"):
        changed, drafted = seen[window]["changed"], seen[window]["drafted"]
        assert changed["git"] == "modified" and "modified" in changed["title"], seen[window]
        assert drafted["draft"] == "true" and "unsaved draft" in drafted["title"], seen[window]
    # Window 2 holds no edit of its own: its tab shows the draft's mark, until a reload reads every tab
    # and its buffer, the draft, says it is edited.
    assert (seen["second"]["drafted"]["draftMark"], seen["second"]["drafted"]["dirty"]) == ("✎", "false"), seen["second"]
    reloaded = seen["secondReloaded"]["drafted"]
    assert (reloaded["draftMark"], reloaded["dirty"]) == ("", "true"), reloaded
    review = seen["review"]
    assert (review["label"], review["dirty"], review["review"]) == ("● f02.txt", "true", 1), review
    assert "· 1 draft" in review["projects"], review


def test_the_tab_in_front_stays_in_the_strip_s_view_as_the_window_narrows_and_widens(code_server, server_env, workdir):
    files = numbered(16)
    project = project_of(workdir, files)
    seen = drive("window_text_page", started(code_server, server_env, project), project,
                 "active_tab_in_view_on_resize", files=files)
    last, fifth = str(project / "f15.txt"), str(project / "f04.txt")
    assert [(size["width"], size["path"]) for size in seen["sizes"]] == \
        [(1280, last), (800, last), (1280, last), (640, fifth), (800, fifth)]
    assert all(size["inView"] for size in seen["sizes"]), seen["sizes"]
    assert all(size["overflows"] for size in seen["sizes"] if size["width"] <= 800), seen["sizes"]


def test_the_tab_in_front_before_a_reload_is_in_front_after_it_and_no_other_comes_forward(code_server, server_env,
                                                                                          workdir):
    files = numbered(6)
    project = project_of(workdir, files)
    seen = drive("window_text_page", started(code_server, server_env, project), project,
                 "front_tab_kept_across_reload", files=files, front="f02.txt")
    front = str(project / "f02.txt")
    assert seen["fronts"] == [front] and seen["active"] == front, seen["fronts"]
    kept = [rel for rel in files if rel != "f02.txt"]
    assert sorted(seen["dirty"]) == sorted(str(project / rel) for rel in kept)
    assert seen["texts"] == {rel: files[rel] + ("" if rel == "f02.txt" else "kept ") for rel in files}
