"""The reply readers and value coercions of the git client, as plain functions."""

import math
import re

import pytest

from app.apps.code_zov.worker_services import git_service as git
from app.tests.git_client.support import job_started_reply, mutation_reply, snapshot_reply

ROOT = "/work/p"

# reader, a well-formed reply, the record's name, its unexpected-DTO message, its root message
READERS = [
    (git._coerce_snapshot, snapshot_reply(ROOT), "GitSnapshot",
     "service.git returned unexpected git.snapshot.get DTO", "service.git returned invalid GitSnapshot root"),
    (git._coerce_worktree_changes, {"dto": "GitWorktreeChanges", "root": ROOT}, "GitWorktreeChanges",
     "service.git returned unexpected GitWorktreeChanges DTO", "service.git returned invalid worktree changes root"),
    (git._coerce_path_index, {"dto": "GitPathIndex", "root": ROOT}, "GitPathIndex",
     "service.git returned unexpected GitPathIndex DTO", "service.git returned invalid path index root"),
    (git._coerce_diff_hunks, {"dto": "GitDiffHunks", "root": ROOT, "relativePath": "a"}, "GitDiffHunks",
     "service.git returned unexpected GitDiffHunks DTO", "service.git returned invalid diff root"),
    (git._coerce_history, {"dto": "GitHistoryResult", "root": ROOT}, "GitHistoryResult",
     "service.git returned unexpected GitHistoryResult DTO", "service.git returned invalid history root"),
    (git._coerce_commit_info, {"dto": "GitCommitInfoResult", "root": ROOT}, "GitCommitInfoResult",
     "service.git returned unexpected GitCommitInfoResult DTO", "service.git returned invalid commit info root"),
    (lambda value: git._coerce_mutation(value, expected_operation="stage"), mutation_reply(ROOT, "stage"),
     "GitMutationResult", "service.git returned unexpected GitMutationResult DTO",
     "service.git returned invalid mutation root"),
    (git._coerce_branch_list, {"dto": "GitBranchList", "root": ROOT}, "GitBranchList",
     "service.git returned unexpected GitBranchList DTO", "service.git returned invalid branch root"),
    (git._coerce_remote_list, {"dto": "GitRemoteList", "root": ROOT}, "GitRemoteList",
     "service.git returned unexpected GitRemoteList DTO", "service.git returned invalid remote root"),
    (lambda value: git._coerce_job_started(value, expected_operation="push"), job_started_reply(ROOT, "push", "o"),
     "GitJobStarted", "service.git returned unexpected GitJobStarted DTO", "service.git returned invalid job root"),
    (git._coerce_job_cancel_result, {"dto": "GitJobCancelResult", "status": "cancelling"}, "GitJobCancelResult",
     "service.git returned unexpected GitJobCancelResult DTO", None),
]
READER_IDS = [name for _, _, name, _, _ in READERS]

# record, its keys in declared order
RECORD_KEYS = {
    "GitSnapshot": ["dto", "version", "root", "projectPath", "projectGeneration", "isRepository", "hasHead", "branch",
                    "detached", "head", "ahead", "behind", "staged", "unstaged", "untracked", "statuses", "merge",
                    "conflicts"],
    "GitWorktreeChanges": ["dto", "version", "root", "projectGeneration", "base", "isRepository", "changes",
                           "truncated"],
    "GitPathIndex": ["dto", "version", "root", "projectGeneration", "isRepository", "paths", "source", "truncated"],
    "GitDiffHunks": ["dto", "version", "root", "projectGeneration", "relativePath", "base", "hunks", "summary"],
    "GitHistoryResult": ["dto", "version", "root", "projectGeneration", "commits"],
    "GitCommitInfoResult": ["dto", "version", "root", "projectGeneration", "found", "commit"],
    "GitMutationResult": ["dto", "version", "root", "operation", "ok", "changedPaths", "statusInvalidated", "warning"],
    "GitBranchList": ["dto", "version", "root", "current", "branches"],
    "GitRemoteList": ["dto", "version", "root", "remotes"],
    "GitJobStarted": ["dto", "version", "jobId", "opId", "type", "operation", "root", "projectGeneration", "status",
                      "message"],
    "GitJobCancelResult": ["dto", "version", "jobId", "opId", "ok", "status"],
}


