"""The code app's git client inside the real code-zov-worker launched by zov-server, driven through
runtime debugging (each call off the loop through asyncio.to_thread), with the git CLI as the oracle."""

import os
import re
import signal
import socket
import subprocess
import time

import pytest

from apps_support import Api, pid_alive, wait_for
# The fixture is used by name.
from code_app_support import debug_code_server  # noqa: F401
from code_app_support import RuntimeDebug, requires_worker, start_code_app, workers_of
from conftest import ROOT, start_server

pytestmark = requires_worker

PRELUDE = """
import dataclasses, importlib, os, queue, sys, time
git = importlib.import_module("app.apps.code_zov.worker_services.git_service")
pipe_runtime = importlib.import_module("app.libs.pipe_runtime")
def plain(value):
    if dataclasses.is_dataclass(value):
        return dataclasses.asdict(value)
    if isinstance(value, list):
        return [plain(item) for item in value]
    return value
"""


class GitClient:
    """Runs a call of the git client inside the worker, off its loop."""

    def __init__(self, debug):
        self.debug = debug

    def run(self, call, setup=""):
        code = PRELUDE + setup + f"""
try:
    result = {{"value": plain(await asyncio.to_thread(lambda: {call}))}}
except Exception as error:
    result = {{"error": type(error).__name__, "message": str(error)}}
"""
        return self.debug.eval(code)

    def __call__(self, call, setup=""):
        outcome = self.run(call, setup)
        assert "value" in outcome, outcome
        return outcome["value"]

    def fails(self, call, setup=""):
        outcome = self.run(call, setup)
        assert "error" in outcome, outcome
        return outcome["error"], outcome["message"]


@pytest.fixture
def client(debug_code_server):
    start_code_app(Api(debug_code_server))
    return GitClient(RuntimeDebug(debug_code_server, debug_code_server.runtime_dir))


class GitCli:
    """The git command line with a private HOME and no system configuration."""

    def __init__(self, home):
        home.mkdir(exist_ok=True)
        self.env = {"HOME": str(home), "GIT_CONFIG_NOSYSTEM": "1", "PATH": "/usr/bin:/bin", "GIT_AUTHOR_NAME": "t",
                    "GIT_AUTHOR_EMAIL": "t@e", "GIT_COMMITTER_NAME": "t", "GIT_COMMITTER_EMAIL": "t@e"}

    def __call__(self, cwd, *args, check=True):
        return subprocess.run(["git", *args], cwd=cwd, check=check, capture_output=True, env=self.env).stdout.decode(
            "utf-8", "surrogateescape")

    def out(self, cwd, *args):
        return self(cwd, *args).strip()

    def repo(self, path, files=None):
        """A repository with one commit on main holding `files`."""
        path.mkdir(parents=True, exist_ok=True)
        self(path, "init", "-q", "-b", "main")
        for name, text in (files or {"a.txt": "one\ntwo\nthree\n", "b.txt": "bee\n", ".gitignore": "*.log\n"}).items():
            target = path / name
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_bytes(text if isinstance(text, bytes) else text.encode())
        self(path, "add", "-A")
        self(path, "commit", "-q", "-m", "first commit")
        return path


@pytest.fixture
def cli(workdir):
    return GitCli(workdir / "githome")


def status_word(x, y):
    if "D" in (x, y):
        return "deleted"
    if x == "R":
        return "renamed"
    if x == "A":
        return "added"
    if x in "MT":
        return "staged_modified" if y in "MT" else "staged"
    return "modified"


def git_status(cli, root):
    """What `git status --porcelain=v2 -z -uall --branch` says, in the snapshot's terms."""
    if cli(root, "rev-parse", "--is-inside-work-tree", check=False).strip() != "true":
        return {"isRepository": False, "staged": [], "unstaged": [], "untracked": [], "statuses": {}}
    fields = cli(root, "status", "--porcelain=v2", "-z", "-uall", "--branch").split("\0")
    view = {"isRepository": True, "staged": set(), "unstaged": set(), "untracked": set(), "statuses": {},
            "ahead": 0, "behind": 0}
    upstream = False
    index = 0
    while index < len(fields):
        field = fields[index]
        index += 1
        if field.startswith("# branch.head "):
            view["head"] = field[len("# branch.head "):]
        elif field.startswith("# branch.upstream "):
            upstream = True
        elif field.startswith(("1 ", "2 ")):
            parts = field.split(" ", 8 if field[0] == "1" else 9)
            x, y = parts[1]
            path = parts[-1]
            if field[0] == "2":
                index += 1  # the original path
            if x != ".":
                view["staged"].add(path)
            if y != ".":
                view["unstaged"].add(path)
            view["statuses"][path] = status_word(x, y)
        elif field.startswith("u "):
            view["statuses"][field.split(" ", 10)[-1]] = "conflict"
        elif field.startswith("? "):
            view["untracked"].add(field[2:])
            view["statuses"][field[2:]] = "untracked"
    if upstream:
        ahead, behind = cli.out(root, "rev-list", "--left-right", "--count", "HEAD...@{u}").split()
        view["ahead"], view["behind"] = int(ahead), int(behind)
    for key in ("staged", "unstaged", "untracked"):
        view[key] = sorted(view[key])
    return view


