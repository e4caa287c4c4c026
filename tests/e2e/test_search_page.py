"""Search, replace, go to file and the tree's file operations in the IDE page (headless Debian chromium
against the real server and worker, tests/e2e/browser/search_page.mjs), on a temporary git project
with a .gitignore: what the page shows is checked against rg, what it did against the disk."""

import os

import pytest

from apps_support import Api, start_apps_server
# The fixture is used by name.
from code_app_support import code_server  # noqa: F401
from code_app_support import debug_code_server  # noqa: F401
from code_app_support import requires_worker, RuntimeDebug, start_code_app, WORKER_DIR
from conftest import ROOT
from editor_channel_support import make_active_project
from ide_page_support import drive, git_project
from search_support import rg_counts, SLOW_FILES, SLOW_QUERY

pytestmark = requires_worker

SEARCHED = {
    ".gitignore": "build/\n*.log\n",
    "src/app.py": "needle = 1\nprint(needle, needle)\nNeedle = 2\n",
    "src/lib/tool.py": "def needles():\n    return 'needle'\n",
    "src/notes.txt": "a needle\nNeedle twice: needle\nneeedle\n",
    "vendor/dep.py": "needle from a dependency\n",
    "src/vendor/inner.txt": "needle nested\n",
    "src/run.log": "needle in an ignored file\n",
    "build/out.txt": "needle built\n",
    "docs/é.md": "café needle\n",
}

# (what the page is given, the same search for rg)
RUNS = [
    ({"query": "needle"}, ["-i", "-F", "needle"]),
    ({"query": "needle", "include": "*.py"}, ["-i", "-F", "-g", "*.py", "needle"]),
    ({"query": "needle", "include": "*.py, *.txt", "exclude": "vendor"},
     ["-i", "-F", "-g", "*.py", "-g", "*.txt", "-g", "!vendor", "needle"]),
    ({"query": "ne+dle\\b", "regex": True}, ["-i", "ne+dle\\b"]),
    ({"query": "ne+dle\\b", "regex": True, "include": "*.py, *.txt", "exclude": "vendor, *.log"},
     ["-i", "-g", "*.py", "-g", "*.txt", "-g", "!vendor", "-g", "!*.log", "ne+dle\\b"]),
    ({"query": "Needle", "matchCase": True}, ["-F", "Needle"]),
    ({"query": "needle", "wholeWord": True, "exclude": "./src/lib"}, ["-i", "-w", "-F", "-g", "!/src/lib", "needle"]),
]


def open_project(code_server, server_env, project):
    make_active_project(server_env, project)
    start_code_app(Api(code_server))


def test_searches_count_what_rg_counts_and_a_match_opens_selected(code_server, server_env, workdir):
    project = git_project(workdir / "repo", SEARCHED)
    open_project(code_server, server_env, project)
    seen = drive("search_page", code_server, project, "search", runs=[options for options, _ in RUNS])
    for (options, rg_args), run in zip(RUNS, seen["runs"]):
        expected = rg_counts(server_env["HOME"], project, *rg_args)
        assert expected, options
        assert run["counts"] == expected, options
        total = sum(expected.values())
        assert run["summary"].startswith(f"{total} result{'s' if total != 1 else ''} in {len(expected)} file"), run
    assert seen["badRegex"].startswith("Not a valid regular expression: ") and len(seen["badRegex"]) > 40
    # "café needle": é is two bytes in the file, one character in the editor.
    assert seen["opened"] == {"path": str(project / "docs/é.md"), "line": 1, "column": 1, "endLine": 1, "endColumn": 12}
    assert seen["marked"] == ["café needle"]
    assert seen["prefilled"] == "needle"
    assert seen["prefilledResults"] == rg_counts(server_env["HOME"], project, "-i", "-F", "needle")
    assert seen["selected"] == "café"
    assert seen["selectedResults"] == rg_counts(server_env["HOME"], project, "-i", "-F", "café") == {"docs/é.md": 1}