@pytest.mark.parametrize("reader, good, name, dto_message, root_message", READERS, ids=READER_IDS)
def test_each_reader_checks_the_dto_then_the_root_and_keeps_only_its_keys(reader, good, name, dto_message,
                                                                           root_message):
    for wrong in (dict(good, dto=name.lower()), dict(good, dto=name.upper()), {k: v for k, v in good.items()
                                                                               if k != "dto"}, [good], None, name):
        with pytest.raises(RuntimeError, match=f"^{re.escape(dto_message)}$"):
            reader(wrong)
    if root_message is not None:
        for root in ("", None, 7, ["/p"]):
            with pytest.raises(RuntimeError, match=f"^{re.escape(root_message)}$"):
                reader(dict(good, root=root))
        with pytest.raises(RuntimeError, match=f"^{re.escape(root_message)}$"):
            reader({k: v for k, v in good.items() if k != "root"})
    record = reader(dict(good, extra="dropped", version="2"))
    assert list(record) == RECORD_KEYS[name]
    assert record["dto"] == name and record["version"] == 1
    assert reader(dict(good, version=3.7))["version"] == 3


def test_snapshot_fields_fall_back_one_by_one():
    snapshot = git._coerce_snapshot({
        "dto": "GitSnapshot", "root": ROOT, "projectPath": "", "projectGeneration": True, "isRepository": 1,
        "hasHead": [], "branch": "", "detached": "yes", "head": {"full": "b" * 40, "short": ""}, "ahead": True,
        "behind": 2.9, "staged": "a", "unstaged": ["a", 1, "", "a"], "statuses": {
            "a": "modified", "b": "Modified", "c": 3, 4: "ignored", "d": "staged_modified"},
    })
    assert snapshot == {
        "dto": "GitSnapshot", "version": 1, "root": ROOT, "projectPath": ROOT, "projectGeneration": None,
        "isRepository": True, "hasHead": False, "branch": None, "detached": True,
        "head": {"full": "b" * 40, "short": "b" * 7}, "ahead": 0, "behind": 2, "staged": [],
        "unstaged": ["a", "", "a"], "untracked": [], "statuses": {"a": "modified", "4": "ignored",
                                                                  "d": "staged_modified"},
        "merge": None, "conflicts": {},
    }


def test_a_merge_and_its_conflicts_are_kept_as_the_service_tells_them():
    snapshot = git._coerce_snapshot({
        "dto": "GitSnapshot", "root": ROOT, "merge": {"heads": ["c" * 40, 3], "message": 4},
        "conflicts": {"m": {"kind": "both_modified", "from": None},
                      "r": {"kind": "renamed_by_both", "from": "r", "ours": "r1", "theirs": "r2"}, "x": {"from": "y"}},
    })
    assert snapshot["merge"] == {"heads": ["c" * 40], "message": "", "unresolved": []}
    assert snapshot["conflicts"] == {"m": {"kind": "both_modified"},
                                     "r": {"kind": "renamed_by_both", "from": "r", "ours": "r1", "theirs": "r2"}}
    assert git._coerce_snapshot({"dto": "GitSnapshot", "root": ROOT, "merge": {"heads": []}})["merge"] is None


@pytest.mark.parametrize("value, expected", [
    (None, None), ([], None), ({"full": ""}, None), ({"short": "abc"}, None),
    ({"full": "c" * 40}, {"full": "c" * 40, "short": "c" * 7}),
    ({"full": "abcde", "short": ""}, {"full": "abcde", "short": "abcde"}),
    ({"full": "c" * 40, "short": "cc"}, {"full": "c" * 40, "short": "cc"}),
])
def test_head_ref(value, expected):
    assert git._head_ref(value) == expected


@pytest.mark.parametrize("value, expected", [
    (True, None), (False, None), (7, 7), (-2.5, -2), (3.9, 3), (-3.9, -3), ("5", None), (None, None), ([1], None),
])
def test_optional_int(value, expected):
    assert git._optional_int(value) == expected


@pytest.mark.parametrize("value", [math.inf, -math.inf, math.nan])
def test_optional_int_refuses_a_non_finite_number(value):
    with pytest.raises((OverflowError, ValueError)):
        git._optional_int(value)


def test_int_value_string_list_optional_str_and_required_string():
    assert git._int_value(None) == 0 and git._int_value(False, default=1) == 1 and git._int_value(4, default=1) == 4
    assert git._string_list(["a", 1, "", "a"]) == ["a", "", "a"]
    assert git._string_list("abc") == [] and git._string_list(("a",)) == []
    assert git._optional_str("") is None and git._optional_str(" ") == " " and git._optional_str(1) is None
    with pytest.raises(RuntimeError, match="^the message$"):
        git._required_string("", "the message")
    assert git._required_string("x", "m") == "x"


def test_as_object_copies_one_level_with_text_keys():
    nested = {"x": 1}
    source = {1: "one", "a": nested, 2.5: "f", None: "n"}
    copied = git._as_object(source)
    assert copied == {"1": "one", "a": nested, "2.5": "f", "None": "n"} and copied is not source and copied["a"] is nested
    for value in (None, [("a", 1)], "text", 3):
        assert git._as_object(value) == {}
    assert git._as_object({}) is not git._as_object({})


