"""The IDE page for a person who does not touch the mouse, in headless Debian chromium
(tests/e2e/browser/keys_page.mjs) against the real server and worker, on a temporary git repository:
keys that move between the editor, the terminal and the views, and where the keyboard lands."""

import json
import re
import shutil

import pytest

from app.apps.code_zov.code_server_identity import PINNED_CODE_SERVER_VERSION

# The fixtures are used by name.
from code_app_support import active, code_server  # noqa: F401
from code_app_support import requires_worker
from ide_page_support import drive, git, git_project

pytestmark = requires_worker

FILES = {"notes.txt": "first line\nsecond line\n", "src/app.py": "print('app')\n", "third.md": "# third\n"}


@pytest.fixture
def project(workdir):
    return git_project(workdir / "repo", FILES)


def test_the_terminal_takes_the_keyboard_and_always_gives_it_back(active, project):
    seen = drive("keys_page", active, project, "terminal_keys")
    assert (seen["start"], seen["afterShow"], seen["afterTab"]) == ("editor", "terminal", "terminal"), seen
    assert seen["afterEditorKey"] == "editor", seen
    assert seen["again"] == "terminal", seen
    assert seen["afterHide"] == {"focus": "editor", "panel": False}, seen
    assert seen["afterReshow"] == {"focus": "terminal", "panel": True}, seen
    assert "Ctrl+1" in seen["tooltip"] and "Ctrl+`" in seen["tooltip"]
    assert "typed" not in seen["notes"]


def test_keys_go_from_tab_to_tab_and_a_focused_tab_opens_with_enter_or_space(active, project):
    seen = drive("keys_page", active, project, "tab_keys")
    # From third.md, the last opened: on wraps to the first, back wraps to the last.
    assert seen["moves"] == ["notes.txt", "app.py", "notes.txt", "third.md", "notes.txt", "third.md", "app.py"]
    assert (seen["enter"], seen["space"], seen["focusAfterSpace"]) == ("notes.txt", "third.md", "editor")


# The keys a real Chromium window keeps for itself, as a person's keyboard presses them there (headed,
# under Xvfb, with X key events): its tab and window are closed (Ctrl+W, Ctrl+Shift+W, Ctrl+F4, Alt+F4),
# opened (Ctrl+T, Ctrl+N, Ctrl+Shift+N) or left for another tab (the rest); none reaches the page.
BROWSER_KEYS = ("Ctrl+W", "Ctrl+Shift+W", "Ctrl+F4", "Alt+F4", "Ctrl+T", "Ctrl+N", "Ctrl+Shift+N", "Ctrl+Tab",
                "Ctrl+Shift+Tab", "Ctrl+PageDown", "Ctrl+PageUp")


def names_a_browser_key(text):
    return [key for key in BROWSER_KEYS if re.search(r"(?<![\w+])" + re.escape(key) + r"(?![\w+])", text, re.IGNORECASE)]


def test_in_a_real_browser_window_the_editor_s_keys_reach_the_page_and_none_offered_is_the_browser_s(active, project):
    for tool in ("Xvfb", "xdotool"):
        assert shutil.which(tool), f"{tool} is installed by scripts/install-deps --tests"
    seen = drive("keys_page", active, project, "browser_keys", headed=True)
    # From third.md, the last opened: on wraps to the first, back; Alt+W closes notes.txt, Alt+Shift+T reopens it.
    assert seen["moves"] == [["ctrl+alt+Next", "notes.txt", 3], ["ctrl+alt+Next", "app.py", 3],
                             ["ctrl+alt+Prior", "notes.txt", 3], ["alt+w", "third.md", 2],
                             ["alt+shift+t", "notes.txt", 3]], seen["moves"]
    assert seen["browserKeysSeen"] == [] and seen["pages"] == {"count": 1, "closed": False}, seen
    assert seen["palette"]["View: Open Next Editor"] == "Ctrl+Alt+PageDown"
    assert seen["palette"]["View: Open Previous Editor"] == "Ctrl+Alt+PageUp"
    assert seen["palette"]["View: Close Editor"] == "Alt+W"
    assert seen["palette"]["View: Reopen Closed Editor"] == "Alt+Shift+T"
    assert seen["menus"]["tab"][0] == "Alt+W" and seen["menus"]["tree"] and seen["menus"]["terminal"], seen["menus"]
    offered = [*seen["palette"].values(), *(key for keys in seen["menus"].values() for key in keys), *seen["tooltips"]]
    assert [(text, names_a_browser_key(text)) for text in offered if names_a_browser_key(text)] == []


