"""What the git client sends, through the real pipe runtime: the keywords of each call, the
envelopes, the number and order of requests, the refusals that send nothing, and the log lines."""

import io
import re
import threading

import pytest

from app.apps.code_zov.worker_services import git_service as git
from app.libs import pipe_runtime
from app.libs.pipe_protocol import PipeError
from app.tests.git_client.support import default_answer, job_started_reply, snapshot_reply

PREVIEW = {"path": "d/a.txt", "commit": "c" * 40, "state": "modified:abc", "staged": False, "delete": False}


def answer_with(snapshot_fields=None):
    def answer(method, params):
        root = params["root"]
        if method == "git.snapshot.get":
            return snapshot_reply(root, **(snapshot_fields or {}))
        if method == "git.headBlob":
            return {"dto": "GitHeadBlobResult", "found": True, "content": {"payloadKind": "string", "value": "x"}}
        if method in ("git.worktreeChanges.get", "git.pathIndex.list", "git.history", "git.commitInfo.get"):
            dto = {"git.worktreeChanges.get": "GitWorktreeChanges", "git.pathIndex.list": "GitPathIndex",
                   "git.history": "GitHistoryResult", "git.commitInfo.get": "GitCommitInfoResult"}[method]
            return {"dto": dto, "root": root}
        if method == "git.diff.hunks":
            return {"dto": "GitDiffHunks", "root": root, "relativePath": params["relativePath"]}
        if method == "git.restore.preview":
            return PREVIEW
        if method.endswith(".start"):
            return job_started_reply(root, method[4:-6], "op")
        return default_answer(method, params)
    return answer


SNAPSHOT = ("git.snapshot.get", {"includeStatus": True, "includeDecorations": True, "untracked": "normal"})