def test_typed_status_map_keeps_only_known_statuses_in_order():
    statuses = {"z": "ignored", "a": "Modified", "b": 1, "c": "modified", "d": None, "e": "conflict"}
    assert list(git._typed_status_map(statuses).items()) == [("z", "ignored"), ("c", "modified"),
                                                             ("e", "conflict")]
    assert git.VALID_GIT_PATH_STATUSES == frozenset({"clean", "modified", "staged", "staged_modified", "added",
                                                     "deleted", "renamed", "conflict", "untracked", "ignored"})


@pytest.mark.parametrize("paths, normalized, deduped", [
    ([" src\\a.txt ", "src/a.txt", "", "   ", "b"], ["src/a.txt", "b"], [" src\\a.txt ", "src/a.txt", "   ", "b"]),
    (["b", "a", "b", ""], ["b", "a"], ["b", "a"]),
    (["./a", "/a", "a", "A"], ["./a", "/a", "a", "A"], ["./a", "/a", "a", "A"]),
    (["a[1].txt", "a1.txt", "dir with blanks\\x"], ["a[1].txt", "a1.txt", "dir with blanks/x"],
     ["a[1].txt", "a1.txt", "dir with blanks\\x"]),
])
def test_path_lists(paths, normalized, deduped):
    assert git._normalized_paths(paths) == normalized
    assert git._dedupe_paths(paths) == deduped


@pytest.mark.parametrize("job_type, prefix", [
    ("  git.push ", "git_push"), ("git.clone", "git_clone"), ("", "git_job"), ("   ", "git_job"), ("pull", "pull"),
])
def test_new_git_job_op_id(job_type, prefix):
    first, second = git.new_git_job_op_id(job_type), git.new_git_job_op_id(job_type)
    assert re.fullmatch(re.escape(prefix) + r"-[0-9a-f]{12}", first)
    assert first != second


def test_mutation_checks_in_order():
    def message(reply):
        with pytest.raises(RuntimeError) as raised:
            git._coerce_mutation(reply, expected_operation="stage")
        return str(raised.value)

    assert message(mutation_reply(ROOT, "unstage")) == \
        "service.git returned GitMutationResult for 'unstage', expected 'stage'"
    no_operation = {k: v for k, v in mutation_reply(ROOT, "stage").items() if k != "operation"}
    assert message(no_operation) == "service.git returned GitMutationResult for None, expected 'stage'"
    assert message(mutation_reply("", "stage", ok=False)) == "service.git stage did not complete"
    assert message(mutation_reply(ROOT, "stage", ok=0)) == "service.git stage did not complete"
    record = git._coerce_mutation(mutation_reply(ROOT, "stage", changedPaths=["a", 2], statusInvalidated=0),
                                  expected_operation="stage")
    assert record == {"dto": "GitMutationResult", "version": 1, "root": ROOT, "operation": "stage", "ok": True,
                      "changedPaths": ["a"], "statusInvalidated": False, "warning": None}


def test_job_started_checks_the_operation_then_fields_in_record_order():
    good = job_started_reply(ROOT, "push", "op-1")
    with pytest.raises(RuntimeError, match="^service.git returned GitJobStarted for 'pull', expected 'push'$"):
        git._coerce_job_started(dict(good, operation="pull", jobId=""), expected_operation="push")
    order = [("jobId", "service.git returned invalid jobId"), ("opId", "service.git returned invalid opId"),
             ("type", "service.git returned invalid job type"), ("root", "service.git returned invalid job root"),
             ("status", "service.git returned invalid job status"),
             ("message", "service.git returned invalid job message")]
    for index, (field, text) in enumerate(order):
        # Every later field is broken too: the first in record order decides.
        broken = dict(good, **{later: "" for later, _ in order[index:]})
        with pytest.raises(RuntimeError, match=f"^{re.escape(text)}$"):
            git._coerce_job_started(broken, expected_operation="push")
    record = git._coerce_job_started(dict(good, projectGeneration=4.0), expected_operation="push")
    assert record["projectGeneration"] == 4 and record["operation"] == "push"


def test_cancel_result_defaults_and_refusals():
    assert git._coerce_job_cancel_result({"dto": "GitJobCancelResult", "ok": 0, "status": "not_found"}) == {
        "dto": "GitJobCancelResult", "version": 1, "jobId": "", "opId": "", "ok": False, "status": "not_found"}
    with pytest.raises(RuntimeError, match="^service.git returned invalid cancel status$"):
        git._coerce_job_cancel_result({"dto": "GitJobCancelResult", "jobId": "j", "status": ""})