def test_a_view_s_key_brings_the_keyboard_into_it_and_it_stays_there_when_its_control_goes(active, project):
    for rel in ("notes.txt", "src/app.py"):
        (project / rel).write_text((project / rel).read_text() + "changed\n")
    seen = drive("keys_page", active, project, "focus_stays")
    assert seen["views"] == {"Control+Shift+E": "side", "Control+Shift+G": "side", "Control+Shift+D": "side",
                             "Control+Shift+X": "side", "Control+Comma": "side", "Control+Shift+M": "panel"}, seen
    # The row now in the staged one's place.
    assert seen["afterStage"] == {"in": "side", "title": "Open the changes of src/app.py"}, seen
    assert seen["afterProfileSave"] == {"in": "side", "label": "Run api"}, seen
    assert seen["afterUndo"] == {"in": "side", "label": "Search"}, seen


def sleeper_profile(project):
    """A run profile whose program runs until it is stopped."""
    (project / ".code_zov").mkdir(exist_ok=True)
    profile = {"profileId": "sleeper", "runner": "custom", "include": ["sleeper.py"],
               "exec": "/usr/bin/python3 -c 'import time; time.sleep(600)'", "showSaveWarning": False}
    (project / ".code_zov" / "run_profiles.json").write_text(json.dumps({"version": 1, "profiles": [profile]}))


def test_after_an_action_whose_control_goes_the_keyboard_is_on_what_comes_next(active, project):
    sleeper_profile(project)
    seen = drive("keys_page", active, project, "focus_after_actions")
    assert seen["after"] == {"delete": "row third.md", "discardAll": "editor", "stop": "Run sleeper",
                             "sideBarHidden": "editor", "sideBarShown": "row third.md",
                             "explorerKey": "row src/app.py"}, seen["after"]


def test_a_page_zoomed_to_200_percent_keeps_the_editor_and_the_status_bar_usable(active, project):
    seen = drive("keys_page", active, project, "zoomed")
    # Some ten lines of 19 px, and the panel still there, smaller.
    assert seen["sizes"]["editor"] >= 170 and seen["sizes"]["panel"] >= 80, seen["sizes"]
    assert seen["sizes"]["cut"] == [], seen["sizes"]


def contrast(a, b):
    """WCAG's contrast of two CSS rgb() colours."""
    def luminance(colour):
        channels = [int(value) / 255 for value in re.findall(r"\d+", colour)[:3]]
        r, g, b = [c / 12.92 if c <= 0.03928 else ((c + 0.055) / 1.055) ** 2.4 for c in channels]
        return 0.2126 * r + 0.7152 * g + 0.0722 * b
    light, dark = sorted((luminance(a), luminance(b)), reverse=True)
    return (light + 0.05) / (dark + 0.05)


def test_line_numbers_read_at_4_5_to_1_in_the_light_and_the_dark_theme(active, project):
    seen = drive("keys_page", active, project, "line_numbers")
    for scheme, colours in seen["colours"].items():
        assert contrast(colours["numbers"], colours["background"]) >= 4.5, (scheme, colours)
        assert contrast(colours["active"], colours["background"]) >= 4.5, (scheme, colours)


def test_a_chosen_theme_colours_every_window_and_stays_after_a_project_switch(active, project, workdir):
    other = git_project(workdir / "other", {"b.txt": "b\n"})
    seen = drive("keys_page", active, project, "theme_windows", other=str(other))
    assert seen["otherWindow"] == seen["chosen"] == seen["afterSwitch"] == {"theme": "github-dark", "kind": "dark"}, seen
    assert seen["current"] == "GitHub Dark"


def test_the_tab_shown_is_in_view_among_many_and_the_wheel_scrolls_the_strips(active, project):
    files = [f"file-with-a-long-name-{n:02}.txt" for n in range(1, 13)]
    for name in files:
        (project / name).write_text(name + "\n")
    seen = drive("keys_page", active, project, "many_tabs", files=files)
    assert (seen["lastInView"], seen["firstInView"], seen["lastTerminalInView"]) == (True, True, True), seen
    assert seen["wheeled"] > 0 and seen["afterEdit"] == seen["wheeled"] and seen["terminalsWheeled"] is True


