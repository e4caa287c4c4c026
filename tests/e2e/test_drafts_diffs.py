"""Git and draft diffs in the real code-zov-worker launched by zov-server, with the git CLI as the
oracle: `collect_diff` against `git diff --numstat`, its five-second cache counted at the pipe,
invalidation through a linked root; editor windows on "/rpc/editor" asking for jumps, baselines and
draft diffs, and the baselines push."""

import hashlib
import json
import os
import signal
import time
from pathlib import Path

import pytest

from apps_support import Api, wait_for
# The fixture is used by name.
from code_app_support import debug_code_server  # noqa: F401
from code_app_support import TRACED_LOG_LEVEL, RuntimeDebug, requires_worker, start_code_app, workers_of
from editor_channel_support import EditorClient, UiClient, make_active_project
from explorer_rpc_support import ExplorerClient
from test_explorer_render import BOOTSTRAP_END
from test_explorer_rpc import set_watcher
from test_git_client import PRELUDE, GitCli, GitClient

pytestmark = requires_worker

COUNTING = """
diff_helper = importlib.import_module("app.apps.code_zov.diff_helper")
counts = sys.modules.get("zov_e2e_diff_counts")
if counts is None:
    import types
    counts = types.ModuleType("zov_e2e_diff_counts")
    counts.methods = []
    real_call = pipe_runtime.call
    def counted(method, *args, **kwargs):
        counts.methods.append(method)
        return real_call(method, *args, **kwargs)
    pipe_runtime.call = counted
    sys.modules["zov_e2e_diff_counts"] = counts
def hunk_requests():
    return counts.methods.count("git.diff.hunks")
"""
HUB = COUNTING + """
hub = importlib.import_module("app.apps.code_zov.monaco_editor.editor_ws")
"""
HUB_PRELUDE = PRELUDE + HUB


@pytest.fixture
def server_env(server_env):
    """The app's traces written: these tests watch them in the worker's log."""
    return dict(server_env, SPDLOG_LEVEL=TRACED_LOG_LEVEL)


@pytest.fixture
def client(debug_code_server):
    start_code_app(Api(debug_code_server))
    return GitClient(RuntimeDebug(debug_code_server, debug_code_server.runtime_dir))


@pytest.fixture
def cli(workdir):
    return GitCli(workdir / "githome")


def numstat(cli, root, *args):
    """(added, deleted) as `git diff --numstat` gives them; a binary file's dashes count as 0."""
    out = cli(root, "diff", "--numstat", *args, check=False).strip()
    added, deleted, _ = out.split("\t", 2)
    return (0 if added == "-" else int(added)), (0 if deleted == "-" else int(deleted))


def collect(client, root, rel, base=None):
    return client(f"diff_helper.collect_diff({str(root)!r}, {rel!r}, {base!r})", setup=COUNTING)


def requests(client):
    return client("hunk_requests()", setup=COUNTING)


def test_collect_diff_matches_git_numstat_for_modified_untracked_and_binary_files(client, cli, workdir):
    lines = "".join(f"line {n}\n" for n in range(1, 60))
    root = cli.repo(workdir / "diffs", {"a.txt": lines, "bin.dat": b"\x00\x01PNG\xff\x00\xfe\n", "keep.txt": "k\n"})
    (root / "a.txt").write_text(lines.replace("line 3\n", "line three\n").replace("line 40\n", "") + "tail\n")
    (root / "bin.dat").write_bytes(b"\x00\x02PNG\xff\x00\xfe\nmore\x00")
    (root / "new.txt").write_text("n1\nn2\nn3\n")

    modified = collect(client, root, "a.txt")
    assert (modified["summary"]["added"], modified["summary"]["deleted"]) == numstat(cli, root, "HEAD", "--", "a.txt")
    assert modified["summary"]["tracked"] is True and "error" not in modified
    assert sum(1 for h in modified["hunks"] for line in h["lines"] if line["type"] == "add") == 2

    untracked = collect(client, root, "new.txt")
    expected = numstat(cli, root, "--no-index", "/dev/null", "new.txt")
    assert (untracked["summary"]["added"], untracked["summary"]["deleted"]) == expected
    assert untracked["summary"]["tracked"] is False

    binary = collect(client, root, "bin.dat")
    assert (binary["summary"]["added"], binary["summary"]["deleted"]) == numstat(cli, root, "HEAD", "--", "bin.dat")
    assert binary["summary"]["tracked"] is True

    clean = collect(client, root, "keep.txt")
    assert clean == {"hunks": [], "summary": {"added": 0, "deleted": 0, "tracked": True}}


