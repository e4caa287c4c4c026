"""The edit tracker: edit records from diffs as the git diff cache hands them over (its git client
replaced by one that answers each case), status events, subscribers calling back in from eight
threads, and the real history store's diff base."""

import threading
import time

import pytest

from app.apps.code_zov import diff_helper
from app.apps.code_zov import edit_tracker as tracker_module


def hunk(new_start=None, new_lines=0, old_lines=0):
    record = {"oldStart": 1, "oldLines": old_lines, "newLines": new_lines, "lines": []}
    if new_start is not None:
        record["newStart"] = new_start
    return record


def lines(kinds):
    return [{"type": {"c": "context", "-": "del", "+": "add"}[kind], "text": "x"} for kind in kinds]


class Git:
    def __init__(self):
        self.reply = {"hunks": [hunk(3, 1, 1)], "summary": {"added": 1, "deleted": 1, "tracked": True}}
        self.calls = []

    def __call__(self, root, rel, base):
        self.calls.append((str(root), rel, base))
        if isinstance(self.reply, Exception):
            raise self.reply
        return self.reply


@pytest.fixture
def tracker(stores, monkeypatch):
    """The module with fresh state over the test's history store."""
    for name, value in (("_history_store", stores[0]), ("_active_shells", {}), ("_subscribers", {}),
                        ("_last_edit", None), ("_project_root", None), ("_project_root_str", None),
                        ("_pending", {}), ("_draining", False)):
        monkeypatch.setattr(tracker_module, name, value)
    monkeypatch.setattr(diff_helper, "_DIFF_CACHE", {})
    return tracker_module


@pytest.fixture
def git(monkeypatch):
    fake = Git()
    monkeypatch.setattr(diff_helper.git_service, "get_diff_hunks", fake)
    return fake


@pytest.fixture
def events(tracker):
    seen = []
    tracker.subscribe(seen.append)
    seen.clear()
    return seen


def log(capsys):
    return [line for line in capsys.readouterr().err.splitlines() if line.startswith("[EDIT_TRACKER]")]


def test_nothing_happens_without_a_root_or_a_subscriber(tracker, git, tmp_path, capsys):
    tracker.on_file_modified(str(tmp_path / "a.py"))
    tracker.set_project_root(tmp_path)
    tracker.on_file_modified(str(tmp_path / "a.py"))
    assert git.calls == [] and log(capsys) == []


@pytest.mark.parametrize("path", ["/elsewhere/a.py", "a.py", "../a.py"])
def test_paths_outside_the_root_are_ignored_quietly(tracker, git, events, tmp_path, capsys, path):
    tracker.set_project_root(tmp_path / "p")
    tracker.on_file_modified(path)
    assert git.calls == [] and events == [] and log(capsys) == []


# diff reply -> the last log line, or the edit's (line, hunks_count, added, deleted)
REPLIES = [
    ({"hunks": [hunk(3, 1)], "summary": {"added": 1, "deleted": 0, "tracked": False}}, "No tracked changes in diff"),
    ({"hunks": [hunk(3, 1)]}, "No tracked changes in diff"),
    ({"hunks": [], "summary": {"added": 0, "deleted": 0, "tracked": True}}, "No hunks found"),
    ({"hunks": [hunk(3), hunk(4)], "summary": {"tracked": True}}, "No line number found"),
    ({"hunks": [hunk(7, 0, 3)], "summary": {"added": 0, "deleted": 3, "tracked": True}}, (7, 1, 0, 3)),
    ({"hunks": [hunk(None, 1)], "summary": {"added": "2", "deleted": 1.9, "tracked": True}}, (1, 1, 2, 1)),
    ({"hunks": [hunk("12", 1)], "summary": {"added": True, "tracked": True}}, (12, 1, 1, 0)),
    ({"hunks": [hunk(2), "junk", hunk(9, 2, 0), hunk(20, 1)], "summary": {"tracked": True}}, (9, 3, 0, 0)),
    # Hunks with context: the hunk's new-side start, its context lines included.
    ({"hunks": [dict(hunk(9, 7, 7), lines=lines("ccc-+ccc"))], "summary": {"tracked": True}}, (9, 1, 0, 0)),
    ({"hunks": [dict(hunk(18, 6, 9), lines=lines("ccc---ccc"))], "summary": {"tracked": True}}, (18, 1, 0, 0)),
    ({"hunks": [dict(hunk(1, 3, 5), lines=lines("--ccc"))], "summary": {"tracked": True}}, (1, 1, 0, 0)),
    # A file emptied: git starts the new side at 0, which is no line.
    ({"hunks": [dict(hunk(0, 0, 3), lines=lines("---"))], "summary": {"deleted": 3, "tracked": True}}, (1, 1, 0, 3)),
]


