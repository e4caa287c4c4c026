"""The explorer's history projection over a scripted history service, on a domain loop with the
fact bus: revisions, pages, the session driver's cancellations, renewals and clean-up."""

import asyncio
import logging

import pytest

from app.apps.code_zov.explorer.services import history_projection
from app.apps.code_zov.explorer.services.history_projection import ExplorerHistory
from app.apps.code_zov.host.history_handoff import handoffs
from app.apps.code_zov.worker_services import history_service
from app.apps.code_zov.worker_services.history_service import EXPIRED
from app.tests.explorer_history.support import Gate, ScriptedService, counted_file, linear_commits


class Client:
    """One explorer: its root and the notifications it received."""

    def __init__(self, root="/work/project"):
        self.root = root
        self.notes: list[dict] = []

    async def emit(self, method, payload, reply_to=None):
        assert method == "explorer.history.updated"
        self.notes.append(dict(payload))

    def kinds(self):
        return [(n["generation"], n["kind"]) for n in self.notes if n["kind"] != "statistics"]


@pytest.fixture
def service(monkeypatch):
    scripted = ScriptedService(linear_commits(250))
    monkeypatch.setattr(history_service, "history_session", scripted.history_session)
    return scripted


@pytest.fixture
def client():
    return Client()


def projection(client):
    return ExplorerHistory(lambda: client.root, client.emit)


async def until(condition):
    for _ in range(1000):
        if condition():
            return
        await asyncio.sleep(0)
    raise AssertionError("condition never held")


async def switch(bus):
    """Publishes a project switch and returns once the bus delivered it to every handler."""
    delivered = asyncio.Event()

    async def mark(event):
        delivered.set()

    bus.subscribe("ProjectSwitchStarted", mark)
    await bus.publish(bus.build_event("ProjectSwitchStarted", source="test"))
    await delivered.wait()
    bus.unsubscribe("ProjectSwitchStarted", mark)


async def failure_of(awaitable):
    try:
        await awaitable
    except ValueError as error:
        return str(error)
    raise AssertionError("no failure")


def test_open_pages_and_stale_requests(domain, bus, service, client):
    async def scenario():
        history = projection(client)
        assert history.revision == 0
        assert await failure_of(history.more(0)) == "Stale History generation"
        assert history.open() == {"generation": 1, "status": "opening"}
        assert await history.more(1) == {"generation": 1, "offset": 100, "complete": False}
        assert await history.more(1) == {"generation": 1, "offset": 200, "complete": True}
        pages = [n["page"] for n in client.notes if n["kind"] == "page"]
        assert [p["offset"] for p in pages] == [0, 100, 200]
        assert [c["identity"] for p in pages for c in p["commits"]] == [c.identity for c in service.commits]
        assert list(client.notes[0]) == ["generation", "kind", "project", "snapshot"]
        assert client.notes[0]["snapshot"]["identity"] == "snap-1"
        assert service.opened == [("/work/project", bus.current_project_generation("/work/project"))]
        await history.close()
        assert history.revision == 2
        assert await failure_of(history.more(1)) == "Stale History generation"
        assert service.live == []
        await history.dispose()
        with pytest.raises(ValueError, match="History connection is closed"):
            history.open()

    domain.run(scenario())
    assert client.kinds() == [(1, "snapshot"), (1, "page"), (1, "page"), (1, "page")]


def test_a_second_open_supersedes_the_first_before_its_session(domain, bus, service, client):
    async def scenario():
        history = projection(client)
        service.open_gate = Gate()
        history.open()
        await service.open_gate.reached.wait()
        waiting = asyncio.ensure_future(history.more(1))
        await asyncio.sleep(0)
        assert history.open()["generation"] == 2
        assert await failure_of(waiting) == "History session initialization was superseded"
        service.open_gate.opened.set()
        assert (await history.more(2))["offset"] == 100
        # the first driver's open was cancelled: one session in all
        assert len(service.opened) == 2 and len(service.sessions) == 1 and len(service.live) == 1
        await history.dispose()

    domain.run(scenario())
    assert client.kinds() == [(2, "snapshot"), (2, "page"), (2, "page")]