def test_one_hunks_request_per_file_and_base_within_five_seconds(client, cli, workdir):
    root = cli.repo(workdir / "cached", {"a.txt": "one\ntwo\n"})
    (root / "a.txt").write_text("one\n2\n")
    before = requests(client)
    first = collect(client, root, "a.txt")
    for base in (None, "", " HEAD "):
        assert collect(client, root, "a.txt", base) == first
    # A change on disk is not seen until the entry is invalidated.
    (root / "a.txt").write_text("one\n")
    assert collect(client, root, "a.txt") == first
    assert requests(client) - before == 1
    client(f"diff_helper.invalidate_diff_cache({str(root)!r}, 'a.txt')", setup=COUNTING)
    fresh = collect(client, root, "a.txt")
    assert (fresh["summary"]["added"], fresh["summary"]["deleted"]) == numstat(cli, root, "HEAD", "--", "a.txt")
    assert requests(client) - before == 2


def test_invalidation_through_a_linked_root(client, cli, workdir):
    root = cli.repo(workdir / "real", {"a.txt": "one\n", "b.txt": "bee\n"})
    link = workdir / "link"
    os.symlink(root, link)
    (root / "a.txt").write_text("ONE\n")
    before = requests(client)
    collect(client, link, "a.txt")
    collect(client, root, "a.txt")
    collect(client, root, "b.txt")
    assert requests(client) - before == 2
    (root / "a.txt").write_text("ONE\nTWO\n")
    client(f"diff_helper.invalidate_diff_cache({str(link)!r})", setup=COUNTING)
    fresh = collect(client, root, "a.txt")
    assert (fresh["summary"]["added"], fresh["summary"]["deleted"]) == numstat(cli, root, "HEAD", "--", "a.txt")
    collect(client, link, "b.txt")
    assert requests(client) - before == 4


A = "client_aaaaaaaaaaaa"
B = "client_bbbbbbbbbbbb"


@pytest.fixture
def editors(debug_code_server, server_env, workdir, cli):
    """A git project active in the code app, and editor windows of it on "/rpc/editor"."""
    project = cli.repo(workdir / "proj", {"f.py": "one\ntwo\nthree\n", "g.py": "gee\n"})
    (project / "f.py").write_text("one\nTWO\nthree\n")
    make_active_project(server_env, project)
    start_code_app(Api(debug_code_server))
    made = []

    def editor(client_instance_id):
        made.append(EditorClient(debug_code_server.url, client_instance_id))
        return made[-1]
    editor.project = project
    editor.git = GitClient(RuntimeDebug(debug_code_server, debug_code_server.runtime_dir))
    yield editor
    for client in made:
        client.close()


def before_answer(client, method):
    """The index of the notification `method` and of the answer after it, in the client's order."""
    with client.changed:
        kinds = [m.get("method") if "method" in m else "answer" for m in client.messages]
    return kinds.index(method), len(kinds) - 1 - kinds[::-1].index("answer")