# name, the call, fields of every snapshot answered, the requests expected (method, parameters after root)
OPERATIONS = [
    ("snapshot", lambda r: git.get_snapshot(r), None, [SNAPSHOT]),
    ("status map", lambda r: git.get_statuses_for_root(r), None, [SNAPSHOT]),
    ("head blob", lambda r: git.read_head_blob_text(r, " src\\a.txt "), None,
     [("git.headBlob", {"relativePath": "src/a.txt", "rev": "HEAD"})]),
    ("index blob", lambda r: git.read_index_blob_text(r, " src\\a.txt "), None,
     [("git.headBlob", {"relativePath": "src/a.txt", "cached": True})]),
    ("worktree changes", lambda r: git.get_worktree_changes(r, " main "), None,
     [("git.worktreeChanges.get", {"base": "main", "limit": 20000})]),
    ("worktree changes at HEAD", lambda r: git.get_worktree_changes(r, "  ", limit=100000), None,
     [("git.worktreeChanges.get", {"base": "HEAD", "limit": 100000})]),
    ("path index", lambda r: git.get_path_index(r), None, [("git.pathIndex.list", {"limit": 50000})]),
    ("diff hunks", lambda r: git.get_diff_hunks(r, " d\\b.txt", None), None,
     [("git.diff.hunks", {"relativePath": "d/b.txt", "base": "HEAD"})]),
    ("commits", lambda r: git.get_commits(r), None, [("git.history", {"limit": 50})]),
    ("commits at least one", lambda r: git.get_commits(r, -3), None, [("git.history", {"limit": 1})]),
    ("commits of a path", lambda r: git.get_commits_for_path(r, " d\\f "), None,
     [("git.history", {"limit": 20, "path": "d/f"})]),
    ("the head commit", lambda r: git.get_head_history_commit(r), None, [("git.history", {"limit": 1})]),
    ("commit info", lambda r: git.get_commit_info(r, "  "), None, [("git.commitInfo.get", {"rev": "HEAD"})]),
    ("commit info of a ref", lambda r: git.get_commit_info(r, " v1 "), None, [("git.commitInfo.get", {"rev": "v1"})]),
    ("branches", lambda r: git.list_branches(r), None, [("git.branchList", {})]),
    ("checkout", lambda r: git.checkout_branch(r, " dev "), None,
     [("git.branchCheckout", {"name": "dev"}), ("git.branchList", {})]),
    ("branch create", lambda r: git.create_branch(r, "dev"), None,
     [("git.branchCreate", {"name": "dev"}), ("git.branchCheckout", {"name": "dev"}), ("git.branchList", {})]),
    ("origin url", lambda r: git.get_origin_url(r), None, [("git.remoteList", {})]),
    ("remote add", lambda r: git.add_remote(r, " origin ", " file:///x "), None,
     [("git.remoteAdd", {"name": "origin", "url": "file:///x"})]),
    ("fetch", lambda r: git.fetch_remote(r), None, [("git.fetch", {"remote": "origin"})]),
    ("fetch unstripped", lambda r: git.fetch_remote(r, " up "), None, [("git.fetch", {"remote": " up "})]),
    ("stage", lambda r: git.stage_paths(r, [" a\\b ", "a/b", "", "c"]), None,
     [("git.stage", {"paths": ["a/b", "c"]}), SNAPSHOT]),
    ("stage nothing", lambda r: git.stage_paths(r, [" ", ""]), None, [SNAPSHOT]),
    ("unstage", lambda r: git.unstage_paths(r, ["x"]), None, [("git.unstage", {"paths": ["x"]}), SNAPSHOT]),
    ("stage all, nothing to stage", lambda r: git.stage_all(r), None, [SNAPSHOT]),
    ("stage all", lambda r: git.stage_all(r), {"unstaged": ["m", "", "n"], "untracked": ["u", "m"]},
     [SNAPSHOT, ("git.stage", {"paths": ["m", "n", "u"]}), SNAPSHOT]),
    ("unstage all, nothing staged", lambda r: git.unstage_all(r), None, [SNAPSHOT]),
    ("unstage all", lambda r: git.unstage_all(r), {"staged": ["s"]},
     [SNAPSHOT, ("git.unstage", {"paths": ["s"]}), SNAPSHOT]),
    ("commit", lambda r: git.commit_changes(r, " msg "), {"staged": ["s"]},
     [SNAPSHOT, ("git.commit", {"message": " msg "}), SNAPSHOT]),
    ("reset", lambda r: git.reset_hard(r, " "), None, [("git.resetHard", {"target": "HEAD"}), SNAPSHOT]),
    ("init", lambda r: git.init_repository(r), None, [("git.init", {}), SNAPSHOT]),
    ("push", lambda r: git.push_changes(r, "", "main"), None, [("git.push", {"branch": "main"}), SNAPSHOT]),
    ("pull", lambda r: git.pull_changes(r, "origin"), None, [("git.pull", {"remote": "origin"}), SNAPSHOT]),
    ("restore preview", lambda r: git.preview_restore(r, " a ", "HEAD~1"), None,
     [("git.restore.preview", {"paths": [" a "], "rev": "HEAD~1"})]),
    ("restore", lambda r: git.restore_path(r, " d\\a.txt ", " HEAD "), None,
     [("git.restore", {"paths": ["d/a.txt"]})]),
    ("restore from an empty source", lambda r: git.restore_path(r, "a", ""), None,
     [("git.restore", {"paths": ["a"]})]),
    ("guarded restore", lambda r: git.apply_guarded_restore(r, dict(PREVIEW)), None,
     [("git.restore", {"paths": ["d/a.txt"], "rev": "c" * 40, "expectedRestoreState": "modified:abc"})]),
    ("guarded unstage", lambda r: git.apply_guarded_restore(r, dict(PREVIEW), unstage=True), None,
     [("git.unstage", {"paths": ["d/a.txt"], "rev": "c" * 40, "expectedRestoreState": "modified:abc"})]),
    ("push job", lambda r: git.start_push_job(r, remote="", branch="", force=False, op_id="op-push"), None,
     [("git.push.start", {"remote": ""})]),
    ("pull job", lambda r: git.start_pull_job(r, remote="origin", branch="dev", rebase=False, op_id="op-pull"),
     None, [("git.pull.start", {"remote": "origin", "branch": "dev"})]),
    ("clone job", lambda r: git.start_clone_job(r, url="file:///s", destination="/d", branch=None, depth=0,
                                                op_id="op-clone"), None,
     [("git.clone.start", {"url": "file:///s", "destination": "/d"})]),
    ("shallow clone job", lambda r: git.start_clone_job(r, url="u", destination="d", branch="b", depth=1,
                                                        op_id="op-clone"), None,
     [("git.clone.start", {"url": "u", "destination": "d", "branch": "b", "depth": 1})]),
    ("cancel", lambda r: git.cancel_git_job(r, job_id=" push-1 ", reason=""), None,
     [("git.job.cancel", {"opId": "push-1"})]),
    ("cancel with a reason", lambda r: git.cancel_git_job(r, job_id="push-1", reason="user"), None,
     [("git.job.cancel", {"opId": "push-1", "reason": "user"})]),
]