@pytest.mark.usefixtures("traces")
@pytest.mark.parametrize("reply, outcome", REPLIES)
def test_edit_records_from_diffs(tracker, git, events, tmp_path, capsys, reply, outcome):
    tracker.set_project_root(tmp_path)
    git.reply = dict(reply, root=str(tmp_path), relativePath="src/a.py")
    tracker.on_file_modified(str(tmp_path) + "//src/./a.py")
    lines = log(capsys)
    assert lines[0] == "[EDIT_TRACKER] File modified: src/a.py"
    assert git.calls == [(str(tmp_path), "src/a.py", "HEAD")]
    if isinstance(outcome, str):
        assert lines[-1] == "[EDIT_TRACKER] " + outcome and events == []
        assert tracker.get_tracking_status()["last_edit"] is None
        return
    event, = events
    assert list(event) == ["event", "path", "rel_path", "line", "timestamp", "hunks_count", "added", "deleted"]
    assert event["event"] == "edit_tracked" and event["path"] == str(tmp_path / "src" / "a.py")
    assert (event["line"], event["hunks_count"], event["added"], event["deleted"]) == outcome
    assert lines[-1] == f"[EDIT_TRACKER] Emitting edit event: {tmp_path / 'src' / 'a.py'}:{outcome[0]}"
    last = tracker.get_tracking_status()["last_edit"]
    assert last == {k: v for k, v in event.items() if k != "event"}


def test_the_base_is_the_projects_diff_base(tracker, git, events, stores, tmp_path):
    stores[0].set_diff_base(str(tmp_path), "main")
    tracker.set_project_root(tmp_path)
    tracker.on_file_modified(str(tmp_path / "a.py"))
    assert git.calls[0][2] == "main"


def test_a_git_failure_keeps_the_last_edit(tracker, git, events, tmp_path, capsys):
    tracker.set_project_root(tmp_path)
    tracker.on_file_modified(str(tmp_path / "a.py"))
    kept = tracker.get_tracking_status()["last_edit"]
    git.reply = RuntimeError("service.git is down")
    diff_helper.invalidate_diff_cache()
    tracker.on_file_modified(str(tmp_path / "a.py"))
    assert "[EDIT_TRACKER] Error: service.git is down" in capsys.readouterr().err
    assert tracker.get_tracking_status()["last_edit"] == kept and len(events) == 1


def test_status_events(tracker):
    first, second = [], []

    def failing(payload):
        raise RuntimeError("subscriber broke")
    tracker.subscribe(failing)
    token = tracker.subscribe(first.append)
    assert first == [{"event": "tracking_status", "active": False, "shells": [], "last_edit": None}]
    assert tracker.subscribe(second.append) != token and len(first) == 1 and len(second) == 1
    tracker.register_shell_watcher("s1", "bash")
    tracker.register_shell_watcher("s2", "zsh")
    tracker.register_shell_watcher("s1", "fish")
    assert first[-1]["shells"] == [{"id": "s1", "type": "fish"}, {"id": "s2", "type": "zsh"}]
    assert first[-1]["active"] is True and second[-1] == first[-1]
    tracker.unregister_shell_watcher("nobody")
    assert len(first) == 5
    tracker.unsubscribe(token)
    tracker.unsubscribe("unknown")
    tracker.unregister_shell_watcher("s1")
    tracker.unregister_shell_watcher("s2")
    assert len(first) == 5
    assert second[-1] == {"event": "tracking_status", "active": False, "shells": [], "last_edit": None}