def assert_snapshot_matches(cli, root, snapshot):
    expected = git_status(cli, root)
    assert snapshot["root"] == str(root.resolve())
    assert snapshot["isRepository"] is expected["isRepository"]
    assert snapshot["statuses"] == expected["statuses"]
    for key in ("staged", "unstaged", "untracked"):
        assert sorted(snapshot[key]) == expected[key], key
    if not expected["isRepository"]:
        return
    assert (snapshot["ahead"], snapshot["behind"]) == (expected["ahead"], expected["behind"])
    head = cli(root, "rev-parse", "--verify", "-q", "HEAD", check=False).strip()
    assert snapshot["hasHead"] is bool(head)
    assert snapshot["head"] == ({"full": head, "short": head[:7]} if head else None)
    if expected["head"] == "(detached)":
        assert snapshot["detached"] is True and snapshot["branch"] == head[:7]
    else:
        assert snapshot["detached"] is False and snapshot["branch"] == expected["head"]


def make_cases(cli, base):
    """Repositories in each state the snapshot tells apart, made with the git CLI."""
    cases = {}

    def case(name):
        return cli.repo(base / name)

    cases["clean"] = case("clean")
    root = cases["staged"] = case("staged")
    (root / "a.txt").write_text("one\nTWO\nthree\n")
    cli(root, "add", "a.txt")
    root = cases["modified"] = case("modified")
    (root / "a.txt").write_text("changed\n")
    root = cases["staged then modified"] = case("staged then modified")
    (root / "a.txt").write_text("staged\n")
    cli(root, "add", "a.txt")
    (root / "a.txt").write_text("staged and then modified\n")
    root = cases["added"] = case("added")
    (root / "c.txt").write_text("new\n")
    cli(root, "add", "c.txt")
    root = cases["deleted"] = case("deleted")
    (root / "b.txt").unlink()
    root = cases["deleted staged"] = case("deleted staged")
    cli(root, "rm", "-q", "b.txt")
    root = cases["renamed"] = case("renamed")
    cli(root, "mv", "a.txt", "moved a.txt")
    root = cases["nested untracked"] = case("nested untracked")
    (root / "d" / "e").mkdir(parents=True)
    (root / "d" / "e" / "f.txt").write_text("f\n")
    (root / "d" / "g.txt").write_text("g\n")
    root = cases["ignored"] = case("ignored")
    (root / "x.log").write_text("ignored\n")
    (root / "logs").mkdir()
    (root / "logs" / "y.log").write_text("ignored\n")
    root = cases["conflict"] = case("conflict")
    cli(root, "checkout", "-q", "-b", "other")
    (root / "a.txt").write_text("other\n")
    cli(root, "commit", "-q", "-am", "other side")
    cli(root, "checkout", "-q", "main")
    (root / "a.txt").write_text("main\n")
    cli(root, "commit", "-q", "-am", "main side")
    cli(root, "merge", "-q", "other", check=False)
    root = cases["detached"] = case("detached")
    cli(root, "checkout", "-q", "--detach")
    root = cases["unborn"] = base / "unborn"
    root.mkdir()
    cli(root, "init", "-q", "-b", "main")
    (root / "u.txt").write_text("u\n")
    upstream = case("upstream")
    root = cases["ahead and behind"] = base / "ahead and behind"
    cli(base, "clone", "-q", str(upstream), str(root))
    (root / "mine.txt").write_text("mine\n")
    cli(root, "add", "mine.txt")
    cli(root, "commit", "-q", "-m", "mine")
    (upstream / "theirs.txt").write_text("theirs\n")
    cli(upstream, "add", "theirs.txt")
    cli(upstream, "commit", "-q", "-m", "theirs")
    cli(root, "fetch", "-q")
    root = cases["not a repository"] = base / "plain"
    root.mkdir()
    (root / "p.txt").write_text("p\n")
    return cases


def test_snapshots_and_status_match_git_status(client, cli, workdir):
    cases = make_cases(cli, workdir / "home" / "cases")
    for name, root in cases.items():
        snapshot = client(f"git.get_snapshot({str(root)!r})")
        assert_snapshot_matches(cli, root, snapshot), name
        status = client(f"git.get_status({str(root)!r})")
        assert status == {"branch": snapshot["branch"] or "HEAD", "detached": snapshot["detached"],
                          "ahead": snapshot["ahead"], "behind": snapshot["behind"], "staged": snapshot["staged"],
                          "unstaged": snapshot["unstaged"], "untracked": snapshot["untracked"]}, name
        assert client(f"git.is_git_repository({str(root)!r})") is snapshot["isRepository"], name
    assert client(f"git.get_status({str(cases['unborn'])!r})")["branch"] == "main"

    # One entry for every spelling of a root: from home, relative to the worker's directory, a link.
    root = cases["clean"]
    link = workdir / "link to clean"
    link.symlink_to(root)
    same = client("[git.get_cached_snapshot(p) is snapshot for p in spellings]", setup=f"""
root = {str(root)!r}
snapshot = git.get_snapshot(root)
spellings = ["~/" + os.path.relpath(root, os.path.expanduser("~")), os.path.relpath(root), {str(link)!r},
             root + "/missing/.."]
""")
    assert same == [True, True, True, True]


