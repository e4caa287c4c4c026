"""The explorer's source-control requests in the real code-zov-worker launched by zov-server, each
checked against the git CLI: status, staging, commits and the identity they carry, the guarded restore
(the explorers and the editors that show the file follow it), the refusals while another comparison
base is selected, fetch, remotes, a file's history and texts, and a file's text on disk."""

import subprocess

import pytest

# The fixtures are used by name.
from code_app_support import debug_code_server  # noqa: F401
from code_app_support import requires_worker
from editor_channel_support import EditorClient
from explorer_rpc_support import ExplorerClient
from test_explorer_rpc import cli, clients, debug  # noqa: F401
from test_explorer_rpc import BOOTSTRAP_END, activate
from test_git_client import git_status

pytestmark = requires_worker

CLIENT = "client_explorer000001"
OTHER = "client_explorer000002"
HEAD_ONLY = "Return to HEAD view before staging, committing, or restoring files"


def explorer(server, clients, client_id=CLIENT):
    client = ExplorerClient(server.url, client_id)
    clients.append(client)
    client.wait_method(BOOTSTRAP_END)
    return client


def result(reply):
    assert "result" in reply, reply
    return reply["result"]


def error(reply):
    assert "error" in reply, reply
    return reply["error"]["message"]


def status_sent_after(client, count, predicate):
    """The first "explorer.git.status.updated" after the first `count` notifications that `predicate` holds for."""
    def found(sent):
        return next((n["params"] for n in sent[count:] if n["method"] == "explorer.git.status.updated"
                     and predicate(n["params"])), None)
    return found(client.wait_for(lambda sent: found(sent) is not None))


def commit_from_another_clone(cli, bare, where):
    """A clone of `bare` at `where` that commits theirs.txt and pushes it to main."""
    cli(where.parent, "clone", "-q", str(bare), str(where))
    (where / "theirs.txt").write_text("theirs\n")
    cli(where, "add", "theirs.txt")
    cli(where, "commit", "-q", "-m", "theirs")
    cli(where, "push", "-q", "origin", "main")
    return where


def same_status(cli, root, status):
    expected = git_status(cli, root)
    assert {key: sorted(status[key]) for key in ("staged", "unstaged", "untracked")} == \
        {key: expected[key] for key in ("staged", "unstaged", "untracked")}
    assert status["statuses"] == expected["statuses"]


def test_staging_and_commits_agree_with_git(debug, debug_code_server, cli, workdir, clients):
    root = cli.repo(workdir / "repo")
    cli(root, "config", "user.name", "Ada")
    cli(root, "config", "user.email", "ada@example.com")
    (root / "a.txt").write_text("one\nTWO\nthree\n")
    (root / "b.txt").write_text("bee and more\n")
    (root / "new.txt").write_text("new\n")
    activate(debug, root)
    client, other = explorer(debug_code_server, clients), explorer(debug_code_server, clients, OTHER)
    status = result(client.request("explorer.git.status"))
    assert status["branch"] == "main" and status["projectPath"] == str(root.resolve())
    same_status(cli, root, status)

    # Each change of the index is answered, then every explorer of the project hears the new status.
    steps = [("explorer.git.stage", {"paths": ["a.txt"]}, lambda s: s["staged"] == ["a.txt"]),
             ("explorer.git.stageAll", {}, lambda s: sorted(s["staged"]) == ["a.txt", "b.txt", "new.txt"]),
             ("explorer.git.unstage", {"paths": ["b.txt", "new.txt"]}, lambda s: s["staged"] == ["a.txt"]),
             ("explorer.git.unstageAll", {}, lambda s: s["staged"] == []),
             ("explorer.git.stage", {"paths": ["a.txt", "new.txt"]}, lambda s: len(s["staged"]) == 2)]
    for method, params, holds in steps:
        count = len(other.notifications)
        assert result(client.request(method, params)) == {}
        same_status(cli, root, status_sent_after(other, count, holds))

    made = result(client.request("explorer.git.commit", {"message": "two files\n\nwith a body"}))
    assert made["defaultIdentity"] is False
    assert made["commit"]["hash"] == cli.out(root, "rev-parse", "HEAD")
    assert (made["commit"]["summary"], made["commit"]["author"]) == ("two files", "Ada")
    assert cli.out(root, "log", "-1", "--format=%an <%ae>|%B") == "Ada <ada@example.com>|two files\n\nwith a body"
    assert cli(root, "status", "--porcelain") == " M b.txt\n"

    refusals = [("explorer.git.commit", {"message": "nothing"}, "No staged changes to commit"),
                ("explorer.git.commit", {"message": "  \n"}, "invalid params: message must hold more than white space"),
                ("explorer.git.stage", {"paths": ["../outside.txt"]}, "invalid params: paths holds a path outside the project: ../outside.txt"),
                ("explorer.git.stage", {"paths": ["/etc/passwd"]}, "invalid params: paths holds a path outside the project: /etc/passwd"),
                ("explorer.git.unstage", {"paths": "a.txt"}, "invalid params: paths must be a list of at most 10000 non-empty strings")]
    for method, params, message in refusals:
        assert error(client.request(method, params)) == message
    assert cli(root, "status", "--porcelain") == " M b.txt\n"