def test_the_last_watcher_gone_drops_the_last_edit(tracker, git, events, tmp_path):
    tracker.set_project_root(tmp_path)
    tracker.register_shell_watcher("s1", "bash")
    tracker.on_file_modified(str(tmp_path / "a.py"))
    assert tracker.get_tracking_status()["last_edit"]["line"] == 3
    tracker.unregister_shell_watcher("s1")
    assert tracker.get_tracking_status()["last_edit"] is None


def test_eight_threads_report_while_subscribers_call_back_in(tracker, git, tmp_path):
    tracker.set_project_root(tmp_path)
    received = []

    def calling_back(payload):
        received.append(payload["event"])
        tracker.get_tracking_status()
        if payload["event"] == "edit_tracked":
            tracker.register_shell_watcher(f"w{len(received) % 3}", "bash")
            tracker.unsubscribe(tracker.subscribe(lambda p: tracker.get_tracking_status()))
    tracker.subscribe(calling_back)

    def report(n):
        for round_ in range(40):
            tracker.on_file_modified(str(tmp_path / f"f{n}_{round_ % 4}.py"))
            tracker.set_project_root(tmp_path)

    threads = [threading.Thread(target=report, args=(n,)) for n in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert not any(thread.is_alive() for thread in threads), "deadlocked"
    assert received.count("edit_tracked") == 8 * 40
    assert tracker.get_tracking_status()["active"] is True


def test_owners_report_from_the_loop_and_git_is_asked_off_it(tracker, git, domain, tmp_path):
    seen, threads = [], []

    def record(payload):
        threads.append(threading.current_thread())
        seen.append(payload)
    domain.call(lambda: tracker.report_modified_files([str(tmp_path / "a.py")]))  # no root yet: nothing
    tracker.subscribe(record)
    seen.clear()
    threads.clear()
    domain.call(lambda: tracker.report_modified_files([str(tmp_path / "a.py")]))  # nor without a root
    tracker.set_project_root(tmp_path)
    domain.call(lambda: tracker.report_modified_files([str(tmp_path / "b.py"), "", None, str(tmp_path / "c.py")]))
    for _ in range(3000):
        if len(seen) >= 2:
            break
        time.sleep(0.01)
    assert [event["rel_path"] for event in seen] == ["b.py", "c.py"]
    assert [call[1] for call in git.calls] == ["b.py", "c.py"]
    assert all(thread is not domain.thread for thread in threads)


def test_a_file_reported_again_while_it_waits_is_diffed_once_and_diffs_never_overlap(tracker, domain, tmp_path,
                                                                                    monkeypatch):
    """Saves of a file in a burst: its diff in flight, then one more for all the saves that came
    meanwhile, one diff at a time, off the loop."""
    started, release = threading.Event(), threading.Event()
    calls, running, most = [], [0], [0]
    guard = threading.Lock()

    def diff(root, rel, base):
        with guard:
            calls.append(rel)
            running[0] += 1
            most[0] = max(most[0], running[0])
        started.set()
        release.wait(30)
        with guard:
            running[0] -= 1
        return {"hunks": [hunk(3, 1, 1)], "summary": {"added": 1, "deleted": 1, "tracked": True}}
    monkeypatch.setattr(diff_helper.git_service, "get_diff_hunks", diff)
    seen, threads = [], set()

    def record(payload):
        if payload["event"] == "edit_tracked":
            threads.add(threading.current_thread())
            seen.append(payload["rel_path"])
    tracker.subscribe(record)
    tracker.set_project_root(tmp_path)

    def saved(*names):
        diff_helper.invalidate_diff_cache(tmp_path)  # as a save does before it reports
        tracker.report_modified_files([str(tmp_path / name) for name in names])
    domain.call(lambda: saved("a.py"))
    assert started.wait(30)
    for _ in range(20):
        domain.call(lambda: saved("a.py", "b.py"))
    release.set()
    for _ in range(3000):
        if len(seen) >= 3:
            break
        time.sleep(0.01)
    time.sleep(0.2)  # room for any further diff to show
    assert calls == ["a.py", "a.py", "b.py"] and seen == calls
    assert most[0] == 1 and domain.thread not in threads
