"""The git diff cache: keys, age, invalidation and failures, over a git client that counts its calls
and a clock the test moves."""

import os

import pytest

from app.apps.code_zov import diff_helper

HUNK = {"oldStart": 1, "oldLines": 1, "newStart": 1, "newLines": 1,
        "lines": [{"type": "del", "text": "a"}, {"type": "add", "text": "b"}]}


class Git:
    def __init__(self):
        self.calls = []
        self.reply = {"hunks": [HUNK], "summary": {"added": 1, "deleted": 1, "tracked": True}}
        self.fail = None

    def __call__(self, root, rel, base):
        self.calls.append((str(root), rel, base))
        if self.fail:
            raise self.fail
        return dict(self.reply)


@pytest.fixture
def git(monkeypatch):
    fake = Git()
    monkeypatch.setattr(diff_helper.git_service, "get_diff_hunks", fake)
    monkeypatch.setattr(diff_helper, "_DIFF_CACHE", {})
    return fake


@pytest.fixture
def clock(monkeypatch):
    now = [1000.0]
    monkeypatch.setattr(diff_helper.time, "time", lambda: now[0])
    return now


def test_a_second_call_within_the_ttl_is_the_same_payload_without_a_request(git, clock, tmp_path):
    first = diff_helper.collect_diff(tmp_path, "f.py")
    clock[0] += 4.999
    assert diff_helper.collect_diff(tmp_path, "f.py") is first
    assert first == {"hunks": [HUNK], "summary": {"added": 1, "deleted": 1, "tracked": True}}
    assert git.calls == [(str(tmp_path), "f.py", "HEAD")]
    clock[0] += 0.001
    assert diff_helper.collect_diff(tmp_path, "f.py") is not first
    assert len(git.calls) == 2


@pytest.mark.parametrize("bases", [(None, "", "  ", "HEAD"), ("main", " main ", "main\n")])
def test_bases_that_trim_alike_share_one_entry(git, clock, tmp_path, bases):
    for base in bases:
        diff_helper.collect_diff(tmp_path, "f.py", base)
    assert [call[2] for call in git.calls] == [(bases[-1].strip() or "HEAD")]


def test_backslashes_are_sent_as_slashes_but_keyed_as_written(git, clock, tmp_path):
    diff_helper.collect_diff(tmp_path, "a\\b.py")
    assert git.calls[0][1] == "a/b.py"
    diff_helper.invalidate_diff_cache(tmp_path, "a/b.py")
    diff_helper.collect_diff(tmp_path, "a\\b.py")
    assert len(git.calls) == 1
    diff_helper.invalidate_diff_cache(tmp_path, "a\\b.py")
    diff_helper.collect_diff(tmp_path, "a\\b.py")
    assert len(git.calls) == 2


def test_a_linked_root_shares_entries_and_invalidation(git, clock, tmp_path):
    real = tmp_path / "real"
    real.mkdir()
    os.symlink(real, tmp_path / "link")
    diff_helper.collect_diff(tmp_path / "link", "f.py")
    diff_helper.collect_diff(real, "f.py")
    assert len(git.calls) == 1
    diff_helper.invalidate_diff_cache(tmp_path / "link")
    diff_helper.collect_diff(real, "f.py")
    assert len(git.calls) == 2


@pytest.mark.parametrize("args, kept", [((), set()), ((None, "f.py"), set()), (("R1",), {"R2"}),
                                        (("R1", "f.py"), {"R1", "R2"})])
def test_invalidation_table(git, clock, tmp_path, args, kept):
    roots = {"R1": tmp_path / "r1", "R2": tmp_path / "r2"}
    for root in roots.values():
        for rel, base in (("f.py", None), ("f.py", "main"), ("g.py", None)):
            diff_helper.collect_diff(root, rel, base)
    args = tuple(roots.get(arg, arg) if arg else arg for arg in args)
    diff_helper.invalidate_diff_cache(*args)
    left = {name for name, root in roots.items() if any(key[0] == str(root) for key in diff_helper._DIFF_CACHE)}
    assert left == kept
    if args[1:] == ("f.py",) and args[0] is not None:
        assert {key[1] for key in diff_helper._DIFF_CACHE if key[0] == str(roots["R1"])} == {"g.py"}


def test_a_failure_stores_nothing_and_the_next_call_asks_again(git, clock, tmp_path):
    git.fail = RuntimeError("pipe down")
    with pytest.raises(RuntimeError, match="pipe down"):
        diff_helper.collect_diff(tmp_path, "f.py")
    assert diff_helper._DIFF_CACHE == {}
    git.fail = None
    diff_helper.collect_diff(tmp_path, "f.py")
    assert len(git.calls) == 2


@pytest.mark.parametrize("reply, payload", [
    ({}, {"hunks": [], "summary": {"added": 0, "deleted": 0, "tracked": False}}),
    ({"hunks": [], "summary": {"added": 0, "deleted": 0, "tracked": False}, "error": "bad revision"},
     {"hunks": [], "summary": {"added": 0, "deleted": 0, "tracked": False}, "error": "bad revision"}),
])
def test_replies_without_summary_or_with_an_error_text(git, clock, tmp_path, reply, payload):
    git.reply = reply
    assert diff_helper.collect_diff(tmp_path, "f.py") == payload
    assert diff_helper.collect_diff(tmp_path, "f.py") is diff_helper.collect_diff(tmp_path, "f.py")


def test_entries_past_the_ttl_are_swept_out_on_the_next_store(git, clock, tmp_path):
    diff_helper.collect_diff(tmp_path, "old.py")
    clock[0] += 5.0
    diff_helper.collect_diff(tmp_path, "new.py")
    assert [key[1] for key in diff_helper._DIFF_CACHE] == ["new.py"]
