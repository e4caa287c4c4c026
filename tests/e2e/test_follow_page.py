"""The code app's page follows what changes under it: a file changed by another program (sed, a git
checkout in the page's terminal) in the editor that shows it, the project's history in the order of
`git log --all --topo-order --date-order`, and the tree's open folders, the history and the changes
after the worker is killed. Chromium scenarios of tests/e2e/browser/follow_page.mjs (and scm_page.mjs's
History and Source Control views) against the real server and worker, the project's file watcher in
its default mode; every scenario also fails on a console error, a page error or a failed request, and
on a blank screenshot."""

import json
import os
import signal
import subprocess

from apps_support import Api, wait_for
# The fixture is used by name.
from code_app_support import code_server  # noqa: F401
from code_app_support import requires_worker, start_code_app, workers_of
from editor_channel_support import make_active_project
from ide_page_support import drive, git, git_project

pytestmark = requires_worker


def started(server, server_env, project):
    make_active_project(server_env, project)
    start_code_app(Api(server))
    return server


def test_an_editor_follows_its_file_changed_on_disk_and_keeps_unsaved_edits(code_server, server_env, workdir):
    project = git_project(workdir / "repo", {"README.md": "# demo\n", "src/notes.txt": "one\ntwo\n"})
    git(project, "checkout", "-q", "-b", "other")
    (project / "README.md").write_text("# other\n")
    git(project, "commit", "-q", "-am", "other readme")
    git(project, "checkout", "-q", "main")
    seen = drive("follow_page", started(code_server, server_env, project), project, "editors_follow_disk")
    assert seen["watcher"] == "watchexec"
    assert seen["afterSed"].startswith("X\none\ntwo") and seen["sedDirty"] == "false"
    assert seen["sedNotice"] == "Reloaded: the file changed on disk."
    assert seen["afterCheckout"].startswith("# other") and seen["checkoutDirty"] == "false"
    # Unsaved edits stay, the conflict is said before any save, and they stay through a reload.
    assert "README.md changed on disk" in seen["bar"]
    assert seen["kept"].startswith("# other\nmine") and seen["keptDirty"] == "true"
    assert "mine" in seen["afterReload"] and seen["reloadDirty"] == "true"
    assert seen["disk"] == "theirs\n# other\n" == (project / "README.md").read_text()
    assert "notes.txt changed on disk" in seen["behindBar"] and seen["behindKept"].endswith("two\nlater")
    assert (project / "src" / "notes.txt").read_text() == "Z\nX\none\ntwo\n"


def dated_commit(project, message, when):
    stamp = f"@{when} +0000"
    subprocess.run(["git", "-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q", "--allow-empty",
                    "-m", message], cwd=project, check=True, capture_output=True, timeout=60,
                   env={**os.environ, "GIT_AUTHOR_DATE": stamp, "GIT_COMMITTER_DATE": stamp})


def test_the_history_starts_at_heads_commit_with_an_old_tag_on_a_side_line(code_server, server_env, workdir):
    project = git_project(workdir / "repo", {"a.txt": "a\n"})
    may_2010, june_2023 = 1_272_700_000, 1_686_000_000
    git(project, "checkout", "-q", "-b", "old")
    for n in range(3):
        dated_commit(project, f"old {n}", may_2010 + n * 60)
    git(project, "tag", "-a", "-m", "old release", "v0.1")
    git(project, "checkout", "-q", "main")
    git(project, "branch", "-q", "-D", "old")
    for n in range(40):
        dated_commit(project, f"new {n:02}", june_2023 + n * 60)
    seen = drive("scm_page", started(code_server, server_env, project), project, "history_pages")
    # HEAD's line, newest first; the old tag's side line is not HEAD's.
    order = git(project, "log", "--topo-order", "--date-order", "--format=%H").split()
    assert seen["commits"][0] == git(project, "rev-parse", "HEAD").strip()
    assert seen["commits"] == order and len(order) == 41
    assert seen["firstRow"].startswith("new 39\nt · ")


def kill_the_worker(server, then):
    wait_for(lambda: len(workers_of(server.proc.pid)) == 1, timeout=60)
    os.kill(workers_of(server.proc.pid)[0], signal.SIGKILL)
    then()