def test_view_requests_answer_after_their_notifications(editors, cli):
    editor = editors(A)
    path = str(editors.project / "f.py")
    editor.request("editor.open", {"path": path})
    editor.request("editor.mirror.publish", {"path": path, "content": "one\nTWO\nthree\nfour\n",
                                             "base_sha256": hashlib.sha256(b"one\nTWO\nthree\n").hexdigest()})

    jump = editor.request("editor.jumpToLine", {"path": path, "line": 2, "column": 3})["result"]
    assert jump["line"] == 2 and jump["column"] == 3 and jump["path"] == path
    note, answer = before_answer(editor, "editor.file.jumpToLine")
    assert note < answer
    # The jump is the file's activity: an open after it starts at that line.
    assert editor.request("editor.open", {"path": path})["result"]["scroll_line"] == 2

    baseline = editor.request("editor.gitBaselines.get", {"path": path})["result"]
    assert baseline["text"] == cli(editors.project, "show", "HEAD:f.py") and baseline["tracked"] is True
    assert baseline["ref"] == "HEAD" and baseline["source_client"] == A
    note, answer = before_answer(editor, "editor.gitBaselines.updated")
    # the push that opening the file started may send the window its baseline too
    assert note < answer and baseline in editor.notifications("editor.gitBaselines.updated")

    diff = editor.request("editor.draftDiff.get", {"path": path, "requestId": "d1"})["result"]
    assert diff["hunks"] == [{"oldStart": 4, "oldLines": 0, "newStart": 4, "newLines": 1,
                              "lines": [{"type": "add-draft", "text": "four"}]}]
    assert diff["requestId"] == "d1" and diff["error"] is None
    assert diff["disk_sha256"] == hashlib.sha256((editors.project / "f.py").read_bytes()).hexdigest()
    note, answer = before_answer(editor, "editor.draftDiff.updated")
    assert note < answer

    refused = editor.request("editor.draftDiff.get", {"path": "/etc/hosts"})
    assert refused["error"]["message"] == "outside_project"


def test_head_text_and_one_baseline_for_two_windows(editors, cli):
    a, b = editors(A), editors(B)
    path = str(editors.project / "f.py")
    for window in (a, b):
        window.request("editor.open", {"path": path})
    git = editors.git
    head = git(f"hub.editor_runtime_git_head_text({str(editors.project)!r}, {path!r})", setup=HUB)
    assert head == cli(editors.project, "show", "HEAD:f.py")
    assert git(f"hub.editor_runtime_git_head_text({str(editors.project)!r}, '/etc/hosts')", setup=HUB) is None
    # the pushes that opening the files started are over before this one is counted
    wait_for(lambda: editors.git.debug.eval(HUB_PRELUDE + "result = not hub.git_baselines._push_tasks"))
    before = git("counts.methods.count('git.headBlob')", setup=HUB)
    assert editors.git.debug.eval(HUB_PRELUDE + "result = await hub.broadcast_git_baselines_for_active_file()")
    assert git("counts.methods.count('git.headBlob')", setup=HUB) - before == 1
    for window in (a, b):
        pushed = window.wait(lambda m: m.get("method") == "editor.gitBaselines.updated")["params"]
        assert pushed == {"path": path, "ref": "HEAD", "tracked": True, "text": head}
        comparison = window.wait(lambda m: m.get("method") == "editor.comparison.changed")["params"]
        assert comparison["projectPath"] == str(editors.project) and comparison["ref"] == "HEAD"