def test_notices_go_once_they_stop_being_true(active, project):
    def disk():
        (project / "notes.txt").write_text("written by another program\n")
    seen = drive("keys_page", active, project, "stale_notices", asks={"disk": disk})
    assert "restored" in seen["restored"] and seen["afterEdit"] == ""
    assert seen["compareNote"].startswith("Left: the file on disk")
    assert seen["afterOverwrite"].startswith("Saved") and seen["sides"] is True
    assert (project / "notes.txt").read_text().endswith("draft more")


def test_ctrl_b_hides_and_shows_the_side_bar_and_the_status_bar_shows_the_cursor(active, project):
    seen = drive("keys_page", active, project, "side_bar_and_cursor")
    assert seen["sideShown"] == [True, False, True]
    assert (seen["cursor"], seen["moved"]) == ("Ln 3, Col 1", "Ln 2, Col 12")
    assert seen["notes"].startswith("first line\nsecond line")


def test_an_empty_editor_says_how_to_open_a_file_search_and_run(active, project):
    seen = drive("keys_page", active, project, "empty_editor")
    assert seen["empty"] == ["Open a file Ctrl+P", "Search the project Ctrl+Shift+F", "Run the file in front F5"]
    assert (seen["withTab"], seen["closed"]) == (False, True)


def test_the_search_view_keeps_room_for_its_fields_in_an_800_by_600_window(active, project):
    seen = drive("keys_page", active, project, "narrow_search")
    assert seen["widths"]["side"] >= 240 and seen["widths"]["field"] >= 120, seen["widths"]


def test_a_diff_opens_at_its_first_change_and_keys_go_from_change_to_change(active, project):
    lines = [f"line {n}" for n in range(1, 121)]
    (project / "long.txt").write_text("\n".join(lines) + "\n")
    git(project, "add", "long.txt")
    git(project, "commit", "-q", "-m", "long")
    lines[69] = "changed seventy"
    lines[99] = "changed hundred"
    (project / "long.txt").write_text("\n".join(lines) + "\n")
    seen = drive("keys_page", active, project, "diff_changes")
    assert seen["opened"]["cursor"] == 70 and seen["opened"]["top"] <= 70 <= seen["opened"]["bottom"], seen
    assert (seen["next"], seen["previous"], seen["button"]) == (100, 70, 100)


def test_the_tree_s_open_folders_come_back_after_a_reload(active, project):
    (project / "src" / "deep").mkdir()
    (project / "src" / "deep" / "inner.txt").write_text("inner\n")
    seen = drive("keys_page", active, project, "tree_reload")
    assert (seen["reopened"], seen["expanded"]) == (True, "true")


def brightness(colour):
    return sum(int(value) for value in re.findall(r"\d+", colour)[:3]) / 3


def test_the_app_shell_s_header_follows_a_dark_theme_chosen_in_a_light_system(active, project):
    seen = drive("keys_page", active, project, "shell_header")
    assert brightness(seen["before"]["background"]) > 200
    assert brightness(seen["after"]["background"]) < 60 and brightness(seen["after"]["text"]) > 150, seen


def test_the_extensions_and_problems_views_say_in_a_line_what_is_missing_and_the_rest_on_asking(active, project):
    seen = drive("keys_page", active, project, "code_server_note")
    assert len(seen["extensions"]) == 1 and seen["extensions"] == seen["problemsView"]
    assert seen["problemsView"][0] == (f"Extensions and Python's problems need code-server {PINNED_CODE_SERVER_VERSION}, "
                                       "which is not installed. Details")
    details = seen["details"]["text"]
    assert seen["details"]["expanded"] == "true" and "cannot be installed here" in details
    assert f"install code-server {PINNED_CODE_SERVER_VERSION} by hand into /" in details


def exiting_profiles(project):
    """Two run profiles whose programs end at once: "good" with status 0, "bad" with 3."""
    (project / ".code_zov").mkdir(exist_ok=True)
    profiles = [{"profileId": name, "runner": "custom", "include": [name + ".py"],
                 "exec": f"/usr/bin/python3 -c 'raise SystemExit({code})'", "showSaveWarning": False}
                for name, code in (("good", 0), ("bad", 3))]
    (project / ".code_zov" / "run_profiles.json").write_text(json.dumps({"version": 1, "profiles": profiles}))