def hunks_of(diff):
    """The hunks of `git diff -U3` output, in the client's terms."""
    hunks = []
    for line in diff.splitlines():
        if line.startswith("@@"):
            old, new = line.split(" ")[1:3]
            old_start, _, old_lines = old[1:].partition(",")
            new_start, _, new_lines = new[1:].partition(",")
            hunks.append({"oldStart": int(old_start), "oldLines": int(old_lines or 1), "newStart": int(new_start),
                          "newLines": int(new_lines or 1), "lines": []})
        elif hunks and line[:1] in (" ", "+", "-"):
            kind = {" ": "context", "+": "add", "-": "del"}[line[0]]
            hunks[-1]["lines"].append({"type": kind, "text": line[1:]})
    return hunks


def test_reads_match_the_git_cli(client, cli, workdir):
    lines = "".join(f"line {n}\n" for n in range(1, 41))
    root = cli.repo(workdir / "reads", {"a.txt": lines, "empty.txt": "", "bin.dat": b"\x00\x01PNG\xff\x00\xfe\n",
                                         "dir with blanks/ü.txt": "grüße\n", "old.txt": "moved content\n" * 5})
    for n in range(3):
        (root / "dir with blanks" / "ü.txt").write_text(f"grüße {n}\n")
        cli(root, "commit", "-q", "-m", f"change {n}\n\nbody", "--", "dir with blanks/ü.txt")
    (root / "a.txt").write_text(lines.replace("line 3\n", "line three\n").replace("line 30\n", "")
                                + "line 41\n")
    cli(root, "mv", "old.txt", "new.txt")
    (root / "untracked.txt").write_text("u\n")

    head_text = {name: cli(root, "cat-file", "blob", f"HEAD:{name}") for name in ("a.txt", "empty.txt")}
    assert client(f"git.read_head_blob_text({str(root)!r}, 'a.txt')") == head_text["a.txt"]
    assert client(f"git.read_head_blob_text({str(root)!r}, 'empty.txt')") == ""
    assert client(f"git.read_head_blob_text({str(root)!r}, 'absent.txt')") is None
    assert client(f"git.read_head_blob_text({str(root)!r}, 'untracked.txt')") is None
    assert client(f"git.read_head_blob_text({str(root)!r}, 'dir with blanks\\\\ü.txt')") == "grüße 2\n"
    binary = subprocess.run(["git", "cat-file", "blob", "HEAD:bin.dat"], cwd=root, env=cli.env, check=True,
                            capture_output=True).stdout
    assert client(f"git.read_head_blob_text({str(root)!r}, 'bin.dat')") == binary.decode("utf-8", "replace")
    assert client(f"git.read_head_blob_text({str(root)!r}, 'a.txt', rev='HEAD~3')") == lines

    hunks = client(f"git.get_diff_hunks({str(root)!r}, ' a.txt ')")
    assert hunks["relativePath"] == "a.txt" and hunks["base"] == "HEAD" and hunks["root"] == str(root)
    assert hunks["hunks"] == hunks_of(cli(root, "diff", "-U3", "HEAD", "--", "a.txt"))
    added, deleted, _ = cli(root, "diff", "--numstat", "HEAD", "--", "a.txt").split("\t")
    assert hunks["summary"] == {"added": int(added), "deleted": int(deleted), "tracked": True}

    changes = client(f"git.get_worktree_changes({str(root)!r})")
    expected = [{"path": path, "code": "??", "original_path": None}
                for path in cli(root, "ls-files", "-z", "--others", "--exclude-standard").split("\0") if path]
    for line in cli(root, "diff", "--name-status", "-M", "HEAD").splitlines():
        code, *paths = line.split("\t")
        expected.append({"path": paths[-1], "code": code[0], "original_path": paths[0] if len(paths) == 2 else None})
    assert sorted(changes, key=lambda c: c["path"]) == sorted(expected, key=lambda c: c["path"])

    index = client(f"git.get_path_index({str(root)!r})")
    listed = cli(root, "ls-files", "-z", "--cached", "--others", "--exclude-standard").rstrip("\0").split("\0")
    assert sorted(index["paths"]) == sorted(listed)
    assert index["isRepository"] is True and index["truncated"] is False

    fields = "%H%x00%h%x00%s%x00%an%x00%at"
    log = [line.split("\0") for line in cli.out(root, "log", f"--format={fields}", "-n", "3").splitlines()]
    commits = client(f"git.get_commits({str(root)!r}, 3)")
    assert [[c["hash"], c["short_hash"], c["summary"], c["author"], c["date"]] for c in commits] == log
    path_log = cli.out(root, "log", "--format=%H", "--", "dir with blanks/ü.txt").splitlines()
    assert [c["hash"] for c in client(f"git.get_commits_for_path({str(root)!r}, 'dir with blanks\\\\ü.txt')")] == \
        path_log
    info = client(f"git.get_commit_info({str(root)!r}, ' HEAD~1 ')")
    hash_, short, summary, author = cli.out(root, "log", "-1", "--format=%H%x00%h%x00%s%x00%an", "HEAD~1").split("\0")
    assert (info["hash"], info["short_hash"], info["summary"], info["author"]) == (hash_, short, summary, author)
    assert info["date"]


