"""The explorer's history inside the real code-zov-worker launched by zov-server, over the server's
history sessions: projections made and driven on the app's loop through runtime debugging, with the
git command line as the oracle."""

import json
import subprocess
from pathlib import Path

import pytest

from apps_support import Api, pid_alive, wait_for
# The fixture is used by name.
from code_app_support import debug_code_server  # noqa: F401
from code_app_support import RuntimeDebug, requires_worker, start_code_app, workers_of
from conftest import ROOT
from explorer_rpc_support import ExplorerClient, unpacked
from test_git_client import GitCli

pytestmark = requires_worker

PRELUDE = """
import importlib, pathlib, sys, types
projection = importlib.import_module("app.apps.code_zov.explorer.services.history_projection")
service = importlib.import_module("app.apps.code_zov.worker_services.history_service")
handoff = importlib.import_module("app.apps.code_zov.host.history_handoff")
pipe_runtime = importlib.import_module("app.libs.pipe_runtime")
store = sys.modules.get("e2e_explorer_history")
if store is None:
    store = types.ModuleType("e2e_explorer_history")
    store.clients, store.tickets = {}, {}
    sys.modules["e2e_explorer_history"] = store

def summary(note):
    out = {"generation": note["generation"], "kind": note["kind"]}
    if note["kind"] == "page":
        page = note["page"]
        out.update(offset=page["offset"], complete=page["complete"], ids=[c["identity"] for c in page["commits"]])
    elif note["kind"] == "snapshot":
        out.update(project=note["project"], identity=note["snapshot"]["identity"])
    elif note["kind"] == "statistics":
        s = note["statistics"]
        out.update(commit=s["commit_id"], state=s["state"], processed=s["processed_files"], total=s["total_files"],
                   additions=s["known_additions"], deletions=s["known_deletions"], unknown=s["unknown_files"],
                   error=s["error"])
    else:
        out.update(error=note["error"])
    return out
"""

MAKE = """
notes, holder = [], [pathlib.Path(root)]

async def emit(method, payload, reply_to=None):
    notes.append(summary(payload))

store.clients[name] = (projection.ExplorerHistory(lambda: holder[0], emit), notes, holder)
result = True
"""


class Histories:
    """Explorer history projections living in the worker, each under a name."""

    def __init__(self, debug):
        self.debug = debug

    def make(self, name, root):
        self.debug.eval_bound(PRELUDE, MAKE, name=name, root=str(root))

    def run(self, name, call):
        code = f"""
history, notes, holder = store.clients[name]
try:
    value = {call}
    if asyncio.iscoroutine(value):
        value = await value
    result = {{"value": value}}
except Exception as error:
    result = {{"error": type(error).__name__, "message": str(error)}}
"""
        return self.debug.eval_bound(PRELUDE, code, name=name)

    def __call__(self, name, call):
        outcome = self.run(name, call)
        assert "value" in outcome, outcome
        return outcome["value"]

    def fails(self, name, call):
        outcome = self.run(name, call)
        assert "error" in outcome, outcome
        return outcome["message"]

    def notes(self, name, kinds=None, since=0):
        selected = "[n for n in notes[since:] if kinds is None or n['kind'] in kinds]"
        return self.debug.eval_bound(PRELUDE, f"history, notes, holder = store.clients[name]\nresult = {selected}\n",
                                     name=name, kinds=kinds, since=since)

    def wait_notes(self, name, count, kinds=None, timeout=90):
        return wait_for(lambda: (lambda found: found if len(found) >= count else None)(self.notes(name, kinds)),
                        timeout=timeout)


@pytest.fixture
def histories(debug_code_server):
    start_code_app(Api(debug_code_server))
    return Histories(RuntimeDebug(debug_code_server, debug_code_server.runtime_dir))


@pytest.fixture
def cli(workdir):
    return GitCli(workdir / "githome")