def test_a_driver_cancelled_before_its_first_step_fails_a_waiting_more_at_once(domain, bus, service, client):
    async def scenario():
        history = projection(client)
        history.open()
        waiting = asyncio.ensure_future(history.more(1))
        history._task.cancel()  # before the driver ran at all: no clean-up of its own
        assert await failure_of(waiting) == "History session initialization was superseded"
        assert service.opened == []

    domain.run(scenario())


def test_the_drivers_own_cancellation_while_waiting_for_its_predecessor(domain, bus, service, client):
    """A driver cancelled while its predecessor unwinds ends cancelled without a session, not only
    when its revision is stale: the app's stop cancels without raising the revision."""
    async def scenario():
        history = projection(client)
        history.open()
        await history.more(1)
        service.close_gate = Gate()
        history.open()  # cancels driver 1, which now waits in its clean-up
        await service.close_gate.reached.wait()
        second = history._task
        second.cancel()  # as the app's stop does: the revision stays current
        await asyncio.sleep(0)
        service.close_gate.opened.set()
        await asyncio.wait([second])
        assert second.cancelled()
        assert len(service.opened) == 1 and service.live == []
        assert await failure_of(history.more(2)) == "History session initialization was superseded"

    domain.run(scenario())


@pytest.mark.parametrize("length, sent", [(600, 512), (512, 512), (20, 20)])
def test_an_open_failure_is_one_error_cut_to_512(domain, bus, service, client, length, sent):
    async def scenario():
        history = projection(client)
        service.open_failure = "e" * length
        history.open()
        assert await failure_of(history.more(1)) == "History session initialization was superseded"
        await asyncio.wait([history._task])
        assert history._ref_refresh is None

    domain.run(scenario())
    assert client.notes == [{"generation": 1, "kind": "error", "error": "e" * sent}]


def test_a_session_without_snapshot_gives_an_empty_error(domain, bus, service, client):
    async def scenario():
        history = projection(client)
        service.snapshotless = True
        history.open()
        await asyncio.wait([history._task])
        assert history._session is None and service.live == []

    domain.run(scenario())
    assert client.notes == [{"generation": 1, "kind": "error", "error": ""}]


def test_a_history_change_reopens_with_a_new_generation(domain, bus, service, client):
    async def scenario():
        history = projection(client)
        history.open()
        await history.more(1)
        service.sessions[0].change(None)
        await until(lambda: history.revision == 2 and history._session is not None)
        assert await failure_of(history.more(1)) == "Stale History generation"
        await until(lambda: len(client.kinds()) == 5)
        # after the root changed, a change reopens nothing
        client.root = "/work/other"
        service.sessions[1].change(None)
        await asyncio.wait([history._task])
        await asyncio.sleep(0)
        assert history.revision == 2

    domain.run(scenario())
    assert client.kinds() == [(1, "snapshot"), (1, "page"), (1, "page"), (2, "snapshot"), (2, "page")]


def test_an_expired_session_is_renewed_in_place(domain, bus, service, client):
    async def scenario():
        history = projection(client)
        history.open()
        await history.more(1)
        first = service.sessions[0]
        first.change(EXPIRED)
        await until(lambda: len(service.sessions) == 2 and history._session is service.sessions[1])
        assert first.closed and service.limits[-2:] == [100, 100]
        assert await history.more(1) == {"generation": 1, "offset": 200, "complete": True}
        assert [c.identity for c in history._retained] == [c.identity for c in service.commits]
        await history.dispose()

    domain.run(scenario())
    assert client.kinds() == [(1, "snapshot"), (1, "page"), (1, "page"), (1, "page")]