def test_a_window_bringing_a_file_to_the_front_and_a_new_diff_base_push_the_comparison(editors, cli,
                                                                                      debug_code_server):
    ui = UiClient(debug_code_server.url, A)
    try:
        window = editors(A)
        path = str(editors.project / "f.py")
        window.request("editor.open", {"path": path})
        # nobody asked for a baseline: the push that the new foreground started brought it
        pushed = window.wait(lambda m: m.get("method") == "editor.gitBaselines.updated")["params"]
        assert pushed == {"path": path, "ref": "HEAD", "tracked": True, "text": cli(editors.project, "show", "HEAD:f.py")}
        notice = window.wait(lambda m: m.get("method") == "editor.comparison.changed")["params"]
        assert (notice["projectPath"], notice["ref"]) == (str(editors.project), "HEAD")
        assert ui.wait("ui.comparison.changed") == {"mode": "git", "ref": "HEAD"}

        notices, comparisons = len(window.notifications("editor.comparison.changed")), len(ui.of("ui.comparison.changed"))
        reset = ui.request("ui.host.projects.reset", {"path": str(editors.project)})
        assert reset["result"]["ok"] is True, reset
        wait_for(lambda: len(window.notifications("editor.comparison.changed")) > notices
                 and len(ui.of("ui.comparison.changed")) > comparisons, timeout=30)
    finally:
        ui.close()


PUSHED = "[git_baselines_push] broadcast_git_baselines_for_active_file called"
NOT_A_REPOSITORY = "[git_baselines_push] FAILED: git.notRepository"


def test_saves_in_a_project_without_a_repository_say_so_once(debug_code_server, server_env, workdir):
    project = workdir / "plain"
    project.mkdir()
    for name in ("f.py", "g.py"):
        (project / name).write_text(f"{name}\n")
    make_active_project(server_env, project)
    start_code_app(Api(debug_code_server))
    debug = RuntimeDebug(debug_code_server, debug_code_server.runtime_dir)

    def worker_log():
        return "".join(path.read_text(errors="replace") for path in (workdir / "home").rglob("*.stderr.log"))
    window = EditorClient(debug_code_server.url, A)
    try:
        for n in range(4):
            for name in ("f.py", "g.py"):  # each brought to the front, then saved
                path = str(project / name)
                opened = window.request("editor.open", {"path": path})["result"]
                saved = window.request("editor.save", {"path": path, "content": f"{name} {n}\n",
                                                       "base_sha256": opened["base_sha256"]})
                assert saved["result"]["ok"] is True, saved
        wait_for(lambda: worker_log().count(PUSHED) >= 4, timeout=30)
        wait_for(lambda: debug.eval(HUB_PRELUDE + "result = not hub.git_baselines._push_tasks"), timeout=30)
    finally:
        window.close()
    log = worker_log()
    assert log.count(NOT_A_REPOSITORY) == 1, (log.count(PUSHED), log.count(NOT_A_REPOSITORY))


# A commit moves the branch; a switch points HEAD at another branch, the index and working tree left
# as they are.
@pytest.mark.parametrize("how", ["commit", "switch"])
def test_a_change_of_the_repository_made_by_the_git_cli_pushes_the_new_comparison(editors, cli, debug_code_server,
                                                                                  how):
    project = editors.project
    cli(project, "stash", "-q")
    cli(project, "checkout", "-q", "-b", "other")
    (project / "f.py").write_text("one\n2\nthree\n")
    cli(project, "commit", "-q", "-am", "2")
    cli(project, "checkout", "-q", "main")
    cli(project, "stash", "pop", "-q")
    ui = UiClient(debug_code_server.url, A)
    try:
        window = editors(A)
        path = str(project / "f.py")
        window.request("editor.open", {"path": path})
        first = window.wait(lambda m: m.get("method") == "editor.gitBaselines.updated")["params"]
        assert first["text"] == "one\ntwo\nthree\n"
        ui.wait("ui.comparison.changed")
        pushes, notices = len(window.notifications("editor.gitBaselines.updated")), len(ui.of("ui.comparison.changed"))
        if how == "commit":
            cli(project, "commit", "-q", "-am", "TWO")
        else:
            cli(project, "symbolic-ref", "HEAD", "refs/heads/other")
        head = cli(project, "show", "HEAD:f.py")
        pushed = wait_for(lambda: next((p for p in window.notifications("editor.gitBaselines.updated")[pushes:]
                                        if p["text"] == head), None), timeout=30)
        assert pushed == {"path": path, "ref": "HEAD", "tracked": True, "text": head}
        wait_for(lambda: len(ui.of("ui.comparison.changed")) > notices, timeout=30)
    finally:
        ui.close()