def merged_repo(cli, path, commits=12):
    """A main line with a side branch merged into it, and a tag."""
    cli.repo(path, {"a.txt": "0\n"})
    for n in range(commits):
        (path / "a.txt").write_text(f"{n + 1}\n")
        cli(path, "commit", "-qam", f"main {n}")
        if n == 3:
            cli(path, "checkout", "-qb", "side")
            (path / "side.txt").write_text("side\n")
            cli(path, "add", "side.txt")
            cli(path, "commit", "-qm", "side")
            cli(path, "checkout", "-q", "main")
        if n == 6:
            cli(path, "merge", "-q", "--no-ff", "-m", "merge side", "side")
    cli(path, "tag", "v1", "HEAD~2")
    return path


def fast_import_repo(cli, path, count):
    """`count` commits on main, one file each, made by `git fast-import`."""
    path.mkdir(parents=True)
    cli(path, "init", "-q", "-b", "main")
    stream = []
    for n in range(count):
        data = f"{n}\n"
        stream.append(f"commit refs/heads/main\nmark :{n + 1}\ncommitter t <t@e> {1_600_000_000 + n} +0000\n"
                      f"data {len(str(n))}\n{n}\n")
        if n:
            stream.append(f"from :{n}\n")
        stream.append(f"M 100644 inline f.txt\ndata {len(data)}\n{data}\n")
    subprocess.run(["git", "fast-import", "--quiet"], cwd=path, input="".join(stream).encode(), check=True,
                   env=cli.env, capture_output=True)
    cli(path, "checkout", "-q", "main")
    return path


def all_pages(histories, name, generation):
    while not histories(name, f"history.more({generation})")["complete"]:
        pass
    pages = histories.notes(name, ["page"])
    return [commit for page in pages if page["generation"] == generation for commit in page["ids"]]


def test_pages_follow_the_graph_and_stale_requests_are_refused(histories, cli, workdir):
    root = merged_repo(cli, workdir / "repo")
    histories.make("a", root)
    assert histories.fails("a", "history.more(0)") == "Stale History generation"
    assert histories("a", "history.open()") == {"generation": 1, "status": "opening"}
    first = histories.wait_notes("a", 2, ["snapshot", "page"])
    assert [n["kind"] for n in first[:2]] == ["snapshot", "page"]
    assert first[0]["project"] == str(root)
    ids = all_pages(histories, "a", 1)
    expected = cli.out(root, "rev-list", "--topo-order", "--all").split()
    assert sorted(ids) == sorted(expected) and len(ids) == len(set(ids))
    position = {commit: n for n, commit in enumerate(ids)}
    for line in cli.out(root, "rev-list", "--parents", "--all").splitlines():
        child, *parents = line.split()
        assert all(position[child] < position[parent] for parent in parents)
    histories("a", "history.close()")
    assert histories.fails("a", "history.more(1)") == "Stale History generation"
    histories("a", "history.dispose()")
    assert histories.fails("a", "history.open()") == "History connection is closed"


def test_a_commit_made_while_open_gives_a_new_generation(histories, cli, workdir):
    root = cli.repo(workdir / "repo")
    histories.make("a", root)
    histories("a", "history.open()")
    histories.wait_notes("a", 2, ["snapshot", "page"])
    (root / "a.txt").write_text("changed\n")
    cli(root, "commit", "-qam", "second")
    notes = histories.wait_notes("a", 4, ["snapshot", "page"])
    assert [(n["generation"], n["kind"]) for n in notes] == [(1, "snapshot"), (1, "page"), (2, "snapshot"),
                                                              (2, "page")]
    assert notes[3]["ids"][0] == cli.out(root, "rev-parse", "HEAD")
    assert notes[2]["identity"] != notes[0]["identity"]
    assert histories.fails("a", "history.more(1)") == "Stale History generation"
    # after the root changed, another commit opens nothing; nor after dispose
    other = cli.repo(workdir / "other")
    histories("a", f"holder.__setitem__(0, pathlib.Path({str(other)!r}))")
    cli(root, "commit", "-q", "--allow-empty", "-m", "third")
    histories.wait_notes("a", 0)
    assert wait_for(lambda: histories("a", "history._task.done()"), timeout=90)
    assert histories("a", "history.revision") == 2
    histories("a", "history.dispose()")
    assert len(histories.notes("a", ["snapshot", "page"])) == 4


