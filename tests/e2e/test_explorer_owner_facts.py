"""What one browser window changes reaches the other window's explorer, in the real code-zov-worker
launched by zov-server: drafts typed in an editor, reviews saved and discarded (the editor that showed a
discarded draft gets the disk's text again), files restored from git (the git CLI as the oracle), the
file watcher's configuration and a watcher that dies. Two python3-socketio explorer clients and an editor
client of the first window."""

import hashlib
import os
import signal

import pytest

from apps_support import wait_for
# The fixtures are used by name.
from code_app_support import debug_code_server  # noqa: F401
from code_app_support import requires_worker
from editor_channel_support import EditorClient
from explorer_rpc_support import ExplorerClient
from test_explorer_render import BOOTSTRAP_END, open_project
from test_explorer_rpc import cli, clients, debug, watchexec_in_worker  # noqa: F401

pytestmark = requires_worker

FIRST, SECOND = "client_ownerwindow001", "client_ownerwindow002"

WATCHER_PID = """
import importlib
watcher = importlib.import_module("app.apps.code_zov.watchexec_shell_manager")
shells = importlib.import_module("app.apps.code_zov.native_shells")
record = None
if watcher._active_shell_id is not None:
    record = await (await shells.get_manager()).get_shell(watcher._active_shell_id)
result = record.pid if record is not None and record.status == "running" else None
"""


def sha(text: str) -> str:
    return hashlib.sha256(text.encode()).hexdigest()


class Windows:
    """The two windows' explorers and the first window's editor, on one project."""

    def __init__(self, url, root, opened):
        self.root = root
        self.first = ExplorerClient(url, FIRST)
        self.second = ExplorerClient(url, SECOND)
        self.editor = EditorClient(url, FIRST)
        opened.extend([self.first, self.second, self.editor])
        for explorer in (self.first, self.second):
            explorer.wait_method(BOOTSTRAP_END)

    def seen(self, method, params):
        """Waits until the second window's explorer got `method` with exactly `params`."""
        self.second.wait_for(lambda sent: any(n["method"] == method and n["params"] == params for n in sent))

    def request(self, method, params):
        """The first window's request; its result."""
        answer = self.first.request(method, params)
        assert "result" in answer, answer
        return answer["result"]

    def seen_where(self, method, check):
        found = self.second.wait_for(lambda sent: any(n["method"] == method and check(n["params"]) for n in sent))
        return next(n["params"] for n in found if n["method"] == method and check(n["params"]))

    def draft(self, rel, content):
        path = str(self.root / rel)
        self.editor.request("editor.open", {"path": path})
        answer = self.editor.request("editor.mirror.publish", {
            "path": path, "content": content, "base_sha256": sha((self.root / rel).read_text())})
        assert "result" in answer, answer


@pytest.fixture
def windows(debug, debug_code_server, cli, workdir, clients):  # noqa: F811
    root = cli.repo(workdir / "project")
    open_project(debug, root)
    return Windows(debug_code_server.url, root, clients)


def entries_of(params):
    return [(entry["rel"], entry["has_draft"]) for entry in params["entries"]]


def test_drafts_and_reviews_reach_the_other_window(windows):
    windows.draft("a.txt", "one\nTWO\nthree\n")
    windows.seen("explorer.decorations.updated", {"drafts": {"a.txt": {"unsaved": True}}})
    windows.seen_where("explorer.review.entries.updated", lambda p: entries_of(p) == [("a.txt", True)])
    windows.draft("b.txt", "bee draft\n")
    windows.seen("explorer.decorations.updated", {"drafts": {"a.txt": {"unsaved": True}, "b.txt": {"unsaved": True}}})

    assert windows.request("explorer.review.save", {"files": ["a.txt"]})["saved_count"] == 1
    assert (windows.root / "a.txt").read_text() == "one\nTWO\nthree\n"
    windows.seen("explorer.decorations.updated", {"drafts": {"b.txt": {"unsaved": True}}})
    windows.seen_where("explorer.review.entries.updated", lambda p: entries_of(p) == [("b.txt", True)])


