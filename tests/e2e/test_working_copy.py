"""Which text a file's tab holds (app/apps/code_zov/static/views/editor/working_copy.mjs), run in node: an
open's answer, another window's draft, the disk moved and a save elsewhere against the tab's own copy,
and the edits typed after a draft was thrown away made again on the disk's text."""

import pytest

from ide_page_support import node_check


def run(cases):
    return node_check("working_copy_check.mjs", cases)


# A copy with edits of this window's own, all sent: its text "m", edited from the disk text "d".
OWN = {"hash": "m", "base": "d", "dirty": True, "own": True, "known": ["d", "m"]}
# The same, its last edits not sent yet.
UNSENT = {**OWN, "unsent": True}
# A copy showing another window's draft "t" of the disk text "d".
SHOWN = {"hash": "t", "base": "d", "dirty": True, "own": False, "known": ["t", "d"]}
CLEAN = {"hash": "d", "base": "d", "dirty": False, "own": False, "known": ["d"]}

# (verdict, copy, the text that came, the verdict's answer)
VERDICTS = {
    "a first open takes the worker's text": (
        "afterOpen", {"hash": None}, {"hash": "t", "base": "d", "draft": True}, {"take": True, "dirty": True, "own": False}),
    "the same text stays this window's own": (
        "afterOpen", OWN, {"hash": "m", "base": "d", "draft": True}, {"take": True, "dirty": True, "own": True}),
    "a copy without own edits takes the newer draft": (
        "afterOpen", SHOWN, {"hash": "u", "base": "d", "draft": True}, {"take": True, "dirty": True, "news": "elsewhere"}),
    "a clean copy takes the disk that moved": (
        "afterOpen", CLEAN, {"hash": "e", "base": "e", "draft": False}, {"take": True, "dirty": False, "news": "disk"}),
    "own edits over an older text of theirs go to the worker": (
        "afterOpen", UNSENT, {"hash": "d", "base": "d", "draft": False}, {"keep": True, "send": True}),
    "own edits over an older draft of theirs go to the worker": (
        "afterOpen", {**UNSENT, "known": ["d", "k"]}, {"hash": "k", "base": "d", "draft": True}, {"keep": True, "send": True}),
    "own edits beside another window's draft keep both": (
        "afterOpen", OWN, {"hash": "t", "base": "d", "draft": True}, {"keep": True, "bar": "both"}),
    "own edits whose disk moved are the draft again and ask": (
        "afterOpen", OWN, {"hash": "e", "base": "e", "draft": False}, {"keep": True, "bar": "disk", "send": True}),
    "own edits all sent, the draft gone from the same disk: discarded": (
        "afterOpen", OWN, {"hash": "d", "base": "d", "draft": False}, {"take": True, "dirty": False, "news": "discarded"}),
    "another window's draft beside own edits keeps both": (
        "afterDraftElsewhere", OWN, {"hash": "t", "unsaved": True}, {"keep": True, "bar": "both"}),
    "another window back on the disk's text: own edits are the draft again": (
        "afterDraftElsewhere", OWN, {"hash": "d", "unsaved": False}, {"keep": True, "send": True}),
    "a copy showing a draft follows the newer one": (
        "afterDraftElsewhere", SHOWN, {"hash": "u", "unsaved": True}, {"take": True, "dirty": True, "news": "edited elsewhere"}),
    "a clean copy only says so": (
        "afterDraftElsewhere", CLEAN, {"hash": "t", "unsaved": True}, {"keep": True, "news": "edited elsewhere"}),
    "the same text as this window's is no news": (
        "afterDraftElsewhere", OWN, {"hash": "m", "unsaved": True}, None),
    "the disk at the base is no news": (
        "afterDiskMoved", OWN, {"hash": "d", "same": False}, None),
    "a clean copy follows the disk": (
        "afterDiskMoved", CLEAN, {"hash": "e", "same": False}, {"take": True, "dirty": False, "news": "disk"}),
    "edits the disk now holds are taken as saved": (
        "afterDiskMoved", OWN, {"hash": "m", "same": True}, {"take": True, "dirty": False, "news": "disk"}),
    "edits on a disk that moved ask": (
        "afterDiskMoved", OWN, {"hash": "e", "same": False}, {"keep": True, "bar": "disk"}),
    "this copy's text written elsewhere is saved": (
        "afterSavedElsewhere", OWN, "m", {"saved": True}),
    "an older text of this copy written: saved, the newer edits sent": (
        "afterSavedElsewhere", {**UNSENT, "known": ["d", "k"]}, "k", {"saved": True, "send": True}),
    "another text written under own edits: they ask and stay the draft": (
        "afterSavedElsewhere", OWN, "w", {"keep": True, "bar": "disk", "send": True}),
    "another text written under a draft shown from elsewhere: it asks": (
        "afterSavedElsewhere", SHOWN, "w", {"keep": True, "bar": "disk", "send": False}),
    "a clean copy reads what was written": (
        "afterSavedElsewhere", CLEAN, "w", {"read": True}),
}


def test_each_text_that_reaches_a_tab_is_decided_as_the_table_says():
    names = list(VERDICTS)
    answers = run([{"verdict": verdict, "copy": copy, "text": text} for verdict, copy, text, _ in VERDICTS.values()])
    assert dict(zip(names, answers)) == {name: VERDICTS[name][3] for name in names}


def typed(offset, text, length=0):
    return {"changes": [{"offset": offset, "length": length, "text": text}]}


# (the text thrown away, the disk's, the edits typed after it, what the tab holds then)
REBASES = {
    "a key at the end of a draft added at the end": (
        "one\ntwo\ntyped\n", "one\ntwo\n", [typed(14, "K")], "one\ntwo\nK"),
    "keys before the draft's part stay there": (
        "one\ntyped\ntwo\n", "one\ntwo\n", [typed(0, ">")], ">one\ntwo\n"),
    "keys after it, at their place in the disk's text": (
        "one\ntyped\ntwo\n", "one\ntwo\n", [typed(13, "!")], "one\ntwo!\n"),
    "a key inside the part thrown away goes where that part was": (
        "one\nDRAFT\ntwo\n", "one\ntwo\n", [typed(6, "K")], "one\nKtwo\n"),
    "several edits in turn, each on the text the last one left": (
        "a\nDRAFT\nb\n", "a\nb\n", [typed(0, "1"), typed(12, "2"), typed(1, "x", 1)], "1x\nb\n2"),
    "a deletion of text the disk also has": (
        "keep this\nDRAFT\n", "keep this\n", [typed(0, "", 5)], "this\n"),
    "several changes of one edit (more cursors)": (
        "ab\nDRAFT\ncd\n", "ab\ncd\n",
        [{"changes": [{"offset": 0, "length": 0, "text": "<"}, {"offset": 12, "length": 0, "text": ">"}]}], "<ab\ncd\n>"),
    "nothing typed after it: the disk's text": (
        "one\ntyped\n", "one\n", [], "one\n"),
}


@pytest.mark.parametrize("name", REBASES)
def test_what_was_typed_after_a_discard_is_made_again_on_the_disk_s_text(name):
    source, onto, edits, expected = REBASES[name]
    assert run([{"rebase": [source, onto, edits]}]) == [expected]