def history_workers(server):
    """The server's history session threads: each holds one of the four permits until it has ended,
    which can be a while after its session was closed."""
    count = 0
    for task in Path(f"/proc/{server.proc.pid}/task").iterdir():
        try:
            count += (task / "comm").read_text().strip() == "zov-history"
        except OSError:
            pass  # a thread that has just ended
    return count


def test_errors_of_a_missing_repository_and_of_capacity(histories, debug_code_server, workdir, cli):
    plain = workdir / "plain"
    plain.mkdir()
    histories.make("none", plain)
    histories("none", "history.open()")
    (note,) = histories.wait_notes("none", 1)
    assert note["kind"] == "error" and note["error"]
    assert histories.fails("none", "history.more(1)") == "History session initialization was superseded"
    wait_for(lambda: history_workers(debug_code_server) == 0, timeout=90)
    root = cli.repo(workdir / "repo")
    for name in "abcd":
        histories.make(name, root)
        histories(name, "history.open()")
        histories.wait_notes(name, 2, ["snapshot", "page"])
    histories.make("e", root)
    histories("e", "history.open()")
    assert histories.wait_notes("e", 1) == [{"generation": 1, "kind": "error", "error": "History capacity reached"}]
    histories("a", "history.close()")
    wait_for(lambda: history_workers(debug_code_server) < 4, timeout=90)
    histories("e", "history.open()")
    kinds = ["error", "snapshot", "page"]
    assert [n["kind"] for n in histories.wait_notes("e", 3, kinds)] == kinds
    for name in "bcde":
        histories(name, "history.dispose()")


def numstat(cli, root, commit):
    """(additions, deletions, files without counts, files) of `git diff-tree -r -M --numstat`."""
    additions = deletions = unknown = files = 0
    for line in cli.out(root, "diff-tree", "-r", "-M", "--root", "--no-commit-id", "--numstat", commit).splitlines():
        added, deleted, _ = line.split("\t", 2)
        files += 1
        if added == "-":
            unknown += 1
        else:
            additions += int(added)
            deletions += int(deleted)
    return additions, deletions, unknown, files


def test_statistics_against_git_numstat(histories, cli, workdir):
    root = cli.repo(workdir / "repo", {f"d/f{n:02}.txt": "x\n" * (n % 7 + 1) for n in range(95)})
    for n in range(95):
        (root / f"d/f{n:02}.txt").write_text("y\n" * (n % 5 + 1) + "x\n")
    cli(root, "commit", "-qam", "ninety-five")
    wide = cli.out(root, "rev-parse", "HEAD")
    (root / "blob.bin").write_bytes(b"\0\1\2" * 100)
    (root / "a.txt").write_text("one\n")
    cli(root, "add", "-A")
    cli(root, "commit", "-qm", "binary")
    binary = cli.out(root, "rev-parse", "HEAD")
    first = cli.out(root, "rev-list", "--max-parents=0", "HEAD")
    histories.make("a", root)
    histories("a", "history.open()")
    stats = wait_for(lambda: (lambda found: found if {s["commit"] for s in found if s["state"] != "computing"}
                              == {wide, binary, first} else None)(histories.notes("a", ["statistics"])), timeout=90)
    of = {commit: [s for s in stats if s["commit"] == commit] for commit in (wide, binary, first)}
    assert [(s["state"], s["processed"], s["total"]) for s in of[wide]] == [("computing", 40, 95), ("computing", 80, 95),
                                                                             ("ready", 95, 95)]
    for commit, state in ((wide, "ready"), (binary, "incomplete"), (first, "ready")):
        final = of[commit][-1]
        assert (final["additions"], final["deletions"], final["unknown"], final["total"]) == numstat(cli, root, commit)
        assert (final["state"], final["error"], final["generation"]) == (state, None, 1)
    histories("a", "history.dispose()")