JOB_OP_IDS = {"git.push.start": "op-push", "git.pull.start": "op-pull", "git.clone.start": "op-clone"}


def expected_options(method, root):
    head = [("target_nid", 2200), ("target_name", "service.git"), ("workspace_root", root)]
    if method == "git.snapshot.get":
        return head + [("project_generation", None), ("origin_name", "code_zov.git")]
    if method == "git.headBlob":
        return head + [("origin_name", "code_zov.git")]
    return head + [("origin_name", "code_zov.git"), ("op_id", JOB_OP_IDS.get(method)),
                   ("timeout_seconds", 115 if method == "git.fetch" else None)]


@pytest.mark.parametrize("name, operation, snapshot_fields, expected", OPERATIONS, ids=[o[0] for o in OPERATIONS])
def test_what_each_operation_sends(name, operation, snapshot_fields, expected, tmp_path, transport, peer, calls):
    peer.answer = answer_with(snapshot_fields)
    root = str(tmp_path.resolve())
    operation(tmp_path / "." / "missing" / "..")
    assert [(method, list(params.items())) for method, params, _ in calls.calls] == [
        (method, [("root", root), *params.items()]) for method, params in expected]
    for method, _, options in calls.calls:
        assert list(options.items()) == expected_options(method, root), method
    for envelope, (method, params, options) in zip(transport.envelopes, calls.calls, strict=True):
        assert (envelope.kind, envelope.method, envelope.target_nid, envelope.target_name, envelope.origin_name,
                envelope.workspace_root, envelope.op_id) == (
            "request", method, 2200, "service.git", "code_zov.git", root, options.get("op_id"))
        assert list(envelope.params) == list(params) and envelope.params["root"] == root


def test_a_home_relative_root_is_sent_absolute_and_a_callers_root_keeps_the_first_place(
        tmp_path, monkeypatch, transport, peer, calls):
    home = tmp_path / "home"
    (home / "project").mkdir(parents=True)
    (tmp_path / "link").symlink_to(home / "project")
    monkeypatch.setenv("HOME", str(home))
    project = str(home / "project")
    for spelling in ("~/project", tmp_path / "link", home / "project" / "missing" / ".."):
        git.fetch_remote(spelling)
    git._call_git_provider("git.stage", "~/project/not/there", {"paths": ["a"], "root": "/other"})
    sent = [(method, params, options["workspace_root"]) for method, params, options in calls.calls]
    assert sent == [("git.fetch", {"root": project, "remote": "origin"}, project)] * 3 + [
        ("git.stage", {"root": "/other", "paths": ["a"]}, project + "/not/there")]
    assert list(sent[-1][1]) == ["root", "paths"]


REFUSALS = [
    (lambda r: git.checkout_branch(r, "  "), RuntimeError, "Branch name required"),
    (lambda r: git.create_branch(r, ""), RuntimeError, "Branch name required"),
    (lambda r: git.add_remote(r, " ", "file:///x"), RuntimeError, "Name and URL required"),
    (lambda r: git.add_remote(r, "origin", "   "), RuntimeError, "Name and URL required"),
    (lambda r: git.commit_changes(r, "m", amend=True), RuntimeError, "service.git git.commit does not support amend yet"),
    (lambda r: git.push_changes(r, force=True), RuntimeError, "service.git git.push does not support force yet"),
    (lambda r: git.pull_changes(r, rebase=True), RuntimeError, "service.git git.pull does not support rebase yet"),
    (lambda r: git.start_push_job(r, remote="o", branch=None, force=True, op_id="x"), RuntimeError,
     "service.git git.push.start does not support force yet"),
    (lambda r: git.start_pull_job(r, remote="o", branch=None, rebase=True, op_id="x"), RuntimeError,
     "service.git git.pull.start does not support rebase yet"),
    (lambda r: git.restore_path(r, "   "), RuntimeError, "service.git git.restore requires path"),
    (lambda r: git.restore_path(r, "a", "main"), RuntimeError,
     "service.git git.restore does not support source refs yet"),
    (lambda r: git.restore_path(r, "a", "HEAD~1"), RuntimeError,
     "service.git git.restore does not support source refs yet"),
    (lambda r: git.cancel_git_job(r, job_id="  "), RuntimeError, "service.git git.job.cancel requires job id"),
    (lambda r: git.get_diff_hunks(r, " "), RuntimeError, "service.git git.diff.hunks requires relativePath"),
]