def test_a_repository_without_an_identity_commits_under_the_default_one_and_says_so(debug, debug_code_server, cli,
                                                                                     workdir, clients):
    root = cli.repo(workdir / "repo")
    (root / "a.txt").write_text("changed\n")
    cli(root, "add", "a.txt")
    activate(debug, root)
    client = explorer(debug_code_server, clients)
    made = result(client.request("explorer.git.commit", {"message": "anonymous"}))
    assert made["defaultIdentity"] is True and made["commit"]["author"] == "ZOV"
    assert cli.out(root, "log", "-1", "--format=%an|%s") == "ZOV|anonymous"
    # Someone whose configured name is the stand-in's commits under their own identity.
    cli(root, "config", "user.name", "ZOV")
    cli(root, "config", "user.email", "zov@example.com")
    (root / "a.txt").write_text("changed again\n")
    cli(root, "add", "a.txt")
    made = result(client.request("explorer.git.commit", {"message": "named"}))
    assert made["defaultIdentity"] is False and made["commit"]["author"] == "ZOV"
    assert cli.out(root, "log", "-1", "--format=%an <%ae>") == "ZOV <zov@example.com>"


@pytest.fixture
def held_in_place(workdir):
    """Holds a file in place with a bind mount over it, so that removing it fails (EBUSY) for root too."""
    mounted = []

    def hold(path):
        source = workdir / f"held{len(mounted)}"
        source.write_bytes(path.read_bytes())
        done = subprocess.run(["mount", "--bind", str(source), str(path)], capture_output=True, text=True)
        if done.returncode != 0:
            pytest.skip(f"a bind mount is not allowed here: {done.stderr.strip()}")
        mounted.append(path)

    yield hold
    for path in mounted:
        subprocess.run(["umount", str(path)], check=True)


def test_a_merge_commit_whose_merge_state_stays_says_so_and_the_next_commit_takes_no_parent_from_it(
        debug, debug_code_server, cli, workdir, clients, held_in_place):
    root = cli.repo(workdir / "repo")
    cli(root, "checkout", "-q", "-b", "other")
    (root / "a.txt").write_text("theirs\n")
    cli(root, "commit", "-q", "-am", "theirs")
    cli(root, "checkout", "-q", "main")
    (root / "a.txt").write_text("ours\n")
    cli(root, "commit", "-q", "-am", "ours")
    cli(root, "merge", "-q", "other", check=False)
    (root / "a.txt").write_text("ours and theirs\n")
    cli(root, "add", "a.txt")
    ours, theirs = cli.out(root, "rev-parse", "main"), cli.out(root, "rev-parse", "other")
    merge_head = (root / ".git" / "MERGE_HEAD").resolve()
    held_in_place(merge_head)
    activate(debug, root)
    client = explorer(debug_code_server, clients)
    made = result(client.request("explorer.git.commit", {"message": "merged"}))
    merged = cli.out(root, "rev-parse", "HEAD")
    assert cli.out(root, "rev-list", "--parents", "-n", "1", "HEAD") == f"{merged} {ours} {theirs}"
    assert made["warning"] == (f"The commit is made, but the merge's state could not be cleared: {merge_head} "
                               "(Device or resource busy). Until it goes, git takes the merge for one still in "
                               "progress: run git merge --quit, or remove it.")
    assert merge_head.exists()
    # What is left names a commit HEAD holds: no merge is in progress, and the next commit has one parent.
    assert result(client.request("explorer.git.status"))["merge"] is None
    (root / "b.txt").write_text("bee again\n")
    result(client.request("explorer.git.stage", {"paths": ["b.txt"]}))
    made = result(client.request("explorer.git.commit", {"message": "after"}))
    after = cli.out(root, "rev-parse", "HEAD")
    assert made["warning"] is None
    assert cli.out(root, "rev-list", "--parents", "-n", "1", "HEAD") == f"{after} {merged}"