INTERLEAVED = """
import asyncio as aio
ids = [c.identity for c in history._retained]
calls = [history.more(1)] + [history.files(1, commit, offset) for commit in ids[:20] for offset in (0, 3)]
calls += [history.more(1), history.files(1, ids[-1], 0)]
outcomes = await aio.gather(*calls, return_exceptions=True)
result = [str(o) for o in outcomes if isinstance(o, BaseException)]
"""


def test_more_files_and_statistics_interleaved(histories, cli, workdir):
    root = fast_import_repo(cli, workdir / "repo", 231)
    histories.make("a", root)
    histories("a", "history.open()")
    histories.wait_notes("a", 1, ["page"])
    assert histories.debug.eval_bound(PRELUDE, "history, notes, holder = store.clients[name]\n" + INTERLEAVED,
                                      name="a") == []
    assert histories("a", "history.more(1)")["complete"] is True
    states = "sorted({n['state'] for n in notes if n['kind'] == 'statistics'})"
    ready = "len({n['commit'] for n in notes if n['kind'] == 'statistics' and n['state'] == 'ready'})"
    wait_for(lambda: histories("a", ready) == 231, timeout=90)
    assert histories("a", states) == ["ready"]
    histories("a", "history.dispose()")


PAIR = """
ticket = await history.prepare_open(generation, commit, index, "client-1")
store.tickets[ticket] = handoff.handoffs._live[ticket]
pair = store.tickets[ticket].content.pair
result = {"ticket": ticket, "snapshot": store.tickets[ticket].content.snapshot_id, "kind": store.tickets[ticket].content.kind,
          "pair": service.record_json(pair)}
"""


def test_files_and_historical_open_against_git(histories, cli, workdir):
    root = cli.repo(workdir / "repo", {"a.txt": "old a\n", "gone.txt": "bye\n", "keep.txt": "k\n"})
    (root / "a.txt").write_text("new a\n")
    (root / "gone.txt").unlink()
    (root / "added.txt").write_text("hello\n")
    cli(root, "add", "-A")
    cli(root, "commit", "-qm", "change")
    head = cli.out(root, "rev-parse", "HEAD")
    histories.make("a", root)
    histories("a", "history.open()")
    snapshot = histories.wait_notes("a", 2, ["snapshot", "page"])[0]
    page = histories("a", f"history.files(1, {head!r}, 0)")
    assert page["generation"] == 1
    files = page["page"]["files"]
    assert page["page"]["total_files"] == len(files) == 3
    assert {(f["status"], f["old_path"], f["new_path"]) for f in files} == {
        ("modified", "a.txt", "a.txt"), ("deleted", "gone.txt", None), ("added", None, "added.txt")}
    for index, entry in enumerate(files):
        opened = histories.debug.eval_bound(PRELUDE, "history, notes, holder = store.clients[name]\n" + PAIR,
                                            name="a", generation=1, commit=head, index=index)
        assert (opened["snapshot"], opened["kind"]) == (snapshot["identity"], "historicalDiff")
        pair = opened["pair"]
        assert (pair["commit_id"], pair["parent_id"], pair["index"]) == (head, cli.out(root, "rev-parse", "HEAD~1"),
                                                                         index)
        for side, rev, path in (("original", "HEAD~1", entry["old_path"]), ("modified", "HEAD", entry["new_path"])):
            if path is None:
                assert pair[side]["state"] == "absent"
                continue
            assert pair[side]["state"] == "text"
            assert pair[side]["text"] == cli(root, "cat-file", "-p", f"{rev}:{path}")
            assert pair[side]["identity"] == cli.out(root, "rev-parse", f"{rev}:{path}")
    for index in (3, 4):
        assert histories.fails("a", f"history.prepare_open(1, {head!r}, {index}, 'c')") == \
            "History file is no longer available"
    assert histories("a", f"history.files(1, {head!r}, 7)")["page"]["files"] == []
    assert histories("a", "history.more(1)")["complete"] is True
    ticket = opened["ticket"]
    current = f"store.tickets[{ticket!r}].still_current()"
    assert histories("a", current) is True
    histories("a", "history.open()")
    assert histories("a", current) is False
    histories.wait_notes("a", 4, ["snapshot", "page"])
    second = histories.debug.eval_bound(PRELUDE, "history, notes, holder = store.clients[name]\n" + PAIR,
                                        name="a", generation=2, commit=head, index=0)["ticket"]
    assert histories("a", f"store.tickets[{second!r}].still_current()") is True
    histories("a", "history.close()")
    assert histories("a", f"store.tickets[{second!r}].still_current()") is False
    histories("a", "history.dispose()")


