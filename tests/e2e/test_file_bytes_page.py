"""A save writes the bytes the person sees and nothing else: files of every byte shape in the code
app's editor in Chromium (tests/e2e/browser/file_bytes_page.mjs) against the real server and worker,
one character typed at the start of each and saved each way the page saves. The bytes on disk then
differ from the old ones by exactly that character, or the save did not happen and the page said why."""

import json

import pytest

from apps_support import Api
# The fixtures are used by name.
from code_app_support import code_server  # noqa: F401
from code_app_support import requires_worker, start_code_app
from editor_channel_support import make_active_project
from ide_page_support import drive, git_project
from test_recovery_page import Restartable

pytestmark = requires_worker

BOM = b"\xef\xbb\xbf"
# Shape -> (bytes, whether it is UTF-8 text the editor may write).
SHAPES = {
    "lf": (b"one\ntwo\nthree\n", True),
    "bom": (BOM + "caf\u00e9 au lait\nsecond line\n".encode(), True),
    "crlf": (b"one\r\ntwo\r\nthree\r\n", True),
    "mixed": (b"first line\r\nsecond line\nthird line\r\nfourth line\n", True),
    "lone_cr": (b"one\rtwo\rthree\r", True),
    "no_final_newline": (b"one\ntwo", True),
    "nul": (b"one\x00two\nthree\n", True),
    "long_line": (b"x" * 100_000 + b"\nshort\n", True),
    "invalid_utf8": (b"caf\xe9 and more\n", False),
    "utf16": ("\ufeffcaf\u00e9\n".encode("utf-16-le"), False),
    "binary": (bytes(range(256)) * 4, False),
}
WAYS = ["ctrl_s", "save_all", "review", "save_and_run", "auto_save", "restored"]
NOT_UTF8 = "is not UTF-8 text; writing the text shown would change its bytes"


def typed_at_start(data):
    """The bytes with one Z typed at the start of the text (after a byte-order mark)."""
    at = len(BOM) if data.startswith(BOM) else 0
    return data[:at] + b"Z" + data[at:]


def corpus_files():
    files = {f"{way}/{shape}.txt": data for way in WAYS for shape, (data, _) in SHAPES.items()}
    files[".code_zov/run_profiles.json"] = json.dumps({"version": 1, "profiles": [
        {"profileId": "shapes", "runner": "custom", "include": ["save_and_run/*"], "exec": "/bin/true"}]})
    return files


@pytest.fixture
def restartable(workdir, server_env):
    root = git_project(workdir / "repo", corpus_files())
    make_active_project(server_env, root)
    served = Restartable(server_env)
    served.start()
    start_code_app(Api(served.server))
    yield served, root
    if served.server.proc.poll() is None:
        served.server.stop()


def test_every_byte_shape_saved_every_way_changes_by_the_character_typed_or_says_why(restartable):
    served, project = restartable
    rows = [{"rel": f"{way}/{shape}.txt", "way": way, "shape": shape} for way in WAYS for shape in SHAPES]
    seen = drive("file_bytes_page", served, project, "corpus", asks={"kill": served.kill_worker_until_replaced},
                 rows=rows)
    wrong = []
    for row in seen["rows"]:
        data, text = SHAPES[row["shape"]]
        written = (project / row["rel"]).read_bytes()
        if text:
            expected = (typed_at_start(data), True)
            got = (written, row["typed"])
        else:
            # Not typed into, not written, and the tab says why; so does Ctrl+S, also after a restart.
            said = [row["note"]] + ([row["said"], row["restoredNote"]] if row["way"] == "restored" else
                                    [row["said"]] if row["way"] == "ctrl_s" else [])
            expected = (data, False, True)
            got = (written, row["typed"], all(NOT_UTF8 in text for text in said))
        if got != expected:
            wrong.append((row["rel"], row.get("said"), row.get("note"), written[:80]))
    assert wrong == []


@pytest.fixture
def project_of(workdir, code_server, server_env):
    def made(files):
        root = git_project(workdir / "repo", files)
        make_active_project(server_env, root)
        start_code_app(Api(code_server))
        return root
    return made


def test_a_utf8_file_with_a_byte_order_mark_keeps_it_when_saved(code_server, project_of):
    data = SHAPES["bom"][0]
    project = project_of({"bom.txt": data})
    seen = drive("file_bytes_page", code_server, project, "typed_and_saved", rel="bom.txt")
    assert (seen["typed"], seen["said"]) == (True, "Saved.")
    assert (project / "bom.txt").read_bytes() == typed_at_start(data)


def test_mixed_line_endings_stay_on_the_lines_not_edited_and_the_tab_says_what_a_new_line_gets(code_server, project_of):
    data = SHAPES["mixed"][0]
    project = project_of({"mixed.txt": data, "lone.txt": SHAPES["lone_cr"][0]})
    seen = drive("file_bytes_page", code_server, project, "typed_and_saved", rel="mixed.txt")
    assert seen["note"] == "Line endings CRLF, LF: the lines you do not edit keep theirs; a new line ends with LF."
    assert seen["said"] == "Saved."
    assert (project / "mixed.txt").read_bytes() == typed_at_start(data)
    seen = drive("file_bytes_page", code_server, project, "typed_and_saved", rel="lone.txt")
    assert seen["note"] == "Line endings CR: the lines you do not edit keep theirs; a new line ends with CR."
    assert (project / "lone.txt").read_bytes() == typed_at_start(SHAPES["lone_cr"][0])


def test_a_file_that_is_not_utf8_text_gone_from_disk_stays_read_only_after_a_reload_and_is_not_written(
        code_server, project_of):
    data = SHAPES["utf16"][0]
    project = project_of({"enc/utf16.txt": data})
    seen = drive("file_bytes_page", code_server, project, "gone_and_reloaded", rel="enc/utf16.txt",
                 asks={"move": lambda: (project / "enc" / "utf16.txt").rename(project / "utf16.moved")})
    refusal = f"utf16.txt {NOT_UTF8}"
    assert seen["note"] == seen["restoredNote"] == f"Read-only: {refusal}."
    assert (seen["typed"], seen["said"]) == (False, f"Not saved: {refusal}.")
    assert not (project / "enc" / "utf16.txt").exists() and (project / "utf16.moved").read_bytes() == data


@pytest.mark.parametrize("shape", ["bom", "lone_cr"])
def test_a_key_typed_as_a_draft_is_thrown_away_stays_where_it_was_typed_in_a_file_the_model_holds_otherwise(
        code_server, project_of, shape):
    data = SHAPES[shape][0]
    project = project_of({"a.txt": data})
    seen = drive("file_bytes_page", code_server, project, "key_after_a_discard", rel="a.txt")
    assert seen["typed"] is True
    assert seen["notice"] == "Changes discarded; what was typed here after the discard is kept."
    assert (seen["said"], (project / "a.txt").read_bytes()) == ("Saved.", data + b"K")
