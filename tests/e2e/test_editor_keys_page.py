"""The IDE page's editor for a person who keeps to the keyboard, in headless Debian chromium
(tests/e2e/browser/editor_keys_page.mjs) against the real server and worker, on a temporary git
repository: closing and reopening tabs, Back and Forward between places, Tab moving the keyboard, a
save during a conflict, notices that pass, and the scope line pinned over a long signature."""

import pytest

# The fixtures are used by name.
from code_app_support import active, code_server  # noqa: F401
from code_app_support import requires_worker
from ide_page_support import drive, git, git_project

pytestmark = requires_worker

BODY = "".join(f"        step_{n} = {n}\n" for n in range(1, 41))
API = ('"""Access checks for the API."""\nfrom fastapi import HTTPException\n\n\n'
       "class AccessPolicy(\n    BasePolicy,\n    metaclass=PolicyMeta,\n):\n"
       '    """Who may reach what."""\n\n'
       "    def check_access(\n        self,\n        user: str,\n        *,\n        strict: bool = False,\n"
       "    ) -> HTTPException | None:\n"
       '        """Whether the user may reach the resource."""\n' + BODY + "        return None\n\n\n"
       "def top_level(\n    request,\n    response,\n) -> HTTPException | None:\n"
       + BODY.replace("        ", "    ") + "    return None\n")
API_LINES = API.splitlines()

FILES = {
    "notes.txt": "first line\nsecond line\n",
    "src/app.py": "print('app')\n",
    "third.md": "# third\n",
    "lib.js": "// helpers\n" + "//\n" * 10 + "export function helper() {\n  return 1;\n}\n",
    "use.js": 'import { helper } from "./lib.js";\nhelper();\n',
    "api.py": API,
}


@pytest.fixture
def project(workdir):
    return git_project(workdir / "repo", FILES)


def test_keys_and_the_palette_close_and_reopen_tabs_and_unsaved_text_asks_first(active, project):
    seen = drive("editor_keys_page", active, project, "close_keys")
    # Ctrl+F4, as Ctrl+W, closes the browser's tab: the page offers only the key it receives.
    assert seen["tooltips"]["close"] == "Close: Alt+W", seen["tooltips"]
    assert seen["tooltips"]["tab"].startswith(str(project / "third.md")) and seen["tooltips"]["tab"].endswith("\nClose: Alt+W")
    assert seen["afterAltW"] == ["notes.txt", "app.py"] and seen["afterSecondAltW"] == ["notes.txt"], seen
    assert seen["reopened"] == ["notes.txt", "app.py", "third.md"], seen
    assert "Save the changes to third.md" in seen["asked"]
    assert seen["afterKeep"] == {"tabs": ["notes.txt", "app.py", "third.md"], "dirty": "true"}, seen
    assert seen["afterOthers"] == ["third.md"] and seen["afterAll"] == [], seen
    # Don't Save threw the unsaved text away; the tab reopened shows the file as it is.
    assert seen["reopenedLast"]["tabs"] == ["third.md"] and "unsaved" not in seen["reopenedLast"]["text"]
    assert (project / "third.md").read_text() == "# third\n"


def test_alt_left_and_alt_right_go_back_and_forward_between_the_places_the_cursor_jumped(active, project):
    seen = drive("editor_keys_page", active, project, "back_forward")
    # The tree opened lib.js, then use.js; F12 on line 2 went to the definition.
    assert seen["definition"] == "lib.js:12", seen
    assert seen["moves"] == ["use.js:2", "lib.js:1", "use.js:2", "lib.js:12"], seen
    assert (seen["goneTo"], seen["backFromGoTo"]) == ("third.md:1", "lib.js:12"), seen
    assert (seen["result"], seen["backFromResult"], seen["forwardToResult"]) == ("notes.txt:2", "lib.js:12", "notes.txt:2"), seen


def test_the_status_bar_says_while_tab_moves_the_keyboard_and_a_click_makes_tab_indent_again(active, project):
    seen = drive("editor_keys_page", active, project, "tab_moves_focus")
    assert seen["before"] is False and seen["shown"] == "Tab Moves Focus", seen
    assert "Ctrl+M" in seen["title"]
    assert seen["afterTab"] == {"inEditorText": False, "unchanged": True}, seen
    assert (seen["afterClick"], seen["indented"]) == (False, True), seen
    assert (seen["again"], seen["offAgain"]) == (True, False), seen


def test_ctrl_s_during_a_conflict_says_to_choose_first(active, project):
    def disk():
        (project / "notes.txt").write_text("written by another program\n")
    seen = drive("editor_keys_page", active, project, "conflict_save", asks={"disk": disk})
    assert "changed on disk" in seen["bar"] and "first" not in seen["bar"]
    assert "Choose Reload from disk, Overwrite or Compare first." in seen["afterSave"], seen["afterSave"]
    assert seen["barAfterOverwrite"] is False
    assert (project / "notes.txt").read_text().endswith("mine")


def test_news_in_the_notice_line_passes_and_a_bar_takes_its_place(active, project):
    git(project, "checkout", "-q", "-b", "other")
    (project / "notes.txt").write_text("first line\nsecond line on the other branch\n")
    git(project, "commit", "-q", "-am", "other")
    git(project, "checkout", "-q", "main")
    seen = drive("editor_keys_page", active, project, "passing_notices",
                 asks={"checkout": lambda: git(project, "checkout", "-q", "other")})
    for news, text in (("reloaded", "Reloaded: the file changed on disk."), ("saved", "Saved.")):
        assert seen[news]["text"] == text and seen[news]["gone"] is True, (news, seen[news])
        # A few seconds: long enough to read.
        assert 2000 <= seen[news]["stayedMs"] <= 12_000, (news, seen[news])
    assert seen["underDeleted"] == ""