@pytest.mark.parametrize("operation, kind, message", REFUSALS)
def test_refused_arguments_send_nothing(operation, kind, message, tmp_path, transport, calls):
    with pytest.raises(kind, match=f"^{re.escape(message)}$"):
        operation(tmp_path)
    assert calls.calls == [] and transport.envelopes == []


def test_answers_without_a_request(tmp_path, transport, calls):
    assert git.read_head_blob_text(tmp_path, "  ") is None
    assert git.get_commits_for_path(tmp_path, " \t ") == []
    assert calls.calls == [] and transport.envelopes == []


def test_nothing_staged_fails_after_one_status_read(tmp_path, transport, peer, calls):
    with pytest.raises(RuntimeError, match="^No staged changes to commit$"):
        git.commit_changes(tmp_path, "m")
    assert calls.methods == ["git.snapshot.get"]


class Stderr(io.StringIO):
    """Standard error whose text the peer can read while it answers."""


@pytest.mark.usefixtures("traces")
def test_log_lines_come_before_and_after_each_request(tmp_path, monkeypatch, transport, peer):
    stderr = Stderr()
    monkeypatch.setattr("sys.stderr", stderr)
    seen = []
    root = str(tmp_path.resolve())

    def answer(method, params):
        seen.append(stderr.getvalue().splitlines())
        if method == "git.headBlob":
            if params["relativePath"] == "absent":
                return {"dto": "GitHeadBlobResult", "found": False}
            return {"dto": "GitHeadBlobResult", "found": True, "content": {"payloadKind": "string", "value": ""}}
        return answer_with()(method, params)

    peer.answer = answer
    git.fetch_remote(tmp_path)
    git.get_snapshot(tmp_path)
    assert git.read_head_blob_text(tmp_path, "absent") is None
    assert git.read_head_blob_text(tmp_path, "empty") == ""
    prefix = "[worker_git_service] "
    assert stderr.getvalue().splitlines() == [prefix + line for line in [
        f"git.fetch.pipe start root={root}", f"git.fetch.pipe ok root={root}",
        f"snapshot.pipe start root={root}", f"snapshot.pipe ok root={root} repo=True statuses=0",
        f"head.pipe start root={root} rel=absent", f"head.pipe miss root={root} rel=absent",
        f"head.pipe start root={root} rel=empty", f"head.pipe ok root={root} rel=empty chars=0",
    ]]
    # Each request went out after its start line and before its ok line.
    assert [len(lines) for lines in seen] == [1, 3, 5, 7]


@pytest.mark.usefixtures("traces")
def test_a_failed_request_passes_its_error_and_writes_no_ok_line(tmp_path, monkeypatch, transport, peer):
    stderr = Stderr()
    monkeypatch.setattr("sys.stderr", stderr)
    peer.answer = lambda method, params: PipeError("git.io", "disk gone", True)
    with pytest.raises(pipe_runtime.PipeCallError) as raised:
        git.stage_paths(tmp_path, ["a"])
    assert raised.value.code == "git.io"
    assert [line.split(" root=")[0] for line in stderr.getvalue().splitlines()] == [
        "[worker_git_service] git.stage.pipe start"]


class ClosedStream:
    def write(self, text):
        raise ValueError("I/O operation on closed file")

    def flush(self):
        raise ValueError("I/O operation on closed file")


class BrokenStream(io.StringIO):
    def flush(self):
        raise BrokenPipeError(32, "Broken pipe")


@pytest.mark.parametrize("stream", [None, ClosedStream(), BrokenStream()], ids=["none", "closed", "broken pipe"])
def test_operations_answer_when_their_log_line_is_lost(stream, tmp_path, monkeypatch, transport, peer):
    monkeypatch.setattr("sys.stderr", stream)
    peer.answer = answer_with({"staged": ["s"]})
    assert git.commit_changes(tmp_path, "m").staged == ["s"]
    assert git.read_head_blob_text(tmp_path, "a") == "x"
    assert git.get_snapshot(tmp_path)["staged"] == ["s"]
    commits = [e for e in transport.envelopes if e.method == "git.commit"]
    assert len(commits) == 1  # the change was sent once, and its result stood


@pytest.mark.parametrize("reply, message", [
    (["not", "a", "mapping"], "Invalid restore preview"),
    (dict(PREVIEW, staged=1), "Invalid restore preview fields"),
    ({k: v for k, v in PREVIEW.items() if k != "delete"}, "Invalid restore preview fields"),
    (dict(PREVIEW, state=None), "Invalid restore preview fields"),
])
def test_restore_preview_refuses_malformed_replies(reply, message, tmp_path, transport, peer):
    peer.answer = lambda method, params: reply
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        git.preview_restore(tmp_path, "a", "HEAD")