EXPIRE = """
protocol = importlib.import_module("app.libs.pipe_protocol")
session = history._session
store.expired = session
pipe_runtime.accept_notification(protocol.PipeEnvelope(
    kind="notification", method="git.historyGraph.changed", origin_nid=1, origin_name="zov-server",
    params={"version": 1, "sessionId": session.session_id, "error": "History session expired"}))
result = session.session_id
"""

RENEWED = "history._session is not None and history._session is not store.expired and not history._session.closed"
NOT_STATISTICS = "[n for n in notes if n['kind'] != 'statistics']"


def expire(histories, name):
    return histories.debug.eval_bound(PRELUDE, "history, notes, holder = store.clients[name]\n" + EXPIRE, name=name)


def test_an_expired_session_is_renewed_in_place(histories, cli, workdir):
    root = fast_import_repo(cli, workdir / "repo", 250)
    order = cli.out(root, "rev-list", "--topo-order", "--all").split()
    histories.make("a", root)
    histories("a", "history.open()")
    histories.wait_notes("a", 1, ["page"])
    histories("a", "history.more(1)")
    before = histories("a", NOT_STATISTICS)
    expire(histories, "a")
    wait_for(lambda: histories("a", RENEWED), timeout=90)
    assert histories("a", "store.expired.closed") is True
    assert histories("a", "history.more(1)") == {"generation": 1, "offset": 200, "complete": True}
    pages = histories.notes("a", ["page"])
    assert pages[-1]["ids"] == order[200:]
    assert histories("a", NOT_STATISTICS)[:len(before)] == before
    assert len(histories("a", NOT_STATISTICS)) == len(before) + 1
    histories("a", "history.dispose()")


def test_a_branch_moved_while_the_renewal_waits_expires_once(histories, cli, workdir):
    root = fast_import_repo(cli, workdir / "repo", 30)
    histories.make("a", root)
    histories("a", "history.open()")
    histories.wait_notes("a", 1, ["page"])
    histories("a", "history._commands.acquire()")
    expire(histories, "a")
    cli(root, "commit", "-q", "--allow-empty", "-m", "moved")
    histories("a", "history._commands.release()")
    (note,) = histories.wait_notes("a", 1, ["expired"])
    assert note == {"generation": 1, "kind": "expired", "error": "History changed while renewing its native session"}
    assert histories.fails("a", "history.more(1)") == "History session is no longer active"
    assert wait_for(lambda: histories("a", "history._task.done()"), timeout=90)
    assert [n["kind"] for n in histories("a", NOT_STATISTICS)] == ["snapshot", "page", "expired"]
    histories("a", "history.dispose()")