@pytest.mark.parametrize("change, text", [
    ("identity", "History changed while renewing its native session"),
    ("commits", "History renewal replay changed"),
    ("shorter", "History renewal ended before the retained frontier"),
])
def test_a_failed_renewal_is_one_expired(domain, bus, service, client, change, text):
    async def scenario():
        history = projection(client)
        history.open()
        await history.more(1)
        if change == "identity":
            service.identity = "snap-2"
        elif change == "commits":
            service.commits = service.commits[1:]
        else:
            service.commits = service.commits[:150]
        service.sessions[0].change(EXPIRED)
        await asyncio.wait([history._task])
        assert await failure_of(history.more(1)) == "History session is no longer active"
        assert service.live == [] and history.revision == 1

    domain.run(scenario())
    assert client.notes[-1] == {"generation": 1, "kind": "expired", "error": text}


def test_retention_keeps_500_commits_and_a_later_renewal_expires(domain, bus, monkeypatch, client):
    service = ScriptedService(linear_commits(700))
    monkeypatch.setattr(history_service, "history_session", service.history_session)

    async def scenario():
        history = projection(client)
        history.open()
        for _ in range(5):
            await history.more(1)
        assert len(history._retained) == 500
        assert history._retained[0].identity == service.commits[100].identity
        dropped = service.commits[0].identity
        assert await failure_of(history.prepare_open(1, dropped, 0, "owner")) == "History commit is no longer retained"
        assert (await history.files(1, dropped, 0))["page"]["commit_id"] == dropped
        service.sessions[0].change(EXPIRED)
        await asyncio.wait([history._task])

    domain.run(scenario())
    assert client.notes[-1] == {"generation": 1, "kind": "expired", "error": "History renewal replay changed"}


def test_a_watcher_failure_is_told_once_and_paging_goes_on(domain, bus, service, client):
    async def scenario():
        history = projection(client)
        history.open()
        await history.more(1)
        service.sessions[0].change("watch failed " + "w" * 600)
        await until(lambda: any(n["kind"] == "watcherError" for n in client.notes))
        assert (await history.more(1))["complete"] is True
        await history.close()
        assert service.live == [] and history._ref_refresh is None

    domain.run(scenario())
    errors = [n for n in client.notes if n["kind"] == "watcherError"]
    assert errors == [{"generation": 1, "kind": "watcherError", "error": "watch failed " + "w" * 600}]


def test_a_project_switch_invalidates_and_dispose_silences(domain, bus, service, client):
    async def scenario():
        history = projection(client)
        await switch(bus)
        assert history.revision == 0
        history.open()
        await history.more(1)
        await switch(bus)
        await until(lambda: history.revision == 2 and history._task.done())
        assert service.live == []
        assert await failure_of(history.more(1)) == "Stale History generation"
        history.open()
        await history.more(3)
        count = len(client.notes)
        await history.dispose()
        await switch(bus)
        assert history.revision == 4 and len(client.notes) == count

    domain.run(scenario())


def test_a_new_root_moves_the_bus_generation(domain, bus, service, client):
    async def scenario():
        before = bus.current_project_generation()
        history = projection(client)
        history.open()
        assert history._project_generation == (before or 0) + 1
        assert bus.current_project_generation(client.root) == history._project_generation
        await history.dispose()

    domain.run(scenario())


def test_statistics_reach_the_client_with_its_generation(domain, bus, service, client):
    async def scenario():
        service.commits = service.commits[:2]
        service.files[service.commits[0].identity] = [counted_file(0, 3, 4)]
        history = projection(client)
        history.open()
        await until(lambda: len([n for n in client.notes if n["kind"] == "statistics"]) == 2)
        await history.dispose()

    domain.run(scenario())
    stats = [n for n in client.notes if n["kind"] == "statistics"]
    assert list(stats[0]) == ["generation", "kind", "statistics"]
    assert list(stats[0]["statistics"]) == ["generation", "commit_id", "state", "processed_files", "total_files",
                                            "known_additions", "known_deletions", "unknown_files", "error"]
    assert [(s["generation"], s["statistics"]["generation"], s["statistics"]["state"], s["statistics"]["error"])
            for s in stats] == [(1, 1, "ready", None), (1, 1, "ready", None)]
    assert stats[0]["statistics"]["known_additions"] == 3