def assert_cache_is_current(client, cli, root):
    """After a change, the cached snapshot is gone or says what git says now."""
    cached = client(f"git.get_cached_snapshot({str(root)!r})")
    if cached is not None:
        assert_snapshot_matches(cli, root, cached)


def index_paths(cli, root):
    return sorted(line.split("\t", 1)[1] for line in cli(root, "ls-files", "-s", "-z").split("\0") if line)


def test_mutations_read_back_with_the_git_cli(client, cli, workdir):
    root = cli.repo(workdir / "home" / "work", {"a1.txt": "a1\n", "tracked.txt": "t\n"})
    call = lambda text: client(text.replace("ROOT", repr(str(root))))  # noqa: E731
    for name in ("dir with blanks/x y.txt", "a[1].txt", "a1.txt", "new.txt"):
        (root / name).parent.mkdir(exist_ok=True)
        (root / name).write_text(name + "\n")
    call("git.get_snapshot(ROOT)")  # a cached entry each change must not leave stale

    status = call("git.stage_paths(ROOT, [' dir with blanks\\\\x y.txt ', 'a[1].txt', 'a[1].txt'])")
    assert index_paths(cli, root) == ["a1.txt", "a[1].txt", "dir with blanks/x y.txt", "tracked.txt"]
    assert sorted(status["staged"]) == sorted(git_status(cli, root)["staged"]) == ["a[1].txt",
                                                                                     "dir with blanks/x y.txt"]
    assert "a1.txt" in status["unstaged"]
    assert_cache_is_current(client, cli, root)

    status = call("git.unstage_paths(ROOT, ['a[1].txt'])")
    assert status["staged"] == ["dir with blanks/x y.txt"] and "a[1].txt" in status["untracked"]
    assert index_paths(cli, root) == ["a1.txt", "dir with blanks/x y.txt", "tracked.txt"]
    assert_cache_is_current(client, cli, root)

    status = call("git.stage_all(ROOT)")
    assert sorted(status["staged"]) == ["a1.txt", "a[1].txt", "dir with blanks/x y.txt", "new.txt"]
    status = call("git.commit_changes(ROOT, 'second\\n\\nwith a body')")
    assert status["staged"] == [] and status["unstaged"] == [] and status["untracked"] == []
    body = cli(root, "cat-file", "-p", "HEAD")
    assert body.split("\n\n", 1)[1].rstrip("\n") == "second\n\nwith a body"
    assert_cache_is_current(client, cli, root)
    assert client.fails(f"git.commit_changes({str(root)!r}, 'again')") == ("RuntimeError",
                                                                           "No staged changes to commit")

    first = cli.out(root, "rev-parse", "HEAD~1")
    (root / "tracked.txt").write_text("dirty\n")
    status = call(f"git.reset_hard(ROOT, ' {first} ')")
    assert cli.out(root, "rev-parse", "HEAD") == first and (root / "tracked.txt").read_text() == "t\n"
    assert_cache_is_current(client, cli, root)

    branches = call("git.create_branch(ROOT, ' feature ')")
    assert branches["current"] == "feature" == cli.out(root, "rev-parse", "--abbrev-ref", "HEAD")
    assert sorted(branches["branches"]) == ["feature", "main"]
    assert_cache_is_current(client, cli, root)
    branches = call("git.checkout_branch(ROOT, 'main')")
    assert branches["current"] == "main" == cli.out(root, "rev-parse", "--abbrev-ref", "HEAD")
    assert_cache_is_current(client, cli, root)
    assert client.fails(f"git.checkout_branch({str(root)!r}, 'no-such-branch')")[0] == "PipeCallError"
    assert_cache_is_current(client, cli, root)

    remote = cli.repo(workdir / "remote", {"r.txt": "r\n"})
    call(f"git.add_remote(ROOT, ' origin ', ' file://{remote} ')")
    assert cli.out(root, "config", "--get", "remote.origin.url") == f"file://{remote}"
    assert call("git.get_origin_url(ROOT)") == f"file://{remote}"
    assert_cache_is_current(client, cli, root)
    call("git.fetch_remote(ROOT)")
    assert cli.out(root, "rev-parse", "origin/main") == cli.out(remote, "rev-parse", "HEAD")
    assert_cache_is_current(client, cli, root)
    assert client.fails(f"git.fetch_remote({str(root)!r}, 'nowhere')")[0] == "PipeCallError"
    assert_cache_is_current(client, cli, root)

    fresh = workdir / "home" / "fresh"
    fresh.mkdir()
    status = client(f"git.init_repository({str(fresh)!r})")
    assert cli.out(fresh, "rev-parse", "--is-inside-work-tree") == "true" and status["branch"]
    assert_cache_is_current(client, cli, fresh)


