"""The worker's project file watcher (run by the app as watchexec) on a real tree that the test
changes: the events it prints, what it leaves out, its command line and its end."""

import json
import os
import queue
import select
import signal
import subprocess
import threading
from pathlib import Path

import pytest

from conftest import SERVER_BIN

WATCHER = Path(os.environ.get("CODE_ZOV_WATCHER_BIN", SERVER_BIN.parent.parent / "worker" / "tools" / "watchexec"))
FLAGS = ["--only-emit-events", "--emit-events-to=json-stdio"]

pytestmark = pytest.mark.skipif(not os.access(WATCHER, os.X_OK), reason="the file watcher is not built")


class Watch:
    """The watcher over `root`; its event lines gathered as (simple kind, absolute path) pairs."""

    def __init__(self, root, poll="50ms", prefix=()):
        self.root = Path(root)
        self.proc = subprocess.Popen([*prefix, str(WATCHER), *FLAGS, f"--poll={poll}", "--watch", str(root)],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = queue.Queue()
        self.seen = []
        self.raw = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def take(self, want, timeout=20, times=1):
        """Reads events until (kind, path) `want` has arrived `times` times; everything read stays in `seen`."""
        while self.seen.count(want) < times:
            line = self.lines.get(timeout=timeout)
            assert line is not None, f"the watcher ended before {want}: {self.proc.stderr.read()!r}"
            self.raw.append(line)
            event = json.loads(line)
            tags = {tag["kind"]: tag for tag in event["tags"]}
            self.seen.append((tags["fs"]["simple"], tags["path"]["absolute"]))
        return self.seen

    def sync(self, directory=None):
        """Waits until `directory` (the root by default) is watched: a marker made in it is seen."""
        directory = Path(directory or self.root)
        for attempt in range(200):
            marker = directory / f".marker-{len(self.seen)}-{attempt}"
            marker.write_text("")
            try:
                self.take(("create", str(marker)), timeout=0.2)
                return
            except queue.Empty:
                continue
        raise AssertionError(f"{directory} never watched")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            return self.proc.wait(timeout=20)
        return self.proc.returncode


def git(cwd, *args):
    return subprocess.run(["git", *args], cwd=cwd, capture_output=True, text=True)


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "project"
    (root / "src" / "deep").mkdir(parents=True)
    (root / "ignored_dir").mkdir()
    (root / ".hidden").mkdir()
    (root / "src" / "a.txt").write_text("a")
    (root / ".gitignore").write_text("*.log\nignored_dir/\n")
    assert git(root, "init", "-q").returncode == 0
    outside = tmp_path / "outside"
    (outside / "linked").mkdir(parents=True)
    (root / "link").symlink_to(outside / "linked")
    return root, outside


@pytest.fixture
def watch(tree):
    w = Watch(tree[0])
    for directory in ("", "src", "src/deep", ".hidden"):
        w.sync(tree[0] / directory)
    yield w
    assert w.stop() == 0


def test_changes_renames_and_moved_in_directories(watch, tree):
    root, outside = tree
    src = root / "src"
    (src / "b.txt").write_text("b")
    watch.take(("create", str(src / "b.txt")))
    with open(src / "a.txt", "a") as f:
        f.write("more")
    watch.take(("modify", str(src / "a.txt")))
    (src / "b.txt").unlink()
    watch.take(("remove", str(src / "b.txt")))
    (outside / "in.txt").write_text("x")
    os.rename(outside / "in.txt", src / "deep" / "in.txt")
    watch.take(("create", str(src / "deep" / "in.txt")))
    os.rename(src / "a.txt", outside / "a.txt")
    watch.take(("remove", str(src / "a.txt")))
    # A directory moved in arrives with what it holds, and is watched from then on.
    moved = outside / "pkg"
    (moved / "sub").mkdir(parents=True)
    (moved / "sub" / "f.txt").write_text("f")
    (moved / "g.txt").write_text("g")
    os.rename(moved, src / "pkg")
    for path in ("pkg", "pkg/sub", "pkg/sub/f.txt", "pkg/g.txt"):
        watch.take(("create", str(src / path)))
    (src / "pkg" / "sub" / "later.txt").write_text("l")
    watch.take(("create", str(src / "pkg" / "sub" / "later.txt")))
    # Moved within the tree: gone at the old place, there at the new one, followed there.
    os.rename(src / "pkg", root / "pkg2")
    watch.take(("remove", str(src / "pkg")))
    watch.take(("create", str(root / "pkg2")))
    (root / "pkg2" / "sub" / "after.txt").write_text("a")
    watch.take(("create", str(root / "pkg2" / "sub" / "after.txt")))
    # A created directory is watched too.
    (root / "made").mkdir()
    watch.take(("create", str(root / "made")))
    watch.sync(root / "made")
    assert all(path.startswith(str(root) + "/") for _, path in watch.seen)


def test_ignored_paths_git_and_links_are_left_out(watch, tree):
    root, outside = tree
    (root / "build.log").write_text("x")
    assert git(root, "check-ignore", "-q", "build.log").returncode == 0
    (root / "ignored_dir" / "x.txt").write_text("x")
    assert git(root, "check-ignore", "-q", "ignored_dir/x.txt").returncode == 0
    (outside / "linked" / "through-link.txt").write_text("x")
    (root / ".git" / "touched").write_text("x")
    (root / ".hidden" / "seen.txt").write_text("x")
    watch.take(("create", str(root / ".hidden" / "seen.txt")))
    watch.sync()
    paths = {path for _, path in watch.seen}
    for left_out in ("build.log", "ignored_dir/x.txt", "link/through-link.txt", ".git/touched"):
        assert str(root / left_out) not in paths
    assert not any("/.git" in path for path in paths)
    # A rule added later counts from then on.
    (root / ".gitignore").write_text("*.log\nignored_dir/\n*.tmp\n")
    (root / "late.tmp").write_text("x")
    watch.sync()
    assert str(root / "late.tmp") not in {path for _, path in watch.seen}


def test_repeats_within_the_poll_interval_are_printed_once(tree):
    root, _ = tree
    w = Watch(root, poll="60000ms")
    try:
        w.sync()
        target = root / "src" / "a.txt"
        w.sync(root / "src")
        for _ in range(20):
            with open(target, "a") as f:
                f.write("x")
        w.take(("modify", str(target)))
        w.sync(root / "src")
        assert w.seen.count(("modify", str(target))) == 1
        # Another change of the path in between is told, and so is the repeat after it.
        again = root / "src" / "again.txt"
        for _ in range(2):
            again.write_text("x")
            again.unlink()
        again.write_text("x")
        w.sync(root / "src")
        assert [event for event in w.seen if event[1] == str(again) and event[0] != "modify"] == [
            ("create", str(again)), ("remove", str(again))] * 2 + [("create", str(again))]
    finally:
        assert w.stop() == 0


def test_a_path_changed_again_within_the_poll_interval_is_told_once_more_at_its_end(tree):
    # A file written in two steps: what the first report reads may be half written, the second is whole.
    # The second step comes once the first is told (both in one read of the kernel's queue are one report).
    root, _ = tree
    w = Watch(root, poll="2000ms")
    try:
        w.sync()
        w.sync(root / "src")
        target = root / "src" / "a.txt"
        for times in (1, 2):
            with open(target, "a") as f:
                f.write("x")
            w.take(("modify", str(target)), times=times)
        w.sync(root / "src")
        assert w.seen.count(("modify", str(target))) == 2
    finally:
        assert w.stop() == 0


def test_a_queue_overflow_reports_the_root_changed_and_watches_on(tree):
    root, _ = tree
    w = Watch(root)
    try:
        w.sync(root / "src")
        limit = int(Path("/proc/sys/fs/inotify/max_queued_events").read_text())
        w.proc.send_signal(signal.SIGSTOP)  # the kernel's queue fills while it cannot read
        try:
            for n in range(limit + 100):
                (root / "churn").write_text("")
                (root / "churn").unlink()
        finally:
            w.proc.send_signal(signal.SIGCONT)
        w.take(("modify", str(root)), timeout=60)
        (root / "src" / "after-overflow.txt").write_text("x")
        w.take(("create", str(root / "src" / "after-overflow.txt")))
    finally:
        assert w.stop() == 0


@pytest.mark.parametrize("args", [
    [],
    FLAGS + ["--poll=100ms", "--watch"],
    FLAGS + ["--poll=100ms", "--watch", "relative/root"],
    FLAGS + ["--poll=0ms", "--watch", "/tmp"],
    FLAGS + ["--poll=100", "--watch", "/tmp"],
    FLAGS + ["--poll=1.5ms", "--watch", "/tmp"],
    ["--emit-events-to=json-stdio", "--only-emit-events", "--poll=100ms", "--watch", "/tmp"],
    FLAGS + ["--poll=100ms", "-w", "/tmp"],
    FLAGS + ["--poll=100ms", "--watch", "/tmp", "--", "make"],
])
def test_any_other_command_line_is_a_usage_error(args):
    result = subprocess.run([str(WATCHER), *args], capture_output=True, text=True, timeout=20)
    assert result.returncode == 2
    assert result.stdout == "" and result.stderr.startswith("usage: watchexec ")


def test_it_ends_when_its_output_closes(tree):
    root, _ = tree
    read_end, write_end = os.pipe()
    proc = subprocess.Popen([str(WATCHER), *FLAGS, "--poll=50ms", "--watch", str(root)], stdout=write_end)
    os.close(write_end)
    try:
        for attempt in range(200):  # until it is watching: a marker's line arrives
            (root / f".marker-{attempt}").write_text("")
            if select.select([read_end], [], [], 0.2)[0]:
                break
        assert os.read(read_end, 65536)
    finally:
        os.close(read_end)
    assert proc.wait(timeout=20) == 0


def test_sigterm_ends_it(tree):
    w = Watch(tree[0])
    w.sync()
    assert w.stop() == 0


def _own_user_namespace_works():
    return subprocess.run(["unshare", "-U", "-r", "true"], capture_output=True).returncode == 0


@pytest.mark.skipif(not _own_user_namespace_works(), reason="no user namespaces here")
def test_the_kernels_watch_limit_is_said_once_and_what_is_watched_still_reports(tmp_path):
    """In a user namespace of its own, whose inotify watch limit the test may lower for it alone."""
    root = tmp_path / "project"
    for n in range(8):
        (root / f"d{n}").mkdir(parents=True)
    script = 'echo 3 > /proc/sys/user/max_inotify_watches && exec "$@"'
    w = Watch(root, prefix=["unshare", "-U", "-r", "sh", "-c", script, "sh"])
    w.sync()
    (root / "later").mkdir()
    w.take(("create", str(root / "later")))
    (root / "after.txt").write_text("")
    # Events come in order: the new directory's refused watch was tried before this one is printed.
    w.take(("create", str(root / "after.txt")))
    assert w.stop() == 0
    said = [line for line in w.proc.stderr.read().decode().splitlines() if "inotify watch limit" in line]
    assert len(said) == 1 and said[0].startswith("watchexec: cannot watch ")