def assert_edit_of_g_py_tracked(ui, cli, project):
    """The UI clients heard of the edit of g.py: its first changed line and `git diff --numstat`'s counts."""
    edit = wait_for(lambda: next((p for p in ui.of("ui.editTracking.changed") if p["event"] == "edit_tracked"),
                                 None), timeout=30)
    added, deleted = numstat(cli, project, "HEAD", "--", "g.py")
    assert (edit["path"], edit["rel_path"], edit["line"]) == (str(project / "g.py"), "g.py", 1)
    assert (edit["added"], edit["deleted"], edit["hunks_count"]) == (added, deleted, 1)


def test_a_save_reaches_the_ui_clients_as_an_edit(editors, cli, debug_code_server):
    ui = UiClient(debug_code_server.url, A)
    try:
        window = editors(A)
        path = str(editors.project / "g.py")
        # its connect made the tracker's events reach the UI clients
        assert ui.request("ui.host.editTracking.status.get")["result"]["data"]["last_edit"] is None
        opened = window.request("editor.open", {"path": path})["result"]
        saved = window.request("editor.save", {"path": path, "content": "gee\nwhiz\n",
                                               "base_sha256": opened["base_sha256"]})
        assert saved.get("result", {}).get("ok") is True, saved
        assert_edit_of_g_py_tracked(ui, cli, editors.project)
    finally:
        ui.close()


def test_a_review_save_reaches_the_ui_clients_as_an_edit(editors, cli, debug_code_server):
    # No file watcher runs ("poll": the page lists): the review's save alone reports.
    set_watcher(RuntimeDebug(debug_code_server, debug_code_server.runtime_dir), editors.project, {"mode": "poll"})
    ui = UiClient(debug_code_server.url, A)
    explorer = ExplorerClient(debug_code_server.url, A)
    try:
        [config] = [n["params"] for n in explorer.wait_method(BOOTSTRAP_END) if n["method"] == BOOTSTRAP_END]
        assert config["mode"] == "poll"
        window = editors(A)
        path = str(editors.project / "g.py")
        opened = window.request("editor.open", {"path": path})["result"]
        window.request("editor.mirror.publish", {"path": path, "content": "gee\nreviewed\n",
                                                 "base_sha256": opened["base_sha256"]})
        assert not any(p["event"] == "edit_tracked" for p in ui.of("ui.editTracking.changed"))
        saved = explorer.request("explorer.review.save", {"files": ["g.py"]})
        assert saved["result"]["saved_count"] == 1, saved
        assert (editors.project / "g.py").read_text() == "gee\nreviewed\n"
        assert_edit_of_g_py_tracked(ui, cli, editors.project)
    finally:
        explorer.close()
        ui.close()


TRACKER = """
tracker = importlib.import_module("app.apps.code_zov.edit_tracker")
seen = sys.modules.get("zov_e2e_edits")
if seen is None:
    import types
    seen = types.ModuleType("zov_e2e_edits")
    seen.events = []
    tracker.subscribe(seen.events.append)
    sys.modules["zov_e2e_edits"] = seen
"""


def first_hunk_start(cli, root, rel):
    """The new-side start of the first hunk of `git diff`, with its three lines of context."""
    for line in cli(root, "diff", "HEAD", "--", rel).splitlines():
        if line.startswith("@@"):
            return int(line.split(" ")[2][1:].split(",")[0])
    return None


@pytest.mark.parametrize("edit", ["replace", "insert", "delete", "append", "delete first", "insert first",
                                  "empty"])
