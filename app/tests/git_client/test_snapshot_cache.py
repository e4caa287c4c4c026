"""The snapshot cache through the real pipe runtime: live reads, cached reads, dirty marks, marks
made while a read is in flight, the marks of changing requests, and failures of the pipe."""

import asyncio
import itertools
import random
import threading
import time

import pytest

from app.apps.code_zov.worker_services import git_service as git
from app.libs import pipe_runtime
from app.libs.pipe_protocol import PipeError
from app.tests.git_client.support import GitPeer, default_answer, snapshot_reply
from app.tests.libs.pipe_support import WAIT, DomainLoop


def counting_answer():
    """Snapshots numbered in the order their requests arrive (`ahead`)."""
    numbers = itertools.count(1)

    def answer(method, params):
        if method == "git.snapshot.get":
            return snapshot_reply(params["root"], ahead=next(numbers), statuses={"a": "modified", "b": "clean"})
        return default_answer(method, params)
    return answer


class Background:
    """One call on its own thread; its result or error once it ends."""

    def __init__(self, function, *args, **kwargs):
        self.result = self.error = None
        self._thread = threading.Thread(target=self._run, args=(function, args, kwargs), daemon=True)
        self._thread.start()

    def _run(self, function, args, kwargs):
        try:
            self.result = function(*args, **kwargs)
        except BaseException as error:  # handed to the test
            self.error = error

    def join(self):
        self._thread.join(WAIT)
        assert not self._thread.is_alive()
        return self


def answer_envelope(envelope, result):
    assert pipe_runtime.accept_response(GitPeer.reply(envelope, result))


def test_entry_lifecycle(tmp_path, transport, peer):
    peer.answer = counting_answer()
    other = tmp_path / "other"
    assert git.get_cached_snapshot(tmp_path) is None and git.get_cached_statuses(tmp_path) == {}
    git.mark_status_cache_dirty(tmp_path)
    assert git.get_cached_snapshot(tmp_path) is None and str(tmp_path) not in git._SNAPSHOT_CACHE

    first = git.get_snapshot(tmp_path)
    assert git.get_cached_snapshot(tmp_path) is first
    statuses = git.get_cached_statuses(tmp_path)
    assert statuses == {"a": "modified", "b": "clean"} and statuses is not first["statuses"]
    git.mark_status_cache_dirty(tmp_path)
    assert git.get_cached_snapshot(tmp_path) is None and git.get_cached_statuses(tmp_path) == {}
    assert git._SNAPSHOT_CACHE[str(tmp_path)].snapshot is first  # kept, only hidden
    second = git.get_snapshot(tmp_path)
    assert git.get_cached_snapshot(tmp_path) is second and second["ahead"] == first["ahead"] + 1

    git.get_snapshot(other)
    git.mark_status_cache_dirty()
    assert git.get_cached_snapshot(tmp_path) is None and git.get_cached_snapshot(other) is None
    assert git.get_statuses_for_root(tmp_path) == {"a": "modified"}
    assert git.get_cached_snapshot(tmp_path)["ahead"] == 4 and git.get_cached_snapshot(other) is None


def test_every_spelling_of_a_root_shares_one_entry(tmp_path, monkeypatch, transport, peer):
    peer.answer = counting_answer()
    home = tmp_path / "home"
    project = home / "project"
    project.mkdir(parents=True)
    (tmp_path / "link").symlink_to(project)
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.chdir(home)
    snapshot = git.get_snapshot("~/project")
    for spelling in ("project", "./project/", tmp_path / "link", str(project), project / "x" / ".."):
        assert git.get_cached_snapshot(spelling) is snapshot
    git.mark_status_cache_dirty(tmp_path / "link")
    assert git.get_cached_snapshot("~/project") is None


@pytest.mark.parametrize("reply", [
    PipeError("git.io", "gone", True), {"dto": "gitsnapshot", "root": "/r"}, {"dto": "GitSnapshot", "root": ""}, None,
], ids=["pipe error", "dto", "root", "null"])
def test_a_failed_live_read_leaves_the_entry_and_its_mark(reply, tmp_path, transport, peer):
    peer.answer = counting_answer()
    kept = git.get_snapshot(tmp_path)
    peer.answer = lambda method, params: reply
    with pytest.raises(RuntimeError):
        git.get_snapshot(tmp_path)
    assert git.get_cached_snapshot(tmp_path) is kept
    git.mark_status_cache_dirty(tmp_path)
    with pytest.raises(RuntimeError):
        git.get_snapshot(tmp_path)
    assert git.get_cached_snapshot(tmp_path) is None
    assert git._SNAPSHOT_CACHE[str(tmp_path)].snapshot is kept


