"""GET /api/git/summary against the built server, with the git CLI as the oracle."""
import subprocess

import pytest
import requests


def git(cwd, *args):
    return subprocess.run(["git", *args], cwd=cwd, check=True, capture_output=True, text=True,
                          env={"HOME": str(cwd), "GIT_CONFIG_NOSYSTEM": "1", "PATH": "/usr/bin:/bin",
                               "GIT_AUTHOR_NAME": "t", "GIT_AUTHOR_EMAIL": "t@e", "GIT_COMMITTER_NAME": "t",
                               "GIT_COMMITTER_EMAIL": "t@e"}).stdout.strip()


def summary(server, **params):
    return requests.get(server.url + "/api/git/summary", params=params, timeout=10)


@pytest.mark.parametrize("params", [{}, {"path": ""}, {"path": "   "}])
def test_a_missing_or_blank_path_is_refused(server, params):
    reply = summary(server, **params)
    assert reply.status_code == 400
    assert reply.json() == {"ok": False, "error": "Path required"}


def test_outside_a_repository_fresh_and_detached(server, workdir):
    plain = workdir / "plain"
    plain.mkdir()
    reply = summary(server, path=str(plain))
    assert reply.status_code == 200
    body = reply.json()
    assert body["ok"] is True and body["data"]["is_repo"] is False

    fresh = workdir / "fresh"
    fresh.mkdir()
    git(fresh, "init", "-q", "-b", "main")
    data = summary(server, path=str(fresh)).json()["data"]
    assert data["is_repo"] is True
    assert data.get("branch") == "main"
    assert "head_hash" not in data

    (fresh / "a.txt").write_text("a\n")
    git(fresh, "add", "-A")
    git(fresh, "commit", "-q", "-m", "first commit")
    git(fresh, "checkout", "-q", "--detach")
    data = summary(server, path=str(fresh / "a.txt")).json()["data"]
    head = git(fresh, "rev-parse", "HEAD")
    assert data["is_repo"] is True
    assert data["head_hash"] == head
    assert data["head_short"] == head[:7]
    assert data["summary"] == "first commit"
    assert data.get("branch") != "main"
    assert list(data) == [k for k in ["is_repo", "branch", "head_hash", "head_short", "summary", "error"] if k in data]
