"""The draft diff against difflib's matcher with no junk, on the same lines: edge cases, generated
edits, every line break, the character cap, the cache and the work budget."""

import difflib
import glob
import random

import pytest

from app.apps.code_zov import draft_diff_helper

BREAKS = ["\r\n", "\n", "\r", "\x0b", "\x0c", "\x1c", "\x1d", "\x1e", "\x85", "\u2028", "\u2029"]


def expected(draft, disk):
    old, new = disk.splitlines(), draft.splitlines()
    hunks, added, deleted = [], 0, 0
    for tag, i1, i2, j1, j2 in difflib.SequenceMatcher(None, old, new, autojunk=False).get_opcodes():
        if tag == "equal":
            continue
        lines = [{"type": "del-draft", "text": t} for t in old[i1:i2]] + [{"type": "add-draft", "text": t}
                                                                          for t in new[j1:j2]]
        hunks.append({"oldStart": i1 + 1, "oldLines": i2 - i1, "newStart": j1 + 1, "newLines": j2 - j1,
                      "lines": lines})
        added += j2 - j1
        deleted += i2 - i1
    return {"hunks": hunks, "summary": {"added": added, "deleted": deleted, "tracked": False}}


@pytest.fixture(autouse=True)
def fresh_cache(monkeypatch):
    monkeypatch.setattr(draft_diff_helper, "_DRAFT_CACHE", {})


def hunk(old_start, old_lines, new_start, new_lines, *lines):
    return {"oldStart": old_start, "oldLines": old_lines, "newStart": new_start, "newLines": new_lines,
            "lines": [{"type": kind, "text": text} for kind, text in lines]}


@pytest.mark.parametrize("disk, draft, hunks", [
    ("a\nb\n", "a\nb\n", []),
    ("a\nb\n", "a\r\nb\r\n", []),
    ("a\nb\n", "a\nb", []),
    ("", "x\ny\n", [hunk(1, 0, 1, 2, ("add-draft", "x"), ("add-draft", "y"))]),
    ("x\ny\n", "x\n", [hunk(2, 1, 2, 0, ("del-draft", "y"))]),
    ("a\nb\nc\n", "a\nX\nc\n", [hunk(2, 1, 2, 1, ("del-draft", "b"), ("add-draft", "X"))]),
    ("a\nb\na\n", "a\n", [hunk(2, 2, 2, 0, ("del-draft", "b"), ("del-draft", "a"))]),
    ("x\n", "x\ny\nx\n", [hunk(2, 0, 2, 2, ("add-draft", "y"), ("add-draft", "x"))]),
    ("a\nb\nc\nd\n", "c\nd\na\nb\n", [hunk(1, 0, 1, 2, ("add-draft", "c"), ("add-draft", "d")),
                                      hunk(3, 2, 5, 0, ("del-draft", "c"), ("del-draft", "d"))]),
    ("a\n\n\nb", "a\n\nb\n", [hunk(3, 1, 3, 0, ("del-draft", ""))]),
    ("A\n", "a\n", [hunk(1, 1, 1, 1, ("del-draft", "A"), ("add-draft", "a"))]),
    ("a \n", "a\n", [hunk(1, 1, 1, 1, ("del-draft", "a "), ("add-draft", "a"))]),
])
def test_the_edge_cases(disk, draft, hunks):
    result = draft_diff_helper.compute_draft_diff("/p/f.txt", draft, disk)
    assert result == expected(draft, disk)
    assert result["hunks"] == hunks
    assert "error" not in result and result["summary"]["tracked"] is False


@pytest.mark.parametrize("line_break", BREAKS)
def test_every_line_break_cuts_a_line_and_only_the_break_changes_nothing(line_break):
    disk = "one\ntwo\n\nthree\n"
    draft = disk.replace("\n", line_break)
    assert draft_diff_helper.compute_draft_diff("/p/f", draft, disk)["hunks"] == []
    edited = f"one{line_break}TWO{line_break}{line_break}three"
    result = draft_diff_helper.compute_draft_diff("/p/f", edited, disk)
    assert result == expected(edited, disk)
    assert result["hunks"] == [hunk(2, 1, 2, 1, ("del-draft", "two"), ("add-draft", "TWO"))]


def test_line_separators_inside_a_line_are_breaks_but_other_controls_are_not():
    disk = "a\tb\x1fc\n"
    draft = "a\tb\x1fc\u2028d"
    assert draft_diff_helper.compute_draft_diff("/p/f", draft, disk)["hunks"] == [
        hunk(2, 0, 2, 1, ("add-draft", "d"))]


def edit(rng, lines, alphabet):
    lines = list(lines)
    for _ in range(rng.randint(0, 6)):
        kind = rng.choice("idrm")
        at = rng.randint(0, len(lines))
        if kind == "i":
            lines[at:at] = [rng.choice(alphabet) for _ in range(rng.randint(1, 4))]
        elif kind == "d":
            del lines[at:at + rng.randint(1, 4)]
        elif kind == "r" and at < len(lines):
            lines[at] = rng.choice(alphabet)
        elif kind == "m" and lines:
            moved = lines[at:at + 3]
            del lines[at:at + 3]
            spot = rng.randint(0, len(lines))
            lines[spot:spot] = moved
    return lines