def test_a_run_that_ended_with_status_0_is_shown_as_a_success(active, project):
    exiting_profiles(project)
    seen = drive("keys_page", active, project, "exit_colours")
    good, bad, palette = seen["colours"]["good"], seen["colours"]["bad"], seen["palette"]
    assert (good["text"], bad["text"]) == ("Exited with status 0", "Exited with status 3")
    assert (good["colour"], bad["colour"]) == (palette["ok"], palette["danger"]), seen


def test_the_sentence_about_a_run_s_start_gives_way_to_its_end(active, project):
    exiting_profiles(project)
    seen = drive("keys_page", active, project, "exit_colours")
    assert seen["colours"]["good"]["lastRun"] == "good: Exited with status 0"
    assert seen["colours"]["bad"]["lastRun"] == "bad: Exited with status 3"


def test_go_to_definition_opens_the_file_that_defines_the_name(active, project):
    (project / "lib.js").write_text("// helpers\n\nexport function helper() {\n  return 1;\n}\n")
    (project / "use.js").write_text('import { helper } from "./lib.js";\nhelper();\n')
    seen = drive("keys_page", active, project, "definition_across_files")
    assert seen["opened"].endswith("/lib.js") and seen["cursor"].startswith("Ln 3,"), seen


def test_the_ide_has_the_keyboard_on_a_first_load_with_no_file_open(active, project):
    seen = drive("keys_page", active, project, "first_load_keys")
    assert (seen["frameFocused"], seen["goTo"]) == (True, True)


def test_the_search_results_move_with_the_arrows_as_the_tree_does(active, project):
    seen = drive("keys_page", active, project, "search_keys")
    order, files = seen["order"], seen["files"]
    first, second = files[0], files[1]
    # Every file matches "i" once or more: its head, then its matches.
    assert order[0] == first and order[1].startswith(first + " line ") and second in order
    # One row of the results is in the Tab order, with its Replace.
    assert seen["tabStops"] == 2
    assert (seen["fromBox"], seen["backToBox"]) == (first, "Search")
    # A page holds every row here: PageDown goes to the last, PageUp back to the first.
    assert seen["moves"] == [
        ["Tab", first, "true"], ["ArrowDown", order[1], "true"], ["ArrowDown", order[2], "true"],
        ["ArrowUp", order[1], "true"], ["ArrowLeft", first, "true"], ["ArrowLeft", first, "false"],
        ["ArrowDown", second, "false"], ["ArrowUp", first, "false"], ["ArrowRight", first, "true"],
        ["ArrowRight", order[1], "true"], ["Tab", "Replace", "true"], ["Tab", "outside", "true"],
        ["Shift+Tab", "Replace", "true"], ["Shift+Tab", order[1], "true"], ["End", order[-1], "true"],
        ["Home", first, "true"], ["PageDown", order[-1], "true"], ["PageUp", first, "true"],
        ["ArrowDown", order[1], "true"]]
    line = order[1].split(" line ")[1].split(":")[0]
    assert seen["opened"]["in"] == "editor" and seen["opened"]["cursor"].startswith(f"Ln {line},"), seen["opened"]


BAD_JSON = '{\n  "a": ,\n  "b": ,\n  "c": ,\n  "d": ,\n  "e": 1\n}\n'


def test_problems_and_history_rows_move_with_the_arrows_as_the_tree_s_do(active, project):
    (project / "bad.json").write_text(BAD_JSON)
    for number in range(1, 4):
        (project / "notes.txt").write_text(FILES["notes.txt"] + f"change {number}\n")
        git(project, "commit", "-q", "-am", f"change {number}")
    seen = drive("keys_page", active, project, "list_keys", bad="bad.json", commits=4)
    problems = seen["problemRows"]
    assert len(problems) >= 4 and all(row.startswith("error bad.json:") for row in problems), problems
    # One row in the Tab order, with its Mention.
    assert seen["problemStops"] == ["problem-open", "problem-mention"]
    mention = "Mention " + problems[1].split(" ")[1].rstrip(":")
    assert seen["problemMoves"] == [
        ["Tab", problems[0]], ["ArrowDown", problems[1]], ["ArrowDown", problems[2]], ["ArrowUp", problems[1]],
        ["End", problems[-1]], ["Home", problems[0]], ["ArrowDown", problems[1]], ["Tab", mention],
        ["Shift+Tab", problems[1]]]
    assert seen["afterRedraw"] == problems[1]
    line = problems[1].split(":")[1]
    assert seen["problemOpened"].startswith(f"Ln {line},"), seen["problemOpened"]
    commits = seen["commits"]
    assert commits == ["change 3", "change 2", "change 1", "start"]
    assert seen["historyStops"] == ["history-commit", "history-action"]
    assert seen["historyMoves"] == [
        ["ArrowDown", commits[1]], ["ArrowRight", commits[1]], ["ArrowRight", "notes.txt"], ["ArrowLeft", commits[1]],
        ["ArrowLeft", commits[1]], ["End", commits[-1]], ["Home", commits[0]], ["Tab", "Compare with working tree"],
        ["Shift+Tab", commits[0]]]
    assert seen["expanded"] == ["false"] * 4