def test_a_guarded_restore_puts_the_file_back_and_the_editor_follows(debug, debug_code_server, cli, workdir, clients):
    root = cli.repo(workdir / "repo")
    (root / "a.txt").write_text("edited\n")
    (root / "loose.txt").write_text("untracked\n")
    (root / "b.txt").write_text("staged change\n")
    cli(root, "add", "b.txt")
    activate(debug, root)
    editor = EditorClient(debug_code_server.url, "client_editor0000001")
    try:
        editor.request("editor.open", {"path": str(root / "a.txt")})
        client, other = explorer(debug_code_server, clients), explorer(debug_code_server, clients, OTHER)
        preview = result(client.request("explorer.git.restorePreview", {"path": "a.txt"}))
        assert (preview["path"], preview["commit"], preview["staged"], preview["delete"]) == \
            ("a.txt", cli.out(root, "rev-parse", "HEAD"), False, False)
        count = len(other.notifications)
        assert result(client.request("explorer.git.applyRestore", {"preview": preview})) == {}
        assert (root / "a.txt").read_text() == "one\ntwo\nthree\n"
        other.wait_for(lambda sent: any(n["method"] == "explorer.git.restored" and n["params"]["path"] == "a.txt"
                                        for n in sent[count:]))
        opened = editor.wait(lambda m: m.get("method") == "editor.file.opened"
                             and m["params"].get("reason") == "external_change")
        assert opened["params"]["content"] == "one\ntwo\nthree\n"

        # An untracked file is restored by removing it; a staged one must be unstaged first; a file
        # touched after its preview is not restored over.
        loose = result(client.request("explorer.git.restorePreview", {"path": "loose.txt"}))
        assert loose["delete"] is True
        assert result(client.request("explorer.git.applyRestore", {"preview": loose})) == {}
        assert not (root / "loose.txt").exists()
        staged = result(client.request("explorer.git.restorePreview", {"path": "b.txt"}))
        assert error(client.request("explorer.git.applyRestore", {"preview": staged})) == "git.unsupported: Unstage this file before restoring"
        (root / "a.txt").write_text("edited again\n")
        stale = result(client.request("explorer.git.restorePreview", {"path": "a.txt"}))
        (root / "a.txt").write_text("edited once more\n")
        assert error(client.request("explorer.git.applyRestore", {"preview": stale})) == "git.unsupported: Restore state changed; confirm again"
        assert (root / "a.txt").read_text() == "edited once more\n"
        assert error(client.request("explorer.git.applyRestore", {"preview": {**stale, "path": "../a.txt"}})) == \
            "invalid params: path holds a path outside the project: ../a.txt"
        assert error(client.request("explorer.git.applyRestore", {"preview": {**stale, "delete": "yes"}})) == \
            "invalid params: delete must be true or false"
    finally:
        editor.close()


def test_another_comparison_base_lists_its_changes_and_refuses_index_changes(debug, debug_code_server, cli, workdir,
                                                                             clients):
    root = cli.repo(workdir / "repo")
    first = cli.out(root, "rev-parse", "HEAD")
    (root / "b.txt").write_text("bee two\n")
    (root / "c.txt").write_text("sea\n")
    cli(root, "add", "-A")
    cli(root, "commit", "-q", "-m", "second")
    (root / "a.txt").write_text("one\n")
    activate(debug, root)
    client = explorer(debug_code_server, clients)
    assert result(client.request("explorer.git.comparison")) == {"ref": "HEAD", "changes": {}}
    debug.eval(f"""
import importlib
importlib.import_module("app.apps.code_zov.stores").get_history_store().set_diff_base({str(root)!r}, {first!r})
result = None
""")
    assert result(client.request("explorer.git.comparison")) == {
        "ref": first, "changes": {"a.txt": "modified", "b.txt": "modified", "c.txt": "added"}}
    assert cli(root, "diff", "--name-status", first) == "M\ta.txt\nM\tb.txt\nA\tc.txt\n"
    for method, params in (("explorer.git.stage", {"paths": ["a.txt"]}), ("explorer.git.stageAll", {}),
                           ("explorer.git.unstageAll", {}), ("explorer.git.commit", {"message": "m"}),
                           ("explorer.git.restorePreview", {"path": "a.txt"}),
                           ("explorer.git.restore", {"paths": ["a.txt"]})):
        assert error(client.request(method, params)) == HEAD_ONLY, method
    assert cli(root, "status", "--porcelain") == " M a.txt\n"