def test_a_search_cut_at_the_limit_says_so_and_searches_for_more(code_server, server_env, workdir):
    project = git_project(workdir / "repo", {".gitignore": "ignored/\n", "many/zz.txt": "zz\n" * 20_500,
                                             "few.txt": "zz\n", "ignored/zz.txt": "zz\n" * 10})
    open_project(code_server, server_env, project)
    seen = drive("search_page", code_server, project, "truncated")
    assert seen["truncated"].endswith("(truncated)") and seen["truncated"].startswith("20,000 results in ")
    assert seen["more"] == "20,501 results in 2 files" and seen["moreOffered"] is False
    assert (seen["rowsShown"], seen["moreRows"]) == (100, "Show 20,400 more matches")


# Root reads every file whatever its mode: the server runs without that override, as a user would.
AS_A_USER = ("setpriv", "--bounding-set=-dac_override,-dac_read_search",
             "--inh-caps=-dac_override,-dac_read_search", "--") if os.geteuid() == 0 else ()


def test_files_a_search_cannot_read_are_named_under_its_results(server_env, workdir):
    project = git_project(workdir / "repo", {"open.txt": "needle\n", "locked.txt": "needle\n",
                                             "closed/inner.txt": "needle\n"})
    (project / "locked.txt").chmod(0)
    (project / "closed").chmod(0)
    env = dict(server_env, PATH=f"{WORKER_DIR}:{os.environ['PATH']}")
    server = start_apps_server(env, ROOT, [ROOT / "app" / "apps"], wrapper=AS_A_USER)
    try:
        open_project(server, server_env, project)
        seen = drive("search_page", server, project, "unreadable")
    finally:
        server.stop()
        (project / "closed").chmod(0o755)
    assert seen["summary"] == "1 result in 1 file"
    assert seen["counts"] == {"open.txt": 1}
    assert seen["unreadable"] in ("Not searched, as they could not be read: locked.txt, closed.",
                                  "Not searched, as they could not be read: closed, locked.txt.")
    assert seen["unreadableAfter"] is None


LONG_LIST = 400


def test_a_long_list_holds_the_files_near_the_view_and_the_rest_come_by_scrolling_or_the_arrows(code_server,
                                                                                                  server_env, workdir):
    files = {f"f{index:03}.txt": "a needle\n" for index in range(LONG_LIST)}
    project = git_project(workdir / "repo", files)
    open_project(code_server, server_env, project)
    seen = drive("search_page", code_server, project, "longList", files=LONG_LIST)
    assert seen["summary"] == f"{LONG_LIST} results in {LONG_LIST} files"
    # What fills the view, and at most one addition of a hundred rows beyond it (far past a screen below).
    assert 0 < seen["shownFirst"] < 150
    assert seen["tabbedTo"]["previous"] == seen["tabbedFrom"] and seen["tabbedTo"]["label"] in files
    assert 0.8 < seen["heightFirst"] / seen["heightLast"] < 1.25
    assert seen["counts"] == rg_counts(server_env["HOME"], project, "-i", "-F", "needle")
    assert seen["opened"] == seen["lastRel"]


# One line of 1.5 MB (the file is streamed) and one of 200 KB (read whole, its matches editable), as
# minified bundles are, and their ignored source maps.
BUNDLE = "".join(f"function f{i}(){{return needle+'{'q' * 460}'}};" for i in range(3_000))
SMALL_BUNDLE = "".join(f"var v{i}=needle+'{'w' * 480}';" for i in range(400))