def test_open_folders_list_their_files_again_after_the_worker_is_killed(code_server, server_env, workdir):
    project = git_project(workdir / "repo", {"README.md": "# demo\n", "src/main.py": "print(1)\n",
                                             "src/deep/inner.txt": "in\n"})
    server = started(code_server, server_env, project)
    # Made while the worker is away: only a listing made after the restart shows it.
    made = lambda: (project / "src" / "deep" / "later.txt").write_text("later\n")  # noqa: E731
    seen = drive("follow_page", server, project, "folders_after_restart",
                 asks={"kill": lambda: kill_the_worker(server, then=made)})
    assert {"src/main.py", "src/deep", "src/deep/inner.txt", "src/deep/later.txt"} <= set(seen["rows"])
    assert seen["expanded"] == ["src", "src/deep"]


def test_the_history_follows_a_commit_and_a_checkout_with_each_commits_statistics(code_server, server_env, workdir):
    project = git_project(workdir / "repo", {"a.txt": "a\n", "b.txt": "b\n"})
    git(project, "branch", "side")

    def commit():
        (project / "a.txt").write_text("a\nmore\nand more\n")
        (project / "c.txt").write_text("c\n")
        git(project, "add", "-A")
        git(project, "commit", "-q", "-m", "two files")
        return git(project, "rev-parse", "HEAD").strip()

    def checkout():
        git(project, "checkout", "-q", "side")
        (project / "b.txt").write_text("")
        git(project, "add", "-A")
        # A minute after main's commit, so that it is the newest commit whatever the clock says.
        dated_commit(project, "side work", int(git(project, "log", "-1", "--format=%ct", "main")) + 60)
        return git(project, "rev-parse", "HEAD").strip()

    seen = drive("scm_page", started(code_server, server_env, project), project, "history_follows",
                 asks={"commit": commit, "checkout": checkout})
    assert seen["before"]["snapshot"] == "main at " + git(project, "rev-parse", "--short=7", "main~1").strip()
    assert seen["commit"]["rows"][0] == git(project, "rev-parse", "main").strip()
    assert seen["commit"]["snapshot"] == "main at " + git(project, "rev-parse", "--short=7", "main").strip()
    assert (seen["commit"]["files"], seen["commit"]["stats"]) == (2, "2 files · +3 −0")
    assert seen["checkout"]["rows"][0] == git(project, "rev-parse", "side").strip()
    assert seen["checkout"]["snapshot"].startswith("side at ")
    assert (seen["checkout"]["files"], seen["checkout"]["stats"]) == (1, "1 file · +0 −1")
    assert seen["commit"]["message"] == seen["checkout"]["message"] == ""


def test_history_and_source_control_follow_a_checkout_after_the_worker_is_killed(code_server, server_env, workdir):
    project = git_project(workdir / "repo", {"a.txt": "a\n", "b.txt": "b\n", "lib/deep/e.txt": "e\n", "pkg/c.txt": "c\n"})
    server = started(code_server, server_env, project)

    def checkout():
        git(project, "checkout", "-q", "-b", "feature-x")
        (project / "a.txt").write_text("a on feature-x\n")
        git(project, "commit", "-q", "-am", "feature work")
        for rel in ("a.txt", "b.txt", "pkg/c.txt"):
            (project / rel).write_text(rel + " changed\n")
        return json.dumps({"head": git(project, "rev-parse", "HEAD").strip(), "changed": ["a.txt", "b.txt", "pkg/c.txt"]})

    # In a folder the tree never opened, after the restart.
    def change_more():
        (project / "lib/deep/e.txt").write_text("e changed\n")
        return json.dumps(["a.txt", "b.txt", "lib/deep/e.txt", "pkg/c.txt"])

    seen = drive("scm_page", server, project, "follow_after_worker_kill",
                 asks={"kill": lambda: kill_the_worker(server, then=lambda: None), "checkout": checkout,
                       "change more": change_more})
    assert seen["history"]["snapshot"].startswith("feature-x at ")
    assert seen["more"] == ["a.txt", "b.txt", "lib/deep/e.txt", "pkg/c.txt"]