def test_push_and_pull_over_file_and_git_daemon(client, cli, workdir):
    bare = workdir / "bare.git"
    cli(workdir, "init", "-q", "--bare", "-b", "main", str(bare))
    seed = cli.repo(workdir / "seed", {"s.txt": "s\n"})
    cli(seed, "push", "-q", str(bare), "main")
    for number, url in enumerate((f"file://{bare}", daemon_url(workdir, bare))):
        root = workdir / f"clone {number}"
        cli(workdir, "clone", "-q", str(bare), str(root))
        cli(root, "remote", "set-url", "origin", url)
        cli(root, "branch", "-q", "--set-upstream-to=origin/main")
        (root / "mine.txt").write_text(url + "\n")
        cli(root, "add", "mine.txt")
        cli(root, "commit", "-q", "-m", "mine")
        client(f"git.get_snapshot({str(root)!r})")
        status = client(f"git.push_changes({str(root)!r}, 'origin', 'main')")
        assert cli.out(bare, "rev-parse", "main") == cli.out(root, "rev-parse", "HEAD")
        assert (status["ahead"], status["behind"]) == (0, 0)
        assert_cache_is_current(client, cli, root)
        cli(seed, "pull", "-q", str(bare), "main")
        (seed / "theirs.txt").write_text(url + "\n")
        cli(seed, "add", "theirs.txt")
        cli(seed, "commit", "-q", "-m", "theirs")
        cli(seed, "push", "-q", str(bare), "main")
        client(f"git.pull_changes({str(root)!r}, 'origin', 'main')")
        assert cli.out(root, "rev-parse", "HEAD") == cli.out(bare, "rev-parse", "main")
        assert (root / "theirs.txt").read_text() == url + "\n"
        assert_cache_is_current(client, cli, root)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


DAEMONS = []