def test_every_match_of_a_minified_line_counts_and_shows_a_window_of_its_line(code_server, server_env, workdir):
    project = git_project(workdir / "repo", {".gitignore": "*.map\n", "dist/app.min.js": BUNDLE + "\n",
                                             "dist/app.min.js.map": "needle " * 1000, "lib/small.min.js": SMALL_BUNDLE})
    open_project(code_server, server_env, project)
    seen = drive("search_page", code_server, project, "minified", rel="dist/app.min.js")
    assert seen["counts"] == rg_counts(server_env["HOME"], project, "-i", "-F", "needle") == {
        "dist/app.min.js": 3_000, "lib/small.min.js": 400}
    assert seen["summary"] == "3,400 results in 2 files" and seen["truncated"] == "false"
    # A window of the line around the match, not the line: 75 bytes after it, and of the 75 before it the
    # last few, so that the match stays in sight.
    at = BUNDLE.index("needle", BUNDLE.index("function f1("))
    assert seen["second"] == "…" + BUNDLE[at - 8:at + 81]
    assert seen["marked"] == "needle" and seen["rows"] == 100 and seen["longest"] == 90
    assert seen["replaceable"] == {"dist/app.min.js": False, "lib/small.min.js": True}


# What a back-end component of the app does to show a search's matches in one window's editors.
HIGHLIGHT = """
from app.apps.code_zov.monaco_editor.editor_ws import emit_editor_search_highlight_from_backend
await emit_editor_search_highlight_from_backend(notice, client_instance_id=client)
result = True
"""
CLIENT = "client_searchhighlight000000000"


def test_a_back_end_search_marks_its_matches_in_the_open_file_until_it_ends(debug_code_server, server_env, workdir):
    project = git_project(workdir / "repo", {"src/app.py": SEARCHED["src/app.py"] + "needles\n"})
    open_project(debug_code_server, server_env, project)
    debug = RuntimeDebug(debug_code_server, debug_code_server.runtime_dir)

    def notice(active):
        payload = {"clientInstanceId": CLIENT, "active": active, "query": "needle", "isRegex": False,
                   "isCaseSensitive": True, "isWholeWords": True, "reason": "search", "source": "e2e"}
        return lambda: debug.eval_bound("", HIGHLIGHT, client=CLIENT, notice=payload)

    seen = drive("search_page", debug_code_server, project, "highlight", clientId=CLIENT,
                 asks={"highlight": notice(True), "clear": notice(False)})
    expected = rg_counts(server_env["HOME"], project, "-w", "-F", "needle")
    assert seen["highlighted"] == ["needle"] * expected["src/app.py"] == ["needle"] * 3
    assert seen["cleared"] is True


def test_cancel_and_typing_stop_a_running_search(code_server, server_env, workdir):
    project = git_project(workdir / "repo", {**SLOW_FILES, ".gitignore": "*.log\n", "hit.txt": "aab\nhit\n",
                                             "other.txt": "a hit\n", "skipped.log": "hit\n"})
    open_project(code_server, server_env, project)
    seen = drive("search_page", code_server, project, "cancel", slowQuery=SLOW_QUERY, quickQuery="hit")
    assert seen["runningRows"] >= 1
    assert seen["cancelled"].startswith("Search cancelled: ") and seen["cancelled"].endswith(" so far.")
    assert seen["cancelShown"] is False
    # The field searches as it is typed in, so a slow moment between typing and Enter makes two searches.
    assert seen["cancelEnds"] and all((end["method"], end["cancelled"]) == ("search.job.done", True)
                                      for end in seen["cancelEnds"])
    # The searches typed over ended cancelled; the last one typed ran to its end.
    ends = sorted(seen["typingEnds"], key=lambda end: int(end["correlationId"].rpartition("-")[2]))
    assert len(ends) >= 3
    assert [(end["method"], end["cancelled"]) for end in ends] == [("search.job.done", True)] * (len(ends) - 1) + \
        [("search.job.done", False)]
    assert seen["typed"]["counts"] == rg_counts(server_env["HOME"], project, "-i", "hit") == {"hit.txt": 1, "other.txt": 1}
    assert seen["typed"]["summary"] == "2 results in 2 files"