# Lines found more often than the limit are matched pair by pair, the others from their runs; both
# ways and their mixtures must give difflib's blocks.
@pytest.mark.parametrize("limit", [0, 1, 3, 8])
@pytest.mark.parametrize("seed", range(150))
def test_generated_edits_match_difflib(monkeypatch, seed, limit):
    monkeypatch.setattr(draft_diff_helper, "RARE_LINE_LIMIT", limit)
    rng = random.Random(seed)
    # Few distinct lines, so that equal runs compete and the tie rules decide.
    alphabet = ["", "a", "b", "}", "  return x", "\u00e9\U0001F600"][:rng.randint(2, 6)]
    disk_lines = [rng.choice(alphabet) for _ in range(rng.randint(0, 40))]
    draft_lines = edit(rng, disk_lines, alphabet)
    line_break = rng.choice(BREAKS)
    disk = "\n".join(disk_lines) + rng.choice(["", "\n"])
    draft = line_break.join(draft_lines) + rng.choice(["", line_break])
    assert draft_diff_helper.compute_draft_diff(f"/p/{seed}", draft, disk) == expected(draft, disk)


@pytest.mark.parametrize("seed", range(40))
def test_longer_texts_with_skewed_lines_match_difflib(monkeypatch, seed):
    rng = random.Random(1000 + seed)
    monkeypatch.setattr(draft_diff_helper, "RARE_LINE_LIMIT", rng.choice([2, 8]))
    # A few lines are very common (blank lines, closing braces), most are rare.
    common = ["", "}", "    pass", "  end"]
    disk_lines = [rng.choice(common) if rng.random() < 0.4 else f"line {rng.randint(0, 300)}"
                  for _ in range(rng.randint(100, 600))]
    draft_lines = edit(rng, edit(rng, disk_lines, common + ["new"]), common)
    disk, draft = "\n".join(disk_lines), "\n".join(draft_lines) + "\n"
    assert draft_diff_helper.compute_draft_diff(f"/p/long{seed}", draft, disk) == expected(draft, disk)


def source_text(size):
    text = ""
    for name in sorted(glob.glob("/usr/lib/python3.11/*.py")):
        with open(name, encoding="utf-8", errors="replace") as handle:
            text += handle.read()
        if len(text) >= size:
            return text[:size]
    raise AssertionError("not enough source text")


@pytest.mark.parametrize("draft_len, disk_len, refused", [
    (1048576, 1048576, False), (1048577, 10, True), (10, 1048577, True), (1048576, 1048577, True)])
def test_the_cap_counts_characters_astral_ones_included(draft_len, disk_len, refused):
    def text(length):
        # Astral characters are one character each though they are four bytes in UTF-8.
        body = "".join(f"{n:08d}" + "\U0001F600" * 55 + "\n" for n in range(length // 64))
        return body + "x" * (length - len(body))
    draft, disk = text(draft_len), text(disk_len)[:-1] + "y"
    assert len(draft) == draft_len and len(disk) == disk_len
    result = draft_diff_helper.compute_draft_diff("/p/big", draft, disk)
    if refused:
        assert result == {"hunks": [], "summary": {"added": 0, "deleted": 0, "tracked": False},
                          "error": "File too large for live diff"}
        assert draft_diff_helper._DRAFT_CACHE == {}
    else:
        assert result == expected(draft, disk)
        assert result["hunks"] == [hunk(16384, 1, 16384, 1, ("del-draft", disk.splitlines()[-1]),
                                        ("add-draft", draft.splitlines()[-1]))]


def test_a_hit_is_the_same_object_and_entries_past_the_ttl_are_swept(monkeypatch):
    now = [5000.0]
    monkeypatch.setattr(draft_diff_helper.time, "time", lambda: now[0])
    first = draft_diff_helper.compute_draft_diff("/p/a", "x\n", "y\n")
    now[0] += 1.999
    assert draft_diff_helper.compute_draft_diff("/p/a", "x\n", "y\n") is first
    other = draft_diff_helper.compute_draft_diff("/p/b", "x\n", "y\n")
    assert other == first and other is not first
    now[0] += 0.001
    again = draft_diff_helper.compute_draft_diff("/p/a", "x\n", "y\n")
    assert again is not first and again == first
    # Each new draft text adds an entry; the ones two seconds old are gone once another is stored.
    now[0] += 2.0
    draft_diff_helper.compute_draft_diff("/p/a", "x\nz\n", "y\n")
    assert len(draft_diff_helper._DRAFT_CACHE) == 1


def test_a_source_file_with_edits_everywhere_matches_difflib():
    source = source_text(150_000)
    lines = source.splitlines(True)
    rng = random.Random(7)
    for _ in range(12):
        at = rng.randrange(len(lines))
        lines[at:at + rng.randint(0, 3)] = ["\n", "    x = 1\n"][:rng.randint(0, 2)]
    draft = "".join(lines)
    assert draft_diff_helper.compute_draft_diff("/p/src.py", draft, source) == expected(draft, source)


def test_the_repeated_line_file_is_refused_while_a_megabyte_source_edit_is_diffed():
    repeated = "}\n" * 15360
    edited = "}\n" * 7680 + "{\n" + "}\n" * 7679
    assert draft_diff_helper.compute_draft_diff("/p/r", edited, repeated)["error"] == "File too large for live diff"
    assert draft_diff_helper._DRAFT_CACHE == {}
    source = source_text(1048576)
    lines = source.splitlines(True)
    lines[len(lines) // 2] = "    changed = True\n"
    draft = "".join(lines)
    result = draft_diff_helper.compute_draft_diff("/p/s.py", draft, source)
    assert "error" not in result
    assert result["summary"]["added"] == 1 and result["summary"]["deleted"] == 1
    assert result["hunks"][0]["oldStart"] == len(lines) // 2 + 1