def test_a_review_discard_reaches_the_other_window_and_the_editor(windows):
    windows.draft("b.txt", "bee draft\n")
    windows.seen("explorer.decorations.updated", {"drafts": {"b.txt": {"unsaved": True}}})
    path = str(windows.root / "b.txt")
    before = len(windows.editor.messages)
    # a.txt has no draft: it is left alone, and its editor gets nothing
    assert windows.request("explorer.review.discard", {"files": ["b.txt", "a.txt"]}) == {"discarded_count": 1}
    windows.seen("explorer.decorations.updated", {"drafts": {}})
    windows.seen("explorer.review.entries.updated", {"entries": []})
    clean = windows.editor.wait(lambda m: m.get("method") == "editor.cache.state" and m["params"]["path"] == path
                                and m["params"]["reason"] == "discard_external")["params"]
    assert (clean["state"], clean["unsaved"]) == ("clean", False)
    opened = windows.editor.wait(lambda m: m.get("method") == "editor.file.opened" and m["params"]["path"] == path
                                 and m["params"].get("source") == "explorer_review")["params"]
    assert opened["content"] == "bee\n" and opened["has_draft"] is False
    later = windows.editor.messages[before:]
    assert not any(m.get("params", {}).get("path") == str(windows.root / "a.txt") for m in later)
    reopened = windows.editor.request("editor.open", {"path": path})["result"]
    assert reopened["content"] == "bee\n" and reopened["has_draft"] is False


def test_a_restore_reaches_the_other_window(windows, cli):
    (windows.root / "a.txt").write_text("changed on disk\n")
    (windows.root / "b.txt").write_text("changed too\n")
    answer = windows.request("explorer.git.restore", {"paths": ["a.txt", "b.txt"]})
    assert answer == {"restored": ["a.txt", "b.txt"]}
    assert (windows.root / "a.txt").read_text() == cli(windows.root, "show", "HEAD:a.txt")
    assert cli(windows.root, "status", "--porcelain") == ""
    windows.seen("explorer.git.restored", {"path": "a.txt", "editorProjected": False})
    windows.seen("explorer.git.restored", {"path": "b.txt", "editorProjected": False})
    refused = windows.first.call({"jsonrpc": "2.0", "id": "r-out", "method": "explorer.git.restore",
                                  "params": {"paths": ["../outside.txt"]}})
    assert "outside the project" in str(refused)


def test_watcher_changes_and_a_dead_watcher_reach_the_other_window(windows, debug):  # noqa: F811
    if not watchexec_in_worker(debug):
        pytest.skip("the worker finds no watchexec")
    answer = windows.request("explorer.watcher.config.set", {"mode": "watchexec", "poll_interval_ms": 500})
    config = {"mode": "watchexec", "watchexec_available": True, "poll_interval_ms": 500}
    assert answer == {"config": config, "mode_status": {"mode": "watchexec", "watching": True}}
    windows.seen("explorer.watcher.config.updated", config)
    windows.seen("explorer.watcher.mode.changed", {"mode": "watchexec"})
    windows.seen("explorer.watcher.mode.status", {"mode": "watchexec", "watching": True})

    pid = debug.eval(WATCHER_PID)
    assert pid
    os.kill(pid, signal.SIGKILL)
    error = windows.seen_where("explorer.watcher.error", lambda p: p.get("mode") == "watchexec")
    assert error["message"].startswith("watchexec events stopped: ")

    windows.request("explorer.watcher.config.set", {"mode": "off"})
    windows.seen("explorer.watcher.mode.status", {"mode": "off", "watching": False})
    wait_for(lambda: debug.eval(WATCHER_PID) is None)
    refused = windows.first.call({"jsonrpc": "2.0", "id": "r-bad", "method": "explorer.watcher.config.set",
                                  "params": {"mode": "inotify"}})
    assert "mode must be one of poll, watchexec, off" in str(refused)