def test_files_and_prepare_open(domain, bus, service, client):
    async def scenario():
        history = projection(client)
        history.open()
        commit = service.commits[3].identity
        service.files[commit] = [counted_file(0), counted_file(1)]
        page = await history.files(1, commit, 0)
        assert list(page) == ["generation", "page"] and len(page["page"]["files"]) == 2
        assert await failure_of(history.prepare_open(1, commit, 2, "me")) == "History file is no longer available"
        ticket = await history.prepare_open(1, commit, 1, "me")
        handoff = handoffs._live[ticket]
        assert handoff.content.pair.index == 1 and handoff.content.kind == "historicalDiff"
        assert handoff.content.snapshot_id == "snap-1" and handoff.still_current()
        assert handoffs.redeem(ticket, "other") is None
        service.files_gate = Gate()
        waiting = asyncio.ensure_future(history.files(1, commit, 0))
        await service.files_gate.reached.wait()
        history.open()
        service.files_gate.opened.set()
        assert await failure_of(waiting) == "Stale History files"
        assert not handoff.still_current()
        assert handoffs.redeem(ticket, "me") is None
        await history.dispose()

    domain.run(scenario())


def test_close_cancelled_from_outside_passes_the_cancellation_on(domain, bus, service, client):
    async def scenario():
        history = projection(client)
        history.open()
        await history.more(1)
        service.close_gate = Gate()
        closing = asyncio.ensure_future(history.close())
        await service.close_gate.reached.wait()
        closing.cancel()
        with pytest.raises(asyncio.CancelledError):
            await closing
        service.close_gate.opened.set()
        await history.close()
        assert history._task is None and service.live == []

    domain.run(scenario())


def test_a_failing_driver_is_logged_once(domain, bus, service, client, caplog):
    async def scenario():
        async def broken(method, payload, reply_to=None):
            raise OSError("emit failed")

        history = ExplorerHistory(lambda: client.root, broken)
        history.open()
        await asyncio.wait([history._task])
        history.open()
        history._task.cancel()
        await asyncio.sleep(0)

    with caplog.at_level(logging.ERROR, logger=history_projection.__name__):
        domain.run(scenario())
    assert [r.getMessage() for r in caplog.records if r.name == history_projection.__name__] == [
        "History projection task failed: emit failed"]


@pytest.mark.parametrize("where", ["opening", "first page", "watching", "renewal lock", "renewal opening",
                                   "parked"])
def test_the_drivers_own_cancellation_at_each_wait(domain, bus, service, client, where):
    """Cancelled as the app's stop does, without a new revision: the driver closes what it opened,
    tells the client nothing and ends cancelled, with the command lock free."""
    async def scenario():
        history = projection(client)
        if where == "opening":
            service.open_gate = Gate()
        elif where == "first page":
            service.page_gate = Gate()
        history.open()
        if where == "opening":
            await service.open_gate.reached.wait()
        elif where == "first page":
            await service.page_gate.reached.wait()
        else:
            await history.more(1)
        if where == "renewal lock":
            await history._commands.acquire()
            service.sessions[0].change(EXPIRED)
            await until(lambda: service.sessions[0].changed.done())
            await asyncio.sleep(0)
        elif where == "renewal opening":
            service.open_gate = Gate()
            service.sessions[0].change(EXPIRED)
            await service.open_gate.reached.wait()
        elif where == "parked":
            service.sessions[0].change("watcher gone")
            await until(lambda: any(n["kind"] == "watcherError" for n in client.notes))
        task = history._task
        task.cancel()
        await asyncio.wait([task])
        if where == "renewal lock":
            history._commands.release()
        assert task.cancelled()
        assert service.live == [] and not history._commands.locked()
        assert history._ready.done() and history._session is None
        assert history._ref_refresh is None
        return [n["kind"] for n in client.notes if n["kind"] in ("error", "expired")]

    assert domain.run(scenario()) == []