def test_derived_reads(tmp_path, transport, peer):
    peer.answer = lambda method, params: snapshot_reply(
        params["root"], isRepository=False, branch=None, detached=True, ahead=True, behind=3, staged=["s", 1],
        statuses={"c": "clean", "s": "staged", "x": "weird"})
    assert git.is_git_repository(tmp_path) is False
    assert git.get_cached_snapshot(tmp_path)["isRepository"] is False  # stored all the same
    assert git.get_status(tmp_path) == git.GitStatus("HEAD", True, 0, 3, ["s"], [], [])
    assert git.get_status_snapshot(tmp_path) == git.refresh_status_snapshot(tmp_path) == {"c": "clean", "s": "staged"}
    assert git.get_statuses_for_root(tmp_path) == {"s": "staged"}


@pytest.mark.parametrize("mark", [
    lambda root: git.mark_status_cache_dirty(root),
    lambda root: git.mark_status_cache_dirty(),
    lambda root: git.mark_status_cache_dirty(root / "sub" / ".."),
], ids=["root", "every root", "another spelling"])
@pytest.mark.parametrize("cached_before", [True, False], ids=["entry", "no entry"])
def test_a_mark_while_a_reply_is_held_leaves_the_entry_dirty(mark, cached_before, tmp_path, transport):
    if cached_before:
        read = Background(git.get_snapshot, tmp_path)
        answer_envelope(transport.wait(1)[0], snapshot_reply(str(tmp_path), ahead=1))
        read.join()
    read = Background(git.get_snapshot, tmp_path)
    held = transport.wait(2 if cached_before else 1)[-1]
    mark(tmp_path)
    answer_envelope(held, snapshot_reply(str(tmp_path), ahead=2))
    assert read.join().result["ahead"] == 2
    assert git.get_cached_snapshot(tmp_path) is None
    assert git._SNAPSHOT_CACHE[str(tmp_path)].snapshot["ahead"] == 2


def test_an_older_reply_does_not_replace_a_newer_reads_entry(tmp_path, transport):
    older = Background(git.get_snapshot, tmp_path)
    older_request = transport.wait(1)[0]
    newer = Background(git.get_snapshot, tmp_path)
    newer_request = transport.wait(2)[1]
    answer_envelope(newer_request, snapshot_reply(str(tmp_path), ahead=2))
    newer.join()
    answer_envelope(older_request, snapshot_reply(str(tmp_path), ahead=1))
    assert older.join().result["ahead"] == 1  # its caller still gets what it asked for
    assert git.get_cached_snapshot(tmp_path) is newer.result


# operations that end without reading the status again: each marks its root
MARKING = [
    ("checkout", lambda r: git.checkout_branch(r, "dev")),
    ("branch create", lambda r: git.create_branch(r, "dev")),
    ("remote add", lambda r: git.add_remote(r, "origin", "file:///x")),
    ("fetch", lambda r: git.fetch_remote(r)),
    ("restore", lambda r: git.restore_path(r, "a")),
    ("guarded restore", lambda r: git.apply_guarded_restore(
        r, {"path": "a", "commit": "c", "state": "s", "staged": False, "delete": False})),
    ("guarded unstage", lambda r: git.apply_guarded_restore(
        r, {"path": "a", "commit": "c", "state": "s", "staged": True, "delete": False}, unstage=True)),
]


@pytest.mark.parametrize("fails", [False, True], ids=["done", "failed"])
@pytest.mark.parametrize("name, operation", MARKING, ids=[m[0] for m in MARKING])
def test_a_change_marks_its_root_also_when_it_fails(name, operation, fails, tmp_path, transport, peer):
    answer = counting_answer()
    peer.answer = answer
    git.get_snapshot(tmp_path)
    if fails:
        peer.answer = lambda method, params: PipeError("git.io", "refused", False)
        with pytest.raises(pipe_runtime.PipeCallError):
            operation(tmp_path)
    else:
        operation(tmp_path)
    assert git.get_cached_snapshot(tmp_path) is None


@pytest.mark.parametrize("operation", [
    lambda r: git.stage_paths(r, ["a"]), lambda r: git.unstage_paths(r, ["a"]), lambda r: git.reset_hard(r),
    lambda r: git.init_repository(r), lambda r: git.push_changes(r), lambda r: git.pull_changes(r),
], ids=["stage", "unstage", "reset", "init", "push", "pull"])
def test_the_status_read_that_ends_a_change_is_served_clean(operation, tmp_path, transport, peer):
    peer.answer = counting_answer()
    git.get_snapshot(tmp_path)
    status = operation(tmp_path)
    cached = git.get_cached_snapshot(tmp_path)
    assert cached is not None and cached["ahead"] == status.ahead == 2