def test_a_renewal_after_more_than_500_commits_expires(histories, cli, workdir):
    root = fast_import_repo(cli, workdir / "repo", 620)
    histories.make("a", root)
    histories("a", "history.open()")
    histories.wait_notes("a", 1, ["page"])
    for _ in range(5):
        histories("a", "history.more(1)")
    assert histories("a", "len(history._retained)") == 500
    expire(histories, "a")
    (note,) = histories.wait_notes("a", 1, ["expired"])
    assert note["error"] == "History renewal replay changed"
    histories("a", "history.dispose()")


def corrupt_packs(root):
    """Overwrites every pack's object data in place, keeping its size (a mapped pack stays mapped)."""
    packs = list((root / ".git" / "objects" / "pack").glob("*.pack"))
    assert packs
    for pack in packs:
        size = pack.stat().st_size
        with open(pack, "r+b") as handle:
            handle.seek(12)
            handle.write(b"\xff" * (size - 32))


def test_a_failed_read_closes_the_session_and_nothing_waits(histories, cli, workdir):
    root = fast_import_repo(cli, workdir / "repo", 250)
    old = cli.out(root, "rev-list", "--skip=180", "-1", "HEAD")
    histories.make("a", root)
    histories("a", "history.open()")
    histories.wait_notes("a", 1, ["page"])
    ready = "len({n['commit'] for n in notes if n['kind'] == 'statistics' and n['state'] == 'ready'})"
    wait_for(lambda: histories("a", ready) == 100, timeout=90)
    corrupt_packs(root)
    failure = histories.fails("a", f"history.files(1, {old!r}, 0)")
    assert failure and not failure.startswith("History session")
    assert histories.fails("a", "history.more(1)") == "History session is no longer active"
    assert histories("a", "history._commands.locked()") is False
    histories("a", "history.dispose()")
    assert histories("a", "history._task is None") is True


CANCELLED_FIRST = """
history.open()
waiting = asyncio.ensure_future(history.more(history.revision))
history._task.cancel()
try:
    await waiting
    result = "answered"
except ValueError as error:
    result = str(error)
"""


def test_a_driver_cancelled_before_its_first_step(histories, cli, workdir):
    root = cli.repo(workdir / "repo")
    histories.make("a", root)
    assert histories.debug.eval_bound(PRELUDE, "history, notes, holder = store.clients[name]\n" + CANCELLED_FIRST,
                                      name="a") == "History session initialization was superseded"
    histories("a", "history.open()")
    histories.wait_notes("a", 2, ["snapshot", "page"])
    histories("a", "history.dispose()")


def test_the_app_stopped_with_histories_open_ends(debug_code_server, cli, workdir):
    """The worker closes its pipe before the app's stop runs, so the server keeps the sessions until
    they idle out; the stop itself must not wait on them."""
    api = Api(debug_code_server)
    root = cli.repo(workdir / "repo")
    start_code_app(api)
    histories = Histories(RuntimeDebug(debug_code_server, debug_code_server.runtime_dir))
    for name in "abc":
        histories.make(name, root)
        histories(name, "history.open()")
    for name in "abc":
        histories.wait_notes(name, 2, ["snapshot", "page"])
    [worker] = workers_of(debug_code_server.proc.pid)
    api.data(api.post("/api/apps/code_zov/quit"))
    wait_for(lambda: not pid_alive(worker), timeout=30)
    assert api.readiness("code_zov")["status"] == "stopped"


class SocketExplorer(ExplorerClient):
    """An explorer on "/rpc/explorer" through the server, as a browser's would be, keeping the params
    of its history notifications apart."""

    def __init__(self, server, client_instance_id="client_historytest01"):
        self.notes = []
        super().__init__(server.url, client_instance_id)

    def _received(self, data):
        message = unpacked(data)
        if message.get("method") == "explorer.history.updated":
            self.notes.append(message["params"])
        super()._received(data)

    def __call__(self, method, **params):
        reply = self.request(method, params)
        assert "result" in reply, reply
        return reply["result"]

    def fails(self, method, **params):
        reply = self.request(method, params)
        assert "error" in reply, reply
        return reply["error"]["message"]

    def kinds(self, kinds):
        return [n for n in self.notes if n["kind"] in kinds]

    def wait(self, count, kinds=("snapshot", "page", "error", "expired")):
        return wait_for(lambda: (lambda found: found if len(found) >= count else None)(self.kinds(kinds)),
                        timeout=90)


