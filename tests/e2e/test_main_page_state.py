"""The main page's state payload built inside the real worker, on repositories made with `git`, with
the server's git service answering; `git log` and `git status` are the oracle."""

import json
import subprocess

from apps_support import Api
# The fixture is used by name.
from code_app_support import debug_code_server  # noqa: F401
from code_app_support import RuntimeDebug, requires_worker, start_code_app

pytestmark = requires_worker


def git(cwd, *args):
    return subprocess.run(["git", *args], cwd=cwd, check=True, capture_output=True, text=True,
                          env={"HOME": str(cwd), "GIT_CONFIG_NOSYSTEM": "1", "PATH": "/usr/bin:/bin",
                               "GIT_AUTHOR_NAME": "Ann Author", "GIT_AUTHOR_EMAIL": "a@e",
                               "GIT_COMMITTER_NAME": "Ann Author", "GIT_COMMITTER_EMAIL": "a@e"}).stdout


PAYLOAD = """
import asyncio, json, os
from app.apps.code_zov.explorer.services import file_ops
from app.apps.code_zov.main_page.backend.state_payload import StatePayloadDeps, build_state_payload
from app.apps.code_zov.open_state_backend import write_sidecar_open_file
from app.apps.code_zov.stores import get_history_store, get_preferences_store
from app.apps.code_zov.worker_services import git_service
history = get_history_store()
history.set_active_project(PROJECT)
if BASE:
    history.set_diff_base(PROJECT, BASE)
for name in RECENTS:
    write_sidecar_open_file(PROJECT, os.path.join(PROJECT, name), require_existing_sidecar=False)
if CACHE:
    await asyncio.to_thread(git_service.get_snapshot, PROJECT)
deps = StatePayloadDeps(history=history, preferences=get_preferences_store(), set_project_root=file_ops.set_project_root,
                        is_git_repository=git_service.is_git_repository, get_commit_info=git_service.get_commit_info,
                        format_label=history.format_label)
result = json.dumps(await asyncio.to_thread(build_state_payload, deps))
"""


def payload(debug, project, *, base="", recents=(), cache=True):
    code = PAYLOAD.replace("PROJECT", json.dumps(str(project))).replace("BASE", json.dumps(base)) \
        .replace("RECENTS", json.dumps(list(recents))).replace("CACHE", json.dumps(cache).replace("true", "True")
                                                                .replace("false", "False"))
    return json.loads(debug.eval(code))


def commit_of(repo, ref):
    full, short, subject, author = git(repo, "log", "-1", "--format=%H%n%h%n%s%n%an", ref).splitlines()
    return full, short, subject, author


def porcelain_flags(repo):
    """Relative path -> flags, from `git status --porcelain=v2`: staged, modified; untracked shows modified."""
    flags = {}
    for line in git(repo, "status", "--porcelain=v2", "--untracked-files=all").splitlines():
        if line.startswith("? "):
            flags.setdefault(line[2:], []).append("modified")
        elif line.startswith("1 "):
            fields = line.split(" ", 8)
            xy, path = fields[1], fields[8]
            if xy[0] != ".":
                flags.setdefault(path, []).append("staged")
            if xy[1] != ".":
                flags.setdefault(path, []).append("modified")
    return flags


def test_the_state_payload_against_git(debug_code_server, workdir):
    api = Api(debug_code_server)
    start_code_app(api)
    debug = RuntimeDebug(debug_code_server, debug_code_server.runtime_dir)

    repo = workdir / "repo"
    repo.mkdir()
    git(repo, "init", "-q", "-b", "main")
    for name in ("a.txt", "b.txt", "c.txt"):
        (repo / name).write_text(name)
    git(repo, "add", "-A")
    git(repo, "commit", "-q", "-m", "first commit\n\nbody")
    git(repo, "checkout", "-q", "-b", "topic")
    (repo / "a.txt").write_text("changed")
    git(repo, "commit", "-qam", "second on topic")
    (repo / "b.txt").write_text("staged")
    git(repo, "add", "b.txt")
    (repo / "b.txt").write_text("staged then changed")
    (repo / "c.txt").write_text("unstaged")
    (repo / "new.txt").write_text("untracked")

    state = payload(debug, repo, recents=["b.txt", "new.txt", "a.txt"])
    assert list(state) == ["activeProject", "gitActual", "activeProjectLabel", "activeProjectExists",
                           "activeProjectMessage", "lastFile", "currentPath", "openState", "lastFileLabel",
                           "lastFileExists", "lastFileMessage", "recents", "preferences", "gitDiffBase", "runtime"]
    assert (state["activeProject"], state["activeProjectLabel"], state["activeProjectExists"],
            state["activeProjectMessage"]) == (str(repo), "repo", True, "")
    expected_flags = porcelain_flags(repo)
    assert state["gitActual"] == {path: expected_flags[path] for path in ("b.txt", "new.txt")}
    assert state["gitActual"]["b.txt"] == ["staged", "modified"]
    assert [entry["path"] for entry in state["recents"]] == [str(repo / name) for name in ("a.txt", "new.txt", "b.txt")]
    full, short, subject, author = commit_of(repo, "HEAD")
    commit = state["gitDiffBase"]["commit"]
    assert state["gitDiffBase"]["ref"] == "HEAD" and state["gitDiffBase"]["mode"] == "head"
    assert (commit["hash"], commit["short"], commit["subject"], commit["author"]) == (full, short, subject, author)
    assert subject == "second on topic"

    based = payload(debug, repo, base="main", cache=False)
    full, short, subject, author = commit_of(repo, "main")
    assert based["gitDiffBase"]["mode"] == "detached" and based["gitDiffBase"]["ref"] == "main"
    assert based["gitDiffBase"]["commit"]["hash"] == full and based["gitDiffBase"]["commit"]["subject"] == "first commit"

    plain = workdir / "plain"
    plain.mkdir()
    state = payload(debug, plain, base="main")
    assert state["gitDiffBase"] == {"ref": "main", "mode": "none", "commit": None} and state["gitActual"] == {}

    gone = workdir / "gone"
    gone.mkdir()
    payload(debug, gone)
    gone.rmdir()
    state = payload(debug, gone, cache=False)
    assert (state["activeProjectExists"], state["activeProjectMessage"]) == (False, 'Project "gone" not found.')
    assert state["gitDiffBase"] == {"ref": "HEAD", "mode": "none", "commit": None}
    assert state["runtime"]["launcher_pid"] == 0 and state["runtime"]["worker_pid"] > 0