def test_the_edit_trackers_line_is_the_first_hunk_of_git_diff(client, cli, workdir, edit):
    lines = [f"line {n}\n" for n in range(1, 40)]
    root = cli.repo(workdir / f"tracked_{edit.replace(' ', '_')}", {"a.txt": "".join(lines)})
    changed = list(lines)
    if edit == "replace":
        changed[11] = "twelve\n"
        changed[30] = "thirty-one\n"
    elif edit == "insert":
        changed[5:5] = ["new a\n", "new b\n"]
    elif edit == "delete":
        del changed[20:23]
    elif edit == "delete first":
        del changed[0:2]
    elif edit == "insert first":
        changed[0:0] = ["zero\n"]
    elif edit == "empty":
        changed = []
    else:
        changed.append("tail\n")
    (root / "a.txt").write_text("".join(changed))
    client(f"tracker.set_project_root({str(root)!r})", setup=TRACKER)
    before = len(client("seen.events", setup=TRACKER))
    client(f"tracker.on_file_modified({str(root / 'a.txt')!r})", setup=TRACKER)
    event = client("seen.events", setup=TRACKER)[before]
    assert event["event"] == "edit_tracked" and event["rel_path"] == "a.txt"
    # an emptied file's hunk starts at 0, which is no line
    assert event["line"] == max(first_hunk_start(cli, root, "a.txt"), 1)
    added, deleted = numstat(cli, root, "HEAD", "--", "a.txt")
    assert (event["added"], event["deleted"]) == (added, deleted)
    (root / "u.txt").write_text("untracked\n")
    client(f"tracker.on_file_modified({str(root / 'u.txt')!r})", setup=TRACKER)
    assert len(client("seen.events", setup=TRACKER)) == before + 1


PERSIST_CHURN = """
import asyncio, hashlib
from app.apps.code_zov.code_zov_paths import code_zov_paths
from app.apps.code_zov.monaco_editor import editor_backend as model
from app.apps.code_zov.stores import get_history_store
class Editor:
    def __init__(self):
        self.value = ''
        self._cached_content = ''
    def run_method(self, name, *args):
        pass
    def set_value(self, value):
        self.value = value
    def set_diff_decorations(self, hunks):
        pass
get_history_store().set_active_project(PROJECT)
editor = Editor()
model._register_editor_for_client(client_id='e2e', editor=editor)
model.set_current_file(PROJECT + '/f.py', hashlib.sha256(b'one\\n').hexdigest())
async def churn():
    n = 0
    while True:
        n += 1
        editor._cached_content = editor.value = 'draft %d\\n' % n + 'x' * (n * 997 % 200000)
        model._persist_active_draft_immediately('e2e')
        await asyncio.sleep(0)
asyncio.get_running_loop().create_task(churn())
result = str(code_zov_paths().project_sidecars_dir)
"""


def test_a_worker_killed_while_persisting_drafts_leaves_a_sidecar_that_parses(debug_code_server, workdir):
    project = workdir / "persisted"
    project.mkdir()
    (project / "f.py").write_text("one\n")
    start_code_app(Api(debug_code_server))
    debug = RuntimeDebug(debug_code_server, debug_code_server.runtime_dir)
    server_pid = debug_code_server.proc.pid
    (worker,) = workers_of(server_pid)
    sidecars = Path(debug.eval(f"PROJECT = {str(project)!r}\n" + PERSIST_CHURN))
    wait_for(lambda: list(sidecars.glob("*.json")), timeout=30, interval=0.1)
    time.sleep(1.0)
    os.kill(worker, signal.SIGKILL)
    wait_for(lambda: worker not in workers_of(server_pid), timeout=30, interval=0.1)
    documents = [json.loads(sidecar.read_bytes().decode("utf-8")) for sidecar in sidecars.glob("*.json")]
    assert all(isinstance(document, dict) for document in documents)
    assert any('"content": "draft ' in json.dumps(document) for document in documents), "no draft was persisted"
    assert [p.name for p in sidecars.iterdir() if "unreadable" in p.name] == []