def daemon_url(workdir, bare, *options):
    """A `git daemon` serving `bare` for reading and pushing, in its own process group; `options` go
    to the daemon too."""
    port = free_port()
    (bare / "git-daemon-export-ok").touch()
    proc = subprocess.Popen(["git", "daemon", "--reuseaddr", "--listen=127.0.0.1", f"--port={port}",
                             f"--base-path={bare.parent}", "--enable=receive-pack", "--export-all", *options,
                             str(bare.parent)],
                            env={"HOME": str(workdir / "githome"), "GIT_CONFIG_NOSYSTEM": "1", "PATH": "/usr/bin:/bin"},
                            start_new_session=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    DAEMONS.append(proc)
    wait_for(lambda: connectable(port), timeout=15)
    return f"git://127.0.0.1:{port}/{bare.name}"


def connectable(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


@pytest.fixture(autouse=True)
def stop_daemons():
    yield
    while DAEMONS:
        proc = DAEMONS.pop()
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait(15)


def test_a_guarded_restore_refuses_a_file_touched_after_its_preview(client, cli, workdir):
    root = cli.repo(workdir / "guarded", {"a.txt": "committed\n", "b.txt": "committed b\n"})
    (root / "a.txt").write_text("edited\n")
    preview = client(f"git.preview_restore({str(root)!r}, 'a.txt', 'HEAD')")
    assert preview["path"] == "a.txt" and preview["delete"] is False and preview["staged"] is False
    (root / "a.txt").write_text("edited again\n")
    client(f"git.get_snapshot({str(root)!r})")
    error, message = client.fails(f"git.apply_guarded_restore({str(root)!r}, {preview!r})")
    assert error == "PipeCallError" and message.endswith("Restore state changed; confirm again")
    assert (root / "a.txt").read_bytes() == b"edited again\n"
    assert_cache_is_current(client, cli, root)

    preview = client(f"git.preview_restore({str(root)!r}, 'a.txt', 'HEAD')")
    client(f"git.apply_guarded_restore({str(root)!r}, {preview!r})")
    assert (root / "a.txt").read_text() == "committed\n"
    assert_cache_is_current(client, cli, root)

    # With standard error closed the log lines are lost, and the restore and its result stand.
    (root / "b.txt").write_text("b edited\n")
    client(f"git.get_snapshot({str(root)!r})")
    client(f"without_stderr(git.restore_path, {str(root)!r}, ' b.txt ')", setup=WITHOUT_STDERR)
    assert (root / "b.txt").read_text() == "committed b\n"
    assert_cache_is_current(client, cli, root)


WITHOUT_STDERR = """
class Closed:
    def write(self, text):
        raise ValueError("I/O operation on closed file")
    def flush(self):
        raise ValueError("I/O operation on closed file")
def without_stderr(function, *args):
    saved, sys.stderr = sys.stderr, Closed()
    try:
        return function(*args)
    finally:
        sys.stderr = saved
"""


JOBS = """
probe = sys.modules.get("zov_e2e_git_jobs")
if probe is None:
    import types
    probe = types.ModuleType("zov_e2e_git_jobs")
    probe.queue = queue.Queue()
    probe.listener = pipe_runtime.add_notification_listener(probe.queue, methods={"git.job.progress"})
    probe.ticks = 0
    probe.fetch = None
    sys.modules["zov_e2e_git_jobs"] = probe
def drained():
    notices = []
    while True:
        try:
            envelope = probe.queue.get_nowait()
        except queue.Empty:
            return notices
        params = envelope.params
        notices.append({"method": envelope.method, "opId": envelope.op_id, "jobId": params.get("jobId"),
                        "status": params.get("status"), "sequence": params.get("sequence"),
                        "message": params.get("message")})
"""
TERMINAL = {"succeeded", "failed", "cancelled"}


class Jobs:
    """Job starts through the client, and the `git.job.progress` notices its listener received."""

    def __init__(self, client):
        self.client = client
        self.notices = []
        client("None", setup=JOBS)

    def start(self, call):
        return self.client(call, setup=JOBS)

    def notices_of(self, op_id):
        self.notices += self.client("drained()", setup=JOBS)
        return [notice for notice in self.notices if notice["opId"] == op_id]

    def finish(self, op_id):
        notices = wait_for(lambda: (n := self.notices_of(op_id)) and n[-1]["status"] in TERMINAL and n,
                           timeout=60, interval=0.2)
        assert {notice["method"] for notice in notices} == {"git.job.progress"}
        assert [notice["sequence"] for notice in notices] == sorted(notice["sequence"] for notice in notices)
        return notices[-1]["status"]


class ThrottlingProxy:
    """The server tests' TCP proxy, which passes what the remote answers back at about 80 KB/s."""

    def __init__(self, port):
        self.proc = subprocess.Popen(["/usr/bin/python3", str(ROOT / "server" / "tests" / "framework_services" / "throttle_proxy.py"),
                                      str(port)], stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())

    def close(self):
        self.proc.kill()
        self.proc.wait(15)


def big_remote(cli, workdir, megabytes=4):
    """A bare repository holding incompressible content, served by `git daemon`; the daemon's port."""
    seed = cli.repo(workdir / "big seed", {"big.bin": os.urandom(megabytes << 20)})
    bare = workdir / "served" / "big.git"
    bare.parent.mkdir(exist_ok=True)
    cli(workdir, "clone", "-q", "--bare", str(seed), str(bare))
    return int(daemon_url(workdir, bare).split(":")[2].split("/")[0])


def test_push_pull_and_clone_jobs_report_progress_and_a_clone_can_be_cancelled(client, cli, workdir):
    jobs = Jobs(client)
    bare = workdir / "jobs.git"
    cli(workdir, "init", "-q", "--bare", "-b", "main", str(bare))
    seed = cli.repo(workdir / "jobs seed", {"s.txt": "s\n"})
    cli(seed, "push", "-q", str(bare), "main")
    root = workdir / "jobs clone"
    cli(workdir, "clone", "-q", f"file://{bare}", str(root))
    (root / "pushed.txt").write_text("pushed\n")
    cli(root, "add", "pushed.txt")
    cli(root, "commit", "-q", "-m", "pushed")

    started = jobs.start(f"git.start_push_job({str(root)!r}, remote='origin', branch='main', force=False, "
                         f"op_id='op-push-1')")
    assert (started["dto"], started["operation"], started["opId"], started["status"]) == (
        "GitJobStarted", "push", "op-push-1", "running")
    assert jobs.finish("op-push-1") == "succeeded"
    assert cli.out(bare, "rev-parse", "main") == cli.out(root, "rev-parse", "HEAD")

    cli(seed, "pull", "-q", str(bare), "main")
    (seed / "pulled.txt").write_text("pulled\n")
    cli(seed, "add", "pulled.txt")
    cli(seed, "commit", "-q", "-m", "pulled")
    cli(seed, "push", "-q", str(bare), "main")
    op_id = client("git.new_git_job_op_id('git.pull')")
    jobs.start(f"git.start_pull_job({str(root)!r}, remote='origin', branch='main', rebase=False, op_id={op_id!r})")
    assert jobs.finish(op_id) == "succeeded"
    assert cli.out(root, "rev-parse", "HEAD") == cli.out(bare, "rev-parse", "main")

    destination = workdir / "cloned by job"
    started = jobs.start(f"git.start_clone_job({str(workdir)!r}, url='file://{bare}', destination={str(destination)!r},"
                         f" branch=None, depth=None, op_id='op-clone-1')")
    assert started["operation"] == "clone"
    assert jobs.finish("op-clone-1") == "succeeded"
    assert cli.out(destination, "rev-parse", "HEAD") == cli.out(bare, "rev-parse", "main")

    proxy = ThrottlingProxy(big_remote(cli, workdir))
    try:
        slow = workdir / "slow clone"
        started = jobs.start(f"git.start_clone_job({str(workdir)!r}, url='git://127.0.0.1:{proxy.port}/big.git', "
                             f"destination={str(slow)!r}, branch=None, depth=None, op_id='op-clone-slow')")
        # Past the queued notice: the transfer is under way.
        wait_for(lambda: len(jobs.notices_of("op-clone-slow")) >= 2, timeout=60, interval=0.2)
        cancel = client(f"git.cancel_git_job({str(workdir)!r}, job_id=' {started['jobId']} ', reason='test')")
        assert (cancel["ok"], cancel["jobId"], cancel["status"]) == (True, started["jobId"], "cancelling")
        assert jobs.finish("op-clone-slow") == "cancelled"
    finally:
        proxy.close()
    refused = client(f"git.cancel_git_job({str(workdir)!r}, job_id='no-such-job')")
    assert (refused["ok"], refused["status"]) == (False, "not_found")


SNAPSHOT_MEMBERS = {"dto", "version", "root", "projectPath", "projectGeneration", "isRepository", "hasHead", "branch",
                    "detached", "head", "ahead", "behind", "staged", "unstaged", "untracked", "statuses"}


@pytest.mark.parametrize("transport", ["path", "git daemon"])
def test_a_first_push_writes_no_upstream_and_its_progress_counts_the_bytes_sent(client, cli, workdir, transport):
    bare = workdir / "first.git"
    cli(workdir, "init", "-q", "--bare", "-b", "main", str(bare))
    seed = cli.repo(workdir / "first seed", {"s.txt": "s\n"})
    cli(seed, "push", "-q", str(bare), "main")
    root = workdir / "first clone"
    cli(workdir, "clone", "-q", str(bare), str(root))
    if transport == "git daemon":
        cli(root, "remote", "set-url", "origin", daemon_url(workdir, bare))
    cli(root, "checkout", "-q", "-b", "feature")
    # Enough incompressible files that the push outlasts the job's pace of progress notices.
    blob, count = 16 << 10, 2500
    (root / "blobs").mkdir()
    for n in range(count):
        (root / "blobs" / f"{n:04}.bin").write_bytes(os.urandom(blob))
    cli(root, "add", "blobs")
    cli(root, "commit", "-q", "-m", "blobs")

    jobs = Jobs(client)
    jobs.start(f"git.start_push_job({str(root)!r}, remote='origin', branch='feature', force=False, op_id='op-first')")
    assert jobs.finish("op-first") == "succeeded"
    assert cli.out(bare, "rev-parse", "feature") == cli.out(root, "rev-parse", "HEAD")
    # Unlike `git push -u`, no upstream for the branch; the snapshot, as served and as the client
    # gives it, has its members and no other (the served one leaves out the merge and the conflicts
    # there are none of, the client's has them empty).
    assert cli(root, "config", "--get-regexp", r"^branch\.feature\.", check=False) == ""
    served = client(f"pipe_runtime.call('git.snapshot.get', {{'root': {str(root)!r}}}, target_nid=2200, "
                    "target_name='service.git')")
    assert set(served) == SNAPSHOT_MEMBERS
    assert set(client(f"git.get_snapshot({str(root)!r})")) == SNAPSHOT_MEMBERS | {"merge", "conflicts"}
    # Each notice's bytes: at least those of the files among the objects sent (the commit and two
    # trees come first).
    pushed = [re.fullmatch(r"push: pushed (\d+) of \d+ objects \((\d+) bytes\)", notice["message"] or "")
              for notice in jobs.notices_of("op-first")]
    counts = [(int(match.group(1)), int(match.group(2))) for match in pushed if match]
    assert all(sent >= (objects - 3) * blob for objects, sent in counts), counts
    if transport == "path":
        assert any(objects > 3 for objects, _ in counts), counts


TICKER = """
async def tick():
    while True:
        probe.ticks += 1
        await asyncio.sleep(0.01)
async def fetch(root):
    try:
        await asyncio.to_thread(git.fetch_remote, root)
        return "fetched"
    except Exception as error:
        return type(error).__name__ + ": " + str(error)
"""


@pytest.fixture
def throttled(cli, workdir):
    """A repository whose origin answers slowly: a fetch from it takes a while."""
    proxy = ThrottlingProxy(big_remote(cli, workdir, megabytes=1))
    root = cli.repo(workdir / "fetching", {"f.txt": "f\n"})
    cli(root, "remote", "add", "origin", f"git://127.0.0.1:{proxy.port}/big.git")
    yield root
    proxy.close()


def start_fetch(client, root):
    """A fetch through asyncio.to_thread in a task of the worker's loop, beside a ticker task."""
    client.debug.eval(PRELUDE + JOBS + TICKER + f"""
probe.ticker = asyncio.get_running_loop().create_task(tick())
probe.fetch = asyncio.get_running_loop().create_task(fetch({str(root)!r}))
result = None
""")


def test_the_loop_keeps_running_while_a_fetch_from_a_throttled_remote_waits(client, cli, workdir, throttled):
    start_fetch(client, throttled)
    state = lambda: client.debug.eval(PRELUDE + JOBS + "result = {'ticks': probe.ticks, 'done': probe.fetch.done()}")  # noqa: E731
    first = state()
    # The loop answers while the fetch waits, and its ticker runs meanwhile.
    later = wait_for(lambda: (s := state())["done"] or s["ticks"] > first["ticks"] + 5 and s, timeout=60)
    assert not first["done"] and not later["done"], (first, later)
    outcome = wait_for(lambda: client.debug.eval(PRELUDE + JOBS + "result = probe.fetch.done() and "
                                                 "probe.fetch.result()"), timeout=120, interval=0.5)
    assert outcome == "fetched"
    assert cli.out(throttled, "rev-parse", "origin/main") == cli.out(workdir / "served" / "big.git", "rev-parse",
                                                                     "main")
    client.debug.eval(PRELUDE + JOBS + "probe.ticker.cancel()")


def test_a_killed_server_ends_the_worker_while_a_call_waits(client, throttled, debug_code_server):
    workers = workers_of(debug_code_server.proc.pid)
    assert len(workers) == 1
    start_fetch(client, throttled)
    assert client.debug.eval(PRELUDE + JOBS + "result = probe.fetch.done()") is False
    debug_code_server.proc.kill()
    debug_code_server.proc.wait(30)
    wait_for(lambda: not pid_alive(workers[0]), timeout=60, interval=0.2)


def libgit2_temporaries(root):
    """The temporary files libgit2 writes new objects and packs into before it renames them."""
    objects = root / ".git" / "objects"
    return sorted(path.name for path in [*objects.glob("tmp_object_git2_*"), *objects.glob("pack/pack_git2_*")])


def put_temporary(path, age):
    """A temporary file last written `age` seconds ago (a negative age: a write begun later)."""
    path.write_bytes(b"cut short")
    os.utime(path, (time.time() - age, time.time() - age))


def test_at_start_the_libgit2_temporaries_of_the_project_older_than_the_server_go(server_env, workdir, cli):
    root = cli.repo(workdir / "project")
    objects = root / ".git" / "objects"
    put_temporary(objects / "tmp_object_git2_0123456789abcdef", 3600)
    put_temporary(objects / "pack" / "pack_git2_0123456789abcdef", 3600)
    put_temporary(objects / "tmp_object_git2_fedcba9876543210", -3600)
    put_temporary(objects / "tmp_obj_AbC123", 3600)  # the git command line's own
    start_server(server_env, root).stop()
    assert libgit2_temporaries(root) == ["tmp_object_git2_fedcba9876543210"]
    assert (objects / "tmp_obj_AbC123").exists()


def test_a_git_write_first_removes_the_libgit2_temporaries_of_killed_writers(client, cli, workdir):
    root = cli.repo(workdir / "written")
    put_temporary(root / ".git" / "objects" / "tmp_object_git2_0123456789abcdef", 3600)
    put_temporary(root / ".git" / "objects" / "tmp_object_git2_fedcba9876543210", -3600)
    (root / "new.txt").write_text("new\n")
    client(f"git.stage_paths({str(root)!r}, ['new.txt'])")
    assert libgit2_temporaries(root) == ["tmp_object_git2_fedcba9876543210"]
    assert index_paths(cli, root) == [".gitignore", "a.txt", "b.txt", "new.txt"]


def test_a_stop_during_a_long_stage_ends_the_server_in_time_and_stages_nothing(client, cli, workdir,
                                                                               debug_code_server):
    root = cli.repo(workdir / "large", {"a.txt": "a\n"})
    # Files that each take a while to hash, sparse so that they take no room on the disk.
    for i in range(80):
        with open(root / f"big{i:02}.bin", "wb") as file:
            file.write(f"file {i}\n".encode())
            file.truncate(256 << 20)
    index = cli(root, "ls-files", "--stage")
    client.debug.eval(PRELUDE + JOBS + "probe.stage = asyncio.get_running_loop().create_task("
                      f"asyncio.to_thread(git.stage_all, {str(root)!r}))\nresult = None")
    wait_for(lambda: libgit2_temporaries(root), timeout=60, interval=0.02)  # its first object is being written
    started = time.monotonic()
    code, err = debug_code_server.stop(timeout=300)
    assert time.monotonic() - started < 20
    assert code == 0, err
    assert cli(root, "ls-files", "--stage") == index
    assert not (root / ".git" / "index.lock").exists()
    assert libgit2_temporaries(root) == []


def test_a_stop_during_an_inline_fetch_ends_the_server_in_time(client, cli, workdir, debug_code_server):
    proxy = ThrottlingProxy(big_remote(cli, workdir, megabytes=4))  # about 50 s to fetch
    try:
        root = cli.repo(workdir / "fetching", {"f.txt": "f\n"})
        cli(root, "remote", "add", "origin", f"git://127.0.0.1:{proxy.port}/big.git")
        start_fetch(client, root)
        wait_for(lambda: list((root / ".git" / "objects" / "pack").glob("pack_git2_*")), timeout=60, interval=0.05)
        started = time.monotonic()
        code, err = debug_code_server.stop(timeout=300)
        assert time.monotonic() - started < 20
        assert code == 0, err
    finally:
        proxy.close()