def test_reads_do_not_mark(tmp_path, transport, peer):
    peer.answer = counting_answer()
    snapshot = git.get_snapshot(tmp_path)
    git.list_branches(tmp_path)
    git.get_remote_list(tmp_path)
    assert git.get_cached_snapshot(tmp_path) is snapshot


def test_marks_and_reads_from_eight_threads(tmp_path, transport):
    """No cached read made after a mark returns a snapshot whose read began before that mark."""
    roots = [tmp_path / "a", tmp_path / "b"]
    clock_lock = threading.Lock()
    clock = itertools.count(1)
    last_mark = {str(root): 0 for root in roots}  # clock before the latest finished mark, per root
    failures, counts = [], {"cached": 0, "served": 0, "live": 0, "marks": 0}
    stop, workers_done = threading.Event(), threading.Event()

    def tick():
        with clock_lock:
            return next(clock)

    def respond():
        answered = 0
        while not workers_done.is_set():
            with transport.changed:
                transport.changed.wait_for(lambda: len(transport.envelopes) > answered, 0.1)
                fresh = transport.envelopes[answered:]
            answered += len(fresh)
            for envelope in fresh:
                reply = snapshot_reply(envelope.params["root"], ahead=tick())
                # Replies come back late and out of order.
                threading.Timer(random.uniform(0, 0.003), answer_envelope, (envelope, reply)).start()

    def work(seed):
        chance = random.Random(seed)
        while not stop.is_set():
            root = chance.choice(roots)
            roll = chance.random()
            if roll < 0.5:
                with clock_lock:
                    floor = last_mark[str(root)]
                snapshot = git.get_cached_snapshot(root)
                counts["cached"] += 1
                if snapshot is not None:
                    counts["served"] += 1
                    if snapshot["ahead"] < floor:
                        failures.append((str(root), snapshot["ahead"], floor))
            elif roll < 0.8:
                git.get_snapshot(root)
                counts["live"] += 1
            else:
                before = tick()
                every = chance.random() < 0.2
                git.mark_status_cache_dirty(None if every else root)
                counts["marks"] += 1
                with clock_lock:
                    for marked in (roots if every else [root]):
                        last_mark[str(marked)] = max(last_mark[str(marked)], before)

    responder = threading.Thread(target=respond, daemon=True)
    responder.start()
    workers = [threading.Thread(target=work, args=(seed,), daemon=True) for seed in range(8)]
    for worker in workers:
        worker.start()
    time.sleep(10)
    stop.set()
    for worker in workers:
        worker.join(WAIT)
    workers_done.set()
    responder.join(WAIT)
    assert failures == []
    assert counts["served"] > 0 and counts["live"] > 0 and counts["marks"] > 0, counts


def test_a_closing_pipe_fails_a_waiting_read_at_once_and_keeps_the_entry(tmp_path, transport, peer):
    peer.answer = counting_answer()
    kept = git.get_snapshot(tmp_path)
    git.mark_status_cache_dirty(tmp_path)
    peer.stop()
    read = Background(git.get_snapshot, tmp_path)
    transport.wait(2)
    pipe_runtime.close_transport("worker ends")
    assert isinstance(read.join().error, pipe_runtime.PipeClosedError)
    entry = git._SNAPSHOT_CACHE[str(tmp_path)]
    assert entry.snapshot is kept and entry.dirty


@pytest.fixture
def domain():
    loop = DomainLoop()
    yield loop
    loop.stop()


def test_a_call_on_the_loop_thread_completes(tmp_path, transport, peer, domain):
    peer.answer = counting_answer()
    status = domain.call(git.get_status, tmp_path)
    assert status.branch == "main"


def test_through_to_thread_the_loop_keeps_running_while_a_fetch_waits(tmp_path, transport, domain):
    ticks, ticking = [], threading.Event()
    fetched = asyncio.run_coroutine_threadsafe(asyncio.to_thread(git.fetch_remote, tmp_path), domain.loop)
    request = transport.wait(1)[0]

    async def tick():
        while True:
            ticks.append(len(ticks))
            if len(ticks) >= 5:
                ticking.set()
            await asyncio.sleep(0.01)

    ticker = asyncio.run_coroutine_threadsafe(tick(), domain.loop)
    assert ticking.wait(WAIT) and not fetched.done()
    answer_envelope(request, default_answer(request.method, request.params))
    assert fetched.result(WAIT) is None
    ticker.cancel()