REPLACED = {
    ".gitignore": "*.log\n",
    "notes/a.txt": "alpha one\nalpha two, alpha three\n",
    "notes/b.txt": "café alpha\nbeta\nbeta again\n",
    "notes/c.txt": "ALPHA\n",
    "notes/d.txt": "alpha in the file that changes\n",
    "notes/skip.log": "alpha ignored\n",
}
FILES = ["notes/a.txt", "notes/b.txt", "notes/c.txt", "notes/d.txt"]


def test_replace_all_refuses_a_file_changed_since_the_search_and_undo_restores(code_server, server_env, workdir):
    project = git_project(workdir / "repo", REPLACED)
    open_project(code_server, server_env, project)
    seen = drive("search_page", code_server, project, "replace", files=FILES)
    assert seen["before"] == {"notes/a.txt": 3, "notes/b.txt": 1, "notes/c.txt": 1, "notes/d.txt": 1}
    changed = REPLACED["notes/d.txt"] + "changed after the search\n"
    assert seen["afterReplace"] == {
        "notes/a.txt": "omega one\nomega two, omega three\n",
        "notes/b.txt": "café omega\nbeta\nbeta again\n",
        "notes/c.txt": "omega\n",
        "notes/d.txt": changed,
    }
    assert seen["message"] == ("Replaced 5 matches in 3 files. notes/d.txt was not replaced: it changed since the "
                               "search.")
    assert "omega one" in seen["editor"] and seen["dirty"] == "false"
    assert seen["undoRefused"] == "Undo Replace was not done: notes/a.txt changed since the replace."
    assert seen["afterRefusedUndo"] == {**seen["afterReplace"],
                                        "notes/a.txt": seen["afterReplace"]["notes/a.txt"] + "edited after the replace\n"}
    assert seen["undoMessage"] == "Restored 3 files."
    assert seen["afterUndo"] == {**{rel: REPLACED[rel] for rel in FILES[:3]}, "notes/d.txt": changed}
    assert seen["beforeFile"] == seen["before"]
    assert seen["fileMessage"] == "Replaced 3 matches in 1 file."
    assert seen["afterFile"] == {**seen["afterUndo"], "notes/a.txt": seen["afterReplace"]["notes/a.txt"]}
    assert seen["afterFileCounts"] == {"notes/b.txt": 1, "notes/c.txt": 1, "notes/d.txt": 1}
    assert seen["beforeOne"] == {"notes/b.txt": 2}
    assert seen["afterOne"] == {"notes/b.txt": "café alpha\nomega\nbeta again\n"}
    assert (project / "notes/skip.log").read_text() == "alpha ignored\n"


ASKED = {"lib/application.js": "const ident = require('x');\nident.use(ident);\n", "lib/other.js": "ident()\n"}


def test_replace_all_in_one_file_asks_first_and_an_empty_replacement_says_it_deletes(code_server, server_env, workdir):
    project = git_project(workdir / "repo", ASKED)
    open_project(code_server, server_env, project)
    seen = drive("search_page", code_server, project, "replace_asks", files=list(ASKED))
    assert seen["before"] == {"lib/application.js": 3, "lib/other.js": 1}
    # Tab from the file's toggle reaches its Replace All, and Enter there only asks.
    assert seen["focused"] == "Replace All in lib/application.js"
    deleted = "with nothing? The replacement is empty, so the matches are deleted."
    buttons = ["Replace", "Cancel"]
    assert seen["fileAsked"] == {"title": "Replace All in lib/application.js", "buttons": buttons,
                                 "text": f"Replace 3 matches in lib/application.js {deleted}"}
    assert seen["afterCancel"] == ASKED
    assert seen["allAsked"] == {"title": "Replace All", "buttons": buttons, "text": f"Replace 4 matches in 2 files {deleted}"}
    # Enter in the Replace field asks the same question as the button, and a Cancel leaves every file.
    assert seen["enterAsked"] == {"title": "Replace All", "buttons": buttons,
                                  "text": "Replace 4 matches in 2 files with “name”?"}
    assert seen["afterEnter"] == seen["afterEnterCancel"] == ASKED
    assert seen["afterEnterFocus"] == "Replace"
    assert seen["namedAsked"] == {"title": "Replace All in lib/application.js", "buttons": buttons,
                                  "text": "Replace 3 matches in lib/application.js with “name”?"}
    assert seen["message"] == "Replaced 3 matches in 1 file."
    assert seen["afterReplace"] == {"lib/application.js": "const name = require('x');\nname.use(name);\n",
                                    "lib/other.js": "ident()\n"}