def test_fetch_remotes_history_and_texts_agree_with_git(debug, debug_code_server, cli, workdir, clients):
    bare = workdir / "remote.git"
    cli(workdir, "init", "-q", "--bare", "-b", "main", str(bare))
    root = cli.repo(workdir / "repo")
    cli(root, "remote", "add", "origin", str(bare))
    cli(root, "remote", "add", "secret", "https://ada:s3cret@example.com/r.git")
    cli(root, "push", "-q", "-u", "origin", "main")
    for text in ("one\n2\n", "one\n2\n3\n"):
        (root / "a.txt").write_text(text)
        cli(root, "commit", "-q", "-am", f"a.txt with {len(text.splitlines())} lines")
    cli(root, "push", "-q", "origin", "main")
    (root / "a.txt").write_text("staged\n")
    cli(root, "add", "a.txt")
    (root / "a.txt").write_text("on disk\n")
    other = commit_from_another_clone(cli, bare, workdir / "other")
    activate(debug, root)
    client = explorer(debug_code_server, clients)

    assert result(client.request("explorer.git.status"))["behind"] == 0
    count = len(client.notifications)
    assert result(client.request("explorer.git.fetch", {"remote": "origin"})) == {}
    assert cli.out(root, "rev-parse", "origin/main") == cli.out(other, "rev-parse", "HEAD")
    assert status_sent_after(client, count, lambda s: s["behind"] == 1)["ahead"] == 0
    assert "no-such-remote" in error(client.request("explorer.git.fetch", {"remote": "no-such-remote"}))

    assert result(client.request("explorer.git.remotes"))["remotes"] == [
        {"name": "origin", "fetchUrl": str(bare), "pushUrl": str(bare)},
        {"name": "secret", "fetchUrl": "https://ada@example.com/r.git", "pushUrl": "https://ada@example.com/r.git"}]

    history = result(client.request("explorer.git.fileHistory", {"path": "a.txt", "limit": 2}))
    assert [c["hash"] for c in history["commits"]] == cli.out(root, "log", "-2", "--format=%H", "--", "a.txt").split()
    assert [c["summary"] for c in history["commits"]] == ["a.txt with 3 lines", "a.txt with 2 lines"]
    everything = result(client.request("explorer.git.fileHistory", {"path": "a.txt"}))["commits"]
    assert len(everything) == 3 and everything[-1]["shortHash"] == cli.out(root, "rev-parse", "--short=7", "HEAD~2")

    texts = [({"path": "a.txt"}, cli(root, "show", "HEAD:a.txt")),
             ({"path": "a.txt", "ref": "HEAD~1"}, cli(root, "show", "HEAD~1:a.txt")),
             ({"path": "a.txt", "ref": everything[-1]["hash"]}, "one\ntwo\nthree\n"),
             ({"path": "a.txt", "staged": True}, cli(root, "show", ":a.txt"))]
    for params, expected in texts:
        assert result(client.request("explorer.git.fileText", params)) == {"path": "a.txt", "found": True,
                                                                           "content": expected}, params
    assert result(client.request("explorer.git.fileText", {"path": "theirs.txt"}))["found"] is False
    disk = result(client.request("explorer.file.diskText", {"path": "a.txt"}))
    assert (disk["content"], disk["exists"], disk["path"]) == ("on disk\n", True, str(root.resolve() / "a.txt"))
    assert result(client.request("explorer.file.diskText", {"path": "gone.txt"}))["exists"] is False

    refusals = [("explorer.git.fileText", {"path": "a.txt", "ref": "--output=/tmp/x"}),
                ("explorer.git.fileText", {"path": "a.txt", "ref": "HEAD main"}),
                ("explorer.git.fileHistory", {"path": "a.txt", "limit": 0}),
                ("explorer.git.fileHistory", {"path": "../a.txt"}),
                ("explorer.file.diskText", {"path": "a\0.txt"})]
    for method, params in refusals:
        assert error(client.request(method, params)).startswith("invalid params: "), params
    assert result(client.request("explorer.file.diskText", {"path": str(root / "a.txt")}))["content"] == "on disk\n"
    assert error(client.request("explorer.file.diskText", {"path": "/etc/passwd"})) == "/etc/passwd lies outside the project"
    assert error(client.request("explorer.file.diskText", {"path": "../other/theirs.txt"})) == \
        "../other/theirs.txt lies outside the project"
    (root / "link").symlink_to(workdir)
    assert error(client.request("explorer.file.diskText", {"path": "link/remote.git/HEAD"})) == \
        "link/remote.git/HEAD lies outside the project"
    assert error(client.request("explorer.file.diskText", {"path": "link"})) == "link lies outside the project"