def test_diff_hunks_check_the_root_before_the_relative_path_and_keep_well_formed_lines():
    with pytest.raises(RuntimeError, match="^service.git returned invalid diff root$"):
        git._coerce_diff_hunks({"dto": "GitDiffHunks", "root": "", "relativePath": ""})
    with pytest.raises(RuntimeError, match="^service.git returned invalid diff relativePath$"):
        git._coerce_diff_hunks({"dto": "GitDiffHunks", "root": ROOT, "relativePath": ""})
    record = git._coerce_diff_hunks({
        "dto": "GitDiffHunks", "root": ROOT, "relativePath": "a", "base": "", "error": "",
        "hunks": [{"oldStart": 1, "oldLines": "2", "newStart": 1.0, "newLines": 3,
                   "lines": [{"type": "add", "text": ""}, {"type": "del", "text": 5}, "x", {"type": "context",
                                                                                          "text": "t"}]}, 7],
        "summary": {"added": 2, "deleted": None, "tracked": 1, "status": "modified", "displayText": "d"},
    })
    assert record["hunks"] == [
        {"oldStart": 1, "oldLines": 0, "newStart": 1, "newLines": 3,
         "lines": [{"type": "add", "text": ""}, {"type": "context", "text": "t"}]},
        {"oldStart": 0, "oldLines": 0, "newStart": 0, "newLines": 0, "lines": []}]
    assert record["summary"] == {"added": 2, "deleted": 0, "tracked": True}
    assert record["base"] == "HEAD" and "error" not in record
    with_error = git._coerce_diff_hunks({"dto": "GitDiffHunks", "root": ROOT, "relativePath": "a", "error": "big"})
    assert list(with_error) == RECORD_KEYS["GitDiffHunks"] + ["error"] and with_error["error"] == "big"


def test_worktree_changes_path_index_and_lists_skip_malformed_items():
    changes = git._coerce_worktree_changes({"dto": "GitWorktreeChanges", "root": ROOT, "changes": [
        {"path": "a", "code": "M", "originalPath": ""}, {"path": "b", "code": ""}, {"code": "A"},
        {"path": "c", "code": "R", "originalPath": "old"}, "junk"], "truncated": 1, "base": ""})
    assert changes["changes"] == [{"path": "a", "code": "M", "originalPath": None},
                                  {"path": "c", "code": "R", "originalPath": "old"}]
    assert changes["base"] == "HEAD" and changes["truncated"] is True and changes["isRepository"] is False
    index = git._coerce_path_index({"dto": "GitPathIndex", "root": ROOT, "paths": ["a", 1]})
    assert index["source"] == "git-index" and index["paths"] == ["a"]
    branches = git._coerce_branch_list({"dto": "GitBranchList", "root": ROOT, "current": "", "branches": [
        {"name": "main", "current": 1}, {"name": ""}, {"name": "origin/main", "remote": True}]})
    assert branches["current"] is None and branches["branches"] == [
        {"name": "main", "current": True, "remote": False}, {"name": "origin/main", "current": False, "remote": True}]
    remotes = git._coerce_remote_list({"dto": "GitRemoteList", "root": ROOT, "remotes": "x"})
    assert remotes["remotes"] == []


def test_history_and_commit_info():
    history = git._coerce_history({"dto": "GitHistoryResult", "root": ROOT, "commits": [
        {"id": "abcdef0123", "time": True}, {"id": ""}, {"short": "x"}, {"id": "abc", "short": "", "time": 5.5,
                                                                          "summary": "s", "authorName": ""}]})
    assert history["commits"] == [
        {"id": "abcdef0123", "short": "abcdef0", "summary": None, "authorName": None, "authorEmail": None, "time": 0},
        {"id": "abc", "short": "abc", "summary": "s", "authorName": None, "authorEmail": None, "time": 5}]
    assert git._coerce_history({"dto": "GitHistoryResult", "root": ROOT, "commits": {}})["commits"] == []
    info = git._coerce_commit_info({"dto": "GitCommitInfoResult", "root": ROOT, "found": True,
                                    "commit": {"hash": "", "summary": "s"}})
    assert info["found"] is True and info["commit"] is None
    info = git._coerce_commit_info({"dto": "GitCommitInfoResult", "root": ROOT, "found": False,
                                    "commit": {"hash": "h" * 40}})
    assert info["commit"] is None
    info = git._coerce_commit_info({"dto": "GitCommitInfoResult", "root": ROOT, "found": 1,
                                    "commit": {"hash": "h" * 40, "summary": None}})
    assert info["commit"] == {"hash": "h" * 40, "shortHash": "h" * 7, "summary": None, "author": None, "date": ""}


def test_attribute_records():
    assert git.GitChangeEntry("a", "M").original_path is None
    with pytest.raises(TypeError):
        git.GitStatus(branch="main", detached=False, behind=0, staged=[], unstaged=[], untracked=[])
    assert git.GitCommit("h", "s", "m", "a", "d") == git.GitCommit(hash="h", short_hash="s", summary="m", author="a",
                                                                   date="d")