def explorer_root(debug, root):
    debug.eval(f"import importlib\nimportlib.import_module('app.apps.code_zov.explorer.services.file_ops')"
               f".set_project_root({str(root)!r})\nresult = True")


def test_python_socketio_explorer_pages_files_and_opens(debug_code_server, cli, workdir):
    root = fast_import_repo(cli, workdir / "repo", 150)
    order = cli.out(root, "rev-list", "--topo-order", "--all").split()
    start_code_app(Api(debug_code_server))
    explorer_root(RuntimeDebug(debug_code_server, debug_code_server.runtime_dir), root)
    explorer = SocketExplorer(debug_code_server)
    assert explorer.fails("explorer.history.more", generation=0) == "Stale History generation"
    assert explorer("explorer.history.open") == {"generation": 1, "status": "opening"}
    assert explorer("explorer.history.more", generation=1) == {"generation": 1, "offset": 100, "complete": True}
    snapshot, *pages = explorer.wait(3)
    assert (snapshot["generation"], snapshot["kind"], snapshot["project"]) == (1, "snapshot", str(root))
    assert [c["identity"] for page in pages for c in page["page"]["commits"]] == order
    files = explorer("explorer.history.files", generation=1, commit=order[0], offset=0)
    assert [f["new_path"] for f in files["page"]["files"]] == ["f.txt"]
    ticket = explorer("explorer.history.prepareOpen", generation=1, commit=order[0], index=0)["ticket"]
    assert isinstance(ticket, str) and len(ticket) >= 40
    assert explorer.fails("explorer.history.prepareOpen", generation=1, commit=order[0], index=1) == \
        "History file is no longer available"
    assert explorer.fails("explorer.history.files", generation=1, commit=order[0], offset=-1) == \
        "invalid params: offset must be a non-negative integer"
    wait_for(lambda: len({n["statistics"]["commit_id"] for n in explorer.kinds(["statistics"])
                          if n["statistics"]["state"] == "ready"}) == 150, timeout=90)
    assert explorer("explorer.history.close") == {}
    assert explorer.fails("explorer.history.more", generation=1) == "Stale History generation"
    explorer.sio.disconnect()


def test_npm_socketio_explorer_pages_the_history(debug_code_server, cli, workdir):
    root = merged_repo(cli, workdir / "repo", commits=40)
    for n in range(130):
        cli(root, "commit", "-q", "--allow-empty", "-m", f"later {n}")
    order = cli.out(root, "rev-list", "--topo-order", "--all").split()
    start_code_app(Api(debug_code_server))
    explorer_root(RuntimeDebug(debug_code_server, debug_code_server.runtime_dir), root)
    out = subprocess.run(["node", str(ROOT / "tests" / "e2e" / "explorer_history_node.js"), debug_code_server.url,
                          "/api/app/code_zov/socket.io", "client_historynode01"],
                         cwd=ROOT, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr + out.stdout
    seen = json.loads(out.stdout.strip().splitlines()[-1])
    assert seen["opened"] == {"generation": 1, "status": "opening"}
    assert [r["result"]["offset"] for r in seen["replies"]] == [100]
    assert sorted(seen["ids"]) == sorted(order) and len(seen["ids"]) == len(order)
    assert seen["kinds"] == [[1, "snapshot"], [1, "page"], [1, "page"]]
    assert seen["files"]["generation"] == 1 and seen["files"]["page"]["files"] == []  # an empty commit
    assert seen["stale"]["error"]["message"] == "Stale History generation"