def test_the_pinned_scope_lines_show_the_def_line_of_a_signature_over_several_lines(active, project):
    in_method = API_LINES.index("        step_30 = 30") + 1
    in_function = len(API_LINES) - 5
    seen = drive("editor_keys_page", active, project, "pinned_signature",
                 scrollTo={"method": in_method, "function": in_function})
    assert [line.strip() for line in seen["pinned"]["method"]] == ["class AccessPolicy(", "def check_access("], seen
    assert [line.strip() for line in seen["pinned"]["function"]] == ["def top_level("], seen


TYPED = "w1x2"
AHEAD = {**{f"ahead/{name}.txt": f"{name} text mark-{n}-q7\n" for n, name in enumerate(("slow", "fast", "unheld", "behind", "front"))},
         "ahead/line.txt": "line text mark-5-q7\nsecond line\n"}


def test_keys_typed_right_after_an_open_go_into_the_file_once_it_is_shown(active, project):
    for rel, text in AHEAD.items():
        (project / rel).parent.mkdir(exist_ok=True)
        (project / rel).write_text(text)
    seen = drive("editor_keys_page", active, project, "keys_ahead_of_the_text", files=AHEAD, typed=TYPED)
    for name, rel in (("goToFile60ms", "ahead/slow.txt"), ("goToFileFast", "ahead/fast.txt"),
                      ("goToFileNothingHeld", "ahead/unheld.txt"), ("unreadTabFast", "ahead/behind.txt")):
        assert seen["opens"][name] == {"text": TYPED + AHEAD[rel], "keyboard": {"in": "text"}}, (name, seen["opens"])
    assert seen["opens"]["goToFileLine"] == {"text": "line text mark-5-q7\n" + TYPED + "second line\n",
                                             "keyboard": {"in": "text"}, "frontKept": True}, seen["opens"]


def test_after_a_reload_go_to_file_keeps_the_keyboard_from_the_restored_editor(active, project):
    seen = drive("editor_keys_page", active, project, "go_to_file_during_restore", files={"notes.txt": FILES["notes.txt"]},
                 name="third.md")
    assert seen["untouched"] == {"in": "text"}, seen
    assert seen["keyboard"] == {"in": "input", "name": "Go to file", "value": "third.md"}, seen
    assert seen["text"] == FILES["notes.txt"]


def test_enter_in_go_to_file_before_its_list_opens_what_the_query_names_and_the_keys_after_wait_for_it(active, project):
    rounds = [{"query": "src/app.py", "typed": "xy", "hold": "exact", "opens": "src/app.py"},
              {"query": "thrd", "typed": "ab", "hold": True, "opens": "third.md"},
              {"query": "nosuch", "typed": "zq", "hold": True, "opens": None},
              {"query": "use.js", "typed": "cd", "hold": False, "opens": "use.js"}]
    seen = drive("editor_keys_page", active, project, "go_to_file_before_its_list", files=FILES, rounds=rounds)
    typed_into = {"in": "text"}
    box = {"in": "input", "name": "Go to file", "value": "nosuchzq"}
    assert seen["rounds"] == [
        {"query": "src/app.py", "text": "xy" + FILES["src/app.py"], "keyboard": typed_into, "strayKeys": []},
        {"query": "thrd", "text": "ab" + FILES["third.md"], "keyboard": typed_into, "strayKeys": []},
        {"query": "nosuch", "note": "No file matches “nosuch”.", "keyboard": box, "strayKeys": []},
        {"query": "use.js", "text": "cd" + FILES["use.js"], "keyboard": typed_into, "strayKeys": []},
    ], seen["rounds"]


def test_a_new_file_from_the_tree_takes_the_keyboard_and_what_is_typed_is_saved(active, project):
    made = iter(["appeared-1.txt", "appeared-2.txt"])

    def another_file():
        name = next(made)
        (project / name).write_text("made on disk\n")
        return name
    seen = drive("editor_keys_page", active, project, "new_file_takes_the_keys", typed="a line typed at once",
                 asks={"another file": another_file})
    for name in ("made-slowly.txt", "made-fast.txt"):
        assert seen["made"][name] == {"text": "a line typed at once", "keyboard": {"in": "text"}}, (name, seen["made"])
        assert (project / name).read_text() == "a line typed at once"


LINES = "".join(f"line {n}\n" for n in range(1, 41))
PLAY = "print('played')\n"


def test_keys_pressed_right_after_go_to_line_or_run_go_where_the_action_put_the_cursor(active, project):
    (project / "lines.txt").write_text(LINES)
    (project / "play_me.py").write_text(PLAY)
    seen = drive("editor_keys_page", active, project, "keys_after_an_action", lines="lines.txt", play="play_me.py",
                 playText=PLAY)
    assert seen["goToLine"] == {"line": 20, "atEnd": True}, seen["goToLine"]
    # Run took the file as F5 found it, with nothing to save; what was typed after went in after it.
    assert seen["play"] == "said: Running active file in terminal", seen
    assert seen["playText"] == "print('played')zz\n", seen["playText"]


def test_the_word_list_offers_the_files_own_words_and_stays_shut_in_a_comment_where_enter_breaks_the_line(active, project):
    (project / "other.py").write_text("T_template_test = 1\n")
    (project / "words.py").write_text("T_temporal = 2\n")
    seen = drive("editor_keys_page", active, project, "word_list", other="other.py", rel="words.py", code="T_tem",
                 comment="# try0 tttt", next="value = 3")
    assert "T_temporal" in seen["codeList"] and "T_template_test" not in seen["codeList"], seen["codeList"]
    assert seen["commentList"] is False
    assert seen["text"] == "T_temporal = 2\n# try0 tttt\nvalue = 3", seen["text"]