ELSEWHERE = {"docs/quickstart.md": "Install the tool.\nRun the tool.\n", "docs/guide.md": "The tool reads files.\n"}


def test_replace_all_refuses_a_file_with_unsaved_edits_in_another_window_and_names_it(code_server, server_env,
                                                                                      workdir):
    project = git_project(workdir / "repo", ELSEWHERE)
    open_project(code_server, server_env, project)
    seen = drive("search_page", code_server, project, "replace_unsaved_elsewhere", files=list(ELSEWHERE),
                 unsaved="docs/quickstart.md", typed="typed in the other window", query="tool", replacement="kit")
    assert seen["before"] == {"docs/quickstart.md": 2, "docs/guide.md": 1}
    assert seen["message"] == ("Replaced 1 match in 1 file. docs/quickstart.md was not replaced: it has unsaved "
                               "changes in another window.")
    assert seen["after"] == {**ELSEWHERE, "docs/guide.md": "The kit reads files.\n"}
    assert seen["left"] == {"docs/quickstart.md": 2}
    assert seen["typed"] == ELSEWHERE["docs/quickstart.md"] + "typed in the other window"
    assert (seen["otherText"], seen["otherDirty"]) == (seen["typed"], "true")
    assert seen["undoRefused"] == "Undo Replace was not done: docs/guide.md has unsaved changes in another window."
    assert seen["afterUndo"] == seen["after"]


ONE = {"lib/helpers/combineURLs.js": "export default function combineURLs(baseURL, relativeURL) {\n  return baseURL;\n}\n",
       "lib/core/buildFullPath.js": "// function combineURLs joins them\n"}


def test_one_matchs_replace_with_an_empty_field_asks_and_with_text_replaces_at_once(code_server, server_env,
                                                                                    workdir):
    project = git_project(workdir / "repo", ONE)
    open_project(code_server, server_env, project)
    seen = drive("search_page", code_server, project, "replace_one_asks", query="function combineURLs",
                 files=list(ONE), texts=ONE, replacement="function joinURLs")
    assert seen["before"] == {rel: 1 for rel in ONE}
    assert seen["focused"] == "Replace"
    assert seen["emptyAsked"] == {
        "title": "Replace", "buttons": ["Replace", "Cancel"],
        "text": "Replace 1 match in lib/helpers/combineURLs.js with nothing? The replacement is empty, so the matches "
                "are deleted."}
    assert seen["afterCancel"] == ONE
    assert seen["message"] == "Replaced 1 match in 1 file."
    after = {"lib/helpers/combineURLs.js": "export default (baseURL, relativeURL) {\n  return baseURL;\n}\n",
             "lib/core/buildFullPath.js": ONE["lib/core/buildFullPath.js"]}
    assert seen["afterDelete"] == after
    assert seen["namedAsked"] == {"replaced": "// function joinURLs joins them\n"}
    assert seen["afterNamed"] == {**after, "lib/core/buildFullPath.js": "// function joinURLs joins them\n"}


