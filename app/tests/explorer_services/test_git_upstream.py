"""The upstream of HEAD's branch as the git CLI writes it and reads it back: each case sets the
configuration with git itself, and the answer is checked against `git rev-parse @{u}`."""

import subprocess

import pytest

from app.apps.code_zov.explorer.services.git_upstream import current_upstream

ENV = {"GIT_AUTHOR_NAME": "t", "GIT_AUTHOR_EMAIL": "t@e", "GIT_COMMITTER_NAME": "t", "GIT_COMMITTER_EMAIL": "t@e",
       "GIT_CONFIG_NOSYSTEM": "1", "PATH": "/usr/bin:/bin"}


def git(cwd, *args):
    return subprocess.run(["git", *args], cwd=cwd, check=True, capture_output=True, text=True,
                          env={**ENV, "HOME": str(cwd)}).stdout.strip()


@pytest.fixture
def repo(tmp_path):
    root = tmp_path / "repo"
    root.mkdir()
    git(root, "init", "-q", "-b", "main")
    git(root, "commit", "-q", "--allow-empty", "-m", "first")
    for remote in ("origin", "local"):
        git(root, "remote", "add", remote, str(tmp_path / f"{remote}.git"))
        for branch in ("main", "master"):
            git(root, "update-ref", f"refs/remotes/{remote}/{branch}", "HEAD")
    return root


def with_text(text):
    def write(root):
        with open(root / ".git" / "config", "a") as config:
            config.write(text)
    return write


# how the configuration is set, the upstream expected
CASES = [
    (lambda root: git(root, "branch", "-u", "local/master"), {"remote": "local", "branch": "master"}),
    (lambda root: git(root, "branch", "-u", "origin/main"), {"remote": "origin", "branch": "main"}),
    (lambda root: None, None),
    # A branch tracking a local branch has no remote to go to.
    (lambda root: git(root, "branch", "-u", "main", "main"), None),
    (lambda root: git(root, "checkout", "-q", "--detach"), None),
    # Written by hand: blanks, quotes, comments and a later setting that wins.
    (with_text('[branch "main"]\n  remote = origin ; first\n\tmerge = "refs/heads/main" # quoted\n'
               '[Branch "main"]\n\tREMOTE = local\n'), {"remote": "local", "branch": "main"}),
    (with_text('[branch "other"]\n\tremote = origin\n\tmerge = refs/heads/main\n'), None),
]


@pytest.mark.parametrize("configure, expected", CASES)
def test_the_upstream_is_what_git_reads(repo, configure, expected):
    configure(repo)
    # Asked from a folder of the work tree, as a project inside a repository is.
    (repo / "src").mkdir()
    assert current_upstream(repo / "src") == expected
    found = subprocess.run(["git", "rev-parse", "--abbrev-ref", "@{u}"], cwd=repo, capture_output=True, text=True,
                           env={**ENV, "HOME": str(repo)})
    assert (found.stdout.strip() if found.returncode == 0 and "/" in found.stdout else None) == \
        (f"{expected['remote']}/{expected['branch']}" if expected else None)


def test_a_linked_work_tree_reads_the_main_repositorys_configuration(repo, tmp_path):
    git(repo, "branch", "feature")
    git(repo, "worktree", "add", "-q", str(tmp_path / "linked"), "feature")
    git(repo, "branch", "-u", "local/master", "feature")
    assert current_upstream(tmp_path / "linked" / ".") == {"remote": "local", "branch": "master"}
    assert current_upstream(repo) is None