SCHEMAS = ["packages/zod/src/v4/core/schemas.ts", "packages/zod/src/v3/schemas.ts",
           "packages/zod/src/v4/classic/schemas.ts", "packages/a/src/index.ts", "packages/b/src/index.ts"]


def test_tabs_whose_names_clash_show_the_folders_that_tell_them_apart(active, project):
    for rel in SCHEMAS:
        (project / rel).parent.mkdir(parents=True, exist_ok=True)
        (project / rel).write_text(f"// {rel}\n")
    seen = drive("keys_page", active, project, "same_named_tabs", files=["notes.txt", *SCHEMAS],
                 closed=[SCHEMAS[0], SCHEMAS[3]])
    tab = lambda label, hint: {"label": label, "hint": hint, "close": f"Close {label}" + (f" ({hint})" if hint else "")}
    assert seen["opened"] == [tab("notes.txt", ""), tab("schemas.ts", "core"), tab("schemas.ts", "v3"),
                              tab("schemas.ts", "classic"), tab("index.ts", "a/…"), tab("index.ts", "b/…")]
    assert seen["afterClose"] == [tab("notes.txt", ""), tab("schemas.ts", "v3"), tab("schemas.ts", "classic"),
                                  tab("index.ts", "")]


def test_f2_on_a_terminal_s_tab_renames_it(active, project):
    seen = drive("keys_page", active, project, "terminal_rename_key")
    assert seen["asked"] is True
    assert (seen["label"], seen["focus"]) == ("build", "build")


def test_the_sidebar_s_menu_opened_from_the_keyboard_is_under_its_button(active, project):
    seen = drive("keys_page", active, project, "sidebar_menu_keys")
    for size, place in seen["places"].items():
        button, menu = place["button"], place["menu"]
        assert abs(menu["top"] - button["bottom"]) <= 2, (size, place)
        # Under the button, moved left only as far as the window's edge asks.
        assert menu["left"] <= button["left"] + 1 and menu["right"] <= place["width"], (size, place)
        assert menu["right"] >= button["left"], (size, place)
        assert place["focused"] == "menuitem"


def test_the_palette_s_view_history_puts_the_keyboard_in_the_view(active, project):
    seen = drive("keys_page", active, project, "history_focus")
    assert seen["focus"] == {"in": "side", "view": True}


def test_a_question_asked_in_place_takes_the_keyboard_to_its_answers_and_back(active, project, workdir):
    other = git_project(workdir / "other", {"b.txt": "b\n"})
    seen = drive("keys_page", active, project, "inline_answers", other=str(other))
    assert (seen["asked"], seen["afterKeep"]) == ("Keep", "Discard changes")
    # Enter there asks again; Discard takes the changes, and the button with them: the keyboard goes to the editor.
    assert (seen["askedAgain"], seen["before"], seen["afterDiscard"]) == ("Keep", "Discard", "editor")
    assert (project / "notes.txt").read_text() == FILES["notes.txt"]
    assert (seen["projectAsked"], seen["afterCancel"], seen["said"]) == ("Switch", "Folder path", "Cancelled.")
    # The tree drew the asking row anew while the question was open: the keyboard comes back to it.
    assert (seen["modalAsked"], seen["afterModal"]) == ("Cancel", "third.md")


def test_a_run_stopped_from_the_run_view_says_stopped(active, project):
    sleeper_profile(project)
    seen = drive("keys_page", active, project, "stopped_run")
    assert seen["stopped"] == {"tab": "Stopped.", "row": "Stopped.", "status": "sleeper: Stopped."}
    # Another window of the project says so too.
    assert seen["otherWindow"] == "Stopped."


def test_the_ide_links_to_the_process_dashboard(active, project):
    seen = drive("keys_page", active, project, "dashboard_link")
    assert seen["link"] == {"href": "/zez/", "target": "_blank"} and seen["opened"] == "/zez/"