def stopped_merge(cli, root):
    """`root`, a repository on main, stopped in a merge of c1 into c2 on conflicts in a.txt and b.txt."""
    cli(root, "checkout", "-q", "-b", "c1")
    for name in ("a.txt", "b.txt"):
        (root / name).write_text("c1\n")
    cli(root, "commit", "-q", "-am", "c1")
    cli(root, "checkout", "-q", "-b", "c2", "main")
    for name in ("a.txt", "b.txt"):
        (root / name).write_text("c2\n")
    cli(root, "commit", "-q", "-am", "c2")
    assert "CONFLICT" in cli(root, "merge", "c1", check=False)
    return root


def test_a_commit_during_a_merge_concludes_it_as_git_commit_does(debug, debug_code_server, cli, workdir, clients):
    root, twin = (stopped_merge(cli, cli.repo(workdir / name)) for name in ("repo", "twin"))
    ours, theirs = cli.out(root, "rev-parse", "c2"), cli.out(root, "rev-parse", "c1")
    activate(debug, root)
    client = explorer(debug_code_server, clients)
    status = result(client.request("explorer.git.status"))
    assert status["merge"] == {"heads": [theirs], "message": "Merge branch 'c1' into c2", "unresolved": []}
    assert status["conflicts"] == {"a.txt": {"kind": "both_modified"}, "b.txt": {"kind": "both_modified"}}

    # One conflict left: refused, saying why, and the merge stays as git left it.
    (root / "a.txt").write_text("c2\n")
    assert result(client.request("explorer.git.stage", {"paths": ["a.txt"]})) == {}
    state = sorted(p.name for p in (root / ".git").iterdir())
    assert error(client.request("explorer.git.commit", {"message": "too early"})) == (
        "git.error: A merge is in progress and 1 file has conflicts left: resolve and stage each, then commit to "
        "conclude the merge (git merge --abort gives it up).")
    assert sorted(p.name for p in (root / ".git").iterdir()) == state and "MERGE_HEAD" in state
    assert cli.out(root, "rev-parse", "HEAD") == ours

    # Each resolved as ours: nothing differs from HEAD, and the commit still concludes the merge.
    for at in (root, twin):
        (at / "b.txt").write_text("c2\n")
    assert result(client.request("explorer.git.stage", {"paths": ["b.txt"]})) == {}
    cli(twin, "add", "a.txt", "b.txt")
    made = result(client.request("explorer.git.commit", {"message": "merge c1 into c2 from the UI"}))
    head = cli.out(root, "rev-parse", "HEAD")
    assert made["commit"]["hash"] == head and made["commit"]["summary"] == "merge c1 into c2 from the UI"
    assert cli.out(root, "rev-list", "--parents", "-n", "1", "HEAD") == f"{head} {ours} {theirs}"
    cli(root, "merge-base", "--is-ancestor", "c1", "HEAD")
    cli(twin, "commit", "-q", "--no-edit")
    assert sorted(p.name for p in (root / ".git").iterdir()) == sorted(p.name for p in (twin / ".git").iterdir())
    assert cli(root, "status", "--porcelain") == "" and "merging" not in cli(root, "status")
    after = result(client.request("explorer.git.status"))
    assert after["merge"] is None and after["conflicts"] == {}