def test_go_to_file_matches_loosely_goes_to_a_line_and_puts_recent_files_first(code_server, server_env, workdir):
    project = git_project(workdir / "repo", {".gitignore": "ignored/\n", "README.md": "# r\n",
                                             "src/deep/name.py": "x = 1\n", "src/util.py": "a\nb\nc\nd\n",
                                             "src/dependency_manager.py": "", "ignored/deep_name.py": ""})
    open_project(code_server, server_env, project)
    seen = drive("search_page", code_server, project, "go_to_file")
    assert seen["first"] == "src/deep/name.py"
    # What git ignores is not offered.
    assert seen["found"] == ["src/deep/name.py"]
    assert seen["line"] == 3
    assert seen["recentFirst"] == ["src/util.py", "src/deep/name.py", "README.md"]


def test_go_to_file_opens_the_path_typed_before_a_recent_neighbour(code_server, server_env, workdir):
    helpers = "".join(f"line {n}\n" for n in range(1, 301))
    project = git_project(workdir / "repo", {"src/flask/helpers.py": helpers, "src/flask/debughelpers.py": "d\n",
                                             "lib/core/Axios.js": helpers, "lib/core/AxiosError.js": "e\n",
                                             "lib/axios.js": "a\n"})
    open_project(code_server, server_env, project)
    typed = ["src/flask/debughelpers.py", "src/flask/helpers.py", "lib/core/AxiosError.js", "lib/core/Axios.js:204",
             "helpers.py", "AxiosError.js", "Axios.js:12"]
    seen = drive("search_page", code_server, project, "go_to_exact_path", typed=typed)
    assert seen["opened"] == [
        {"first": "src/flask/debughelpers.py", "active": "src/flask/debughelpers.py", "line": 1},
        {"first": "src/flask/helpers.py", "active": "src/flask/helpers.py", "line": 1},
        {"first": "lib/core/AxiosError.js", "active": "lib/core/AxiosError.js", "line": 1},
        {"first": "lib/core/Axios.js", "active": "lib/core/Axios.js", "line": 204},
        {"first": "src/flask/helpers.py", "active": "src/flask/helpers.py", "line": 1},
        {"first": "lib/core/AxiosError.js", "active": "lib/core/AxiosError.js", "line": 1},
        {"first": "lib/core/Axios.js", "active": "lib/core/Axios.js", "line": 12},
    ]
    assert seen["listed"] == ["lib/core/Axios.js", "lib/axios.js", "lib/core/AxiosError.js"]


def test_file_operations_in_the_tree(code_server, server_env, workdir):
    project = git_project(workdir / "repo", {".gitignore": "*.log\n", "build.log": "made\n",
                                             "README.md": "# r\n", "src/open.py": "print('open')\n",
                                             "trash/one.txt": "1\n", "trash/two.txt": "2\n", "trash/three.txt": "3\n",
                                             "trash/keep.txt": "k\n"})
    open_project(code_server, server_env, project)
    seen = drive("search_page", code_server, project, "file_ops")
    assert seen["made"] and seen["moved"] and seen["unchangedRowKept"]
    assert not (project / "src/newdir").exists() and (project / "src/kept/renamed.txt").read_text() == ""
    # The tab keeps its unsaved edits under the new name.
    assert seen["oldTabs"] == 0 and seen["tabLabel"] == "● moved.py"
    assert "typed = 2" in seen["movedText"]
    assert seen["movedDisk"] == "print('open')\ntyped = 2\n" and not (project / "src/open.py").exists()
    assert seen["clipboard"] == "src/moved.py" and seen["clipboardPath"] == str(project / "src/moved.py")
    assert seen["pasted"] == [True, True, True, False]
    assert seen["folderOpen"] == "true" and (project / "src/kept/moved.py").is_file()
    assert seen["error"] == "Could not create README.md in src: a file or folder of that name is already there."
    assert seen["deleted"] == [False, False, False] and seen["kept"]
    assert seen["deletedTab"].startswith("one.txt was deleted.")
    assert seen["draggedTabs"] == [0, 1] and "typed = 2" in seen["draggedText"]
    assert (project / "trash/moved.py").read_text() == "print('open')\ntyped = 2\n" and not (project / "src/moved.py").exists()
