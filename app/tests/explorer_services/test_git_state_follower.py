"""What the git state follower looks at, against repositories the git CLI makes and changes: a commit,
a switch of branch, a reset, a stage, a branch packed into packed-refs and a fetch change the signature; an
edit of a working file, a new untracked file and a read do not; a linked work tree is followed
through its own HEAD; a folder outside any repository has none."""

import subprocess

import pytest

from app.apps.code_zov.git_state_follower import repository_signature

ENV = {"GIT_AUTHOR_NAME": "t", "GIT_AUTHOR_EMAIL": "t@e", "GIT_COMMITTER_NAME": "t", "GIT_COMMITTER_EMAIL": "t@e",
       "GIT_CONFIG_NOSYSTEM": "1", "PATH": "/usr/bin:/bin"}


def git(cwd, *args):
    subprocess.run(["git", *args], cwd=cwd, check=True, capture_output=True, env={**ENV, "HOME": str(cwd)})


@pytest.fixture
def repo(tmp_path):
    root = tmp_path / "repo"
    (root / "src").mkdir(parents=True)
    (root / "src" / "a.txt").write_text("one\n")
    git(root, "init", "-q", "-b", "main")
    git(root, "add", "-A")
    git(root, "commit", "-q", "-m", "first")
    git(root, "branch", "other")
    return root


CHANGES = {
    "commit": lambda root: git(root, "commit", "-q", "--allow-empty", "-m", "second"),
    "switch": lambda root: git(root, "checkout", "-q", "other"),
    "reset": lambda root: git(root, "reset", "-q", "--soft", "HEAD~"),
    "stage": lambda root: ((root / "src" / "a.txt").write_text("two\n"), git(root, "add", "src/a.txt")),
    "pack": lambda root: git(root, "pack-refs", "--all"),
    "fetch": lambda root: git(root, "fetch", "-q", str(root), "other:refs/remotes/self/other"),
}


@pytest.mark.parametrize("how", list(CHANGES))
def test_what_git_does_to_the_repository_changes_the_signature(repo, how):
    git(repo, "commit", "-q", "--allow-empty", "-m", "second")
    before = repository_signature(str(repo / "src"))
    assert before is not None and before[0] == "ref: refs/heads/main"
    CHANGES[how](repo)
    assert repository_signature(str(repo)) != before


def test_edits_new_files_and_reads_leave_it(repo):
    git(repo, "status", "-s")  # refreshes the index once
    before = repository_signature(str(repo))
    (repo / "src" / "a.txt").write_text("edited\n")
    (repo / "new.txt").write_text("new\n")
    git(repo, "log", "-q")
    git(repo, "diff", "--quiet", "HEAD", "--", "nothing")
    assert repository_signature(str(repo)) == before


def test_a_linked_work_tree_is_followed_through_its_own_head(repo, tmp_path):
    linked = tmp_path / "linked"
    git(repo, "worktree", "add", "-q", str(linked), "other")
    before = repository_signature(str(linked))
    assert before[0] == "ref: refs/heads/other"
    git(linked, "commit", "-q", "--allow-empty", "-m", "on other")
    assert repository_signature(str(linked)) != before


def test_outside_a_repository_there_is_none(tmp_path):
    (tmp_path / "plain").mkdir()
    assert repository_signature(str(tmp_path / "plain")) is None