@pytest.mark.parametrize("remotes, expected", [
    ([], None),
    ([{"name": "Origin", "fetchUrl": "a"}], None),
    ([{"name": "origin", "fetchUrl": "", "pushUrl": "p"}], "p"),
    ([{"name": "origin", "pushUrl": None}], None),
    ([{"name": "up", "fetchUrl": "u"}, {"name": "origin", "fetchUrl": "f1"}, {"name": "origin", "fetchUrl": "f2"}],
     "f1"),
])
def test_origin_url(remotes, expected, tmp_path, transport, peer):
    peer.answer = lambda method, params: {"dto": "GitRemoteList", "root": params["root"], "remotes": remotes}
    assert git.get_origin_url(tmp_path) == expected


def test_results_of_the_branch_history_and_change_reads(tmp_path, transport, peer):
    def answer(method, params):
        root = params["root"]
        if method == "git.branchList":
            return {"dto": "GitBranchList", "root": root, "current": None,
                    "branches": [{"name": "main"}, {"name": "origin/main", "remote": True}, {}]}
        if method == "git.history":
            return {"dto": "GitHistoryResult", "root": root, "commits": [
                {"id": "abcdef123", "summary": None, "authorName": "A", "time": 17}, {"id": "f" * 40, "time": "x"}]}
        if method == "git.commitInfo.get":
            return {"dto": "GitCommitInfoResult", "root": root, "found": True,
                    "commit": {"hash": "h" * 40, "shortHash": "hhhh", "author": None, "date": "2026-01-01"}}
        if method == "git.worktreeChanges.get":
            return {"dto": "GitWorktreeChanges", "root": root, "changes": [
                {"path": "b", "code": "R", "originalPath": "a"}, {"path": "c", "code": "M"}]}
        return default_answer(method, params)

    peer.answer = answer
    assert git.list_branches(tmp_path) == git.GitBranches("HEAD", ["main", "origin/main"])
    assert git.get_commits(tmp_path) == [git.GitCommit("abcdef123", "abcdef1", "", "A", "17"),
                                         git.GitCommit("f" * 40, "f" * 7, "", "", "0")]
    assert git.get_commit_info(tmp_path) == git.GitCommit("h" * 40, "hhhh", "", "", "2026-01-01")
    assert git.get_worktree_changes(tmp_path) == [git.GitChangeEntry("b", "R", "a"), git.GitChangeEntry("c", "M")]


def test_a_refused_cancel_is_returned(tmp_path, transport, peer):
    peer.answer = lambda method, params: {"dto": "GitJobCancelResult", "ok": False, "status": "not_found"}
    assert git.cancel_git_job(tmp_path, job_id="nope")["ok"] is False


def test_calls_run_on_many_threads_at_once(tmp_path, transport, peer, calls):
    results = {}

    def read(index):
        results[index] = git.get_commits_for_path(tmp_path, f"f{index}")

    peer.answer = lambda method, params: {"dto": "GitHistoryResult", "root": params["root"],
                                          "commits": [{"id": params["path"]}]}
    threads = [threading.Thread(target=read, args=(i,)) for i in range(16)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert {i: [c.hash for c in commits] for i, commits in results.items()} == {i: [f"f{i}"] for i in range(16)}


# A password written into a remote's URL is left out of what is shown or kept; nothing else changes.
@pytest.mark.parametrize("url, shown", [
    ("https://ada:s3cret@example.com/r.git", "https://ada@example.com/r.git"),
    ("https://ada:s3cret@example.com:8443/r.git?x=1#f", "https://ada@example.com:8443/r.git?x=1#f"),
    ("https://ada@example.com/r.git", "https://ada@example.com/r.git"),
    ("ssh://git:pw@host/r.git", "ssh://git@host/r.git"),
    ("git@github.com:o/r.git", "git@github.com:o/r.git"),
    ("/srv/repos/r.git", "/srv/repos/r.git"),
    ("https://a:pw@h:99999/r", "https://a@h:99999/r"),
    ("https://:pw@h/r", "https://@h/r"),
    ("", ""),
    (None, None),
])
def test_a_remote_url_is_shown_without_its_password(url, shown):
    assert git.without_password(url) == shown
