"""Change statistics of retained commits, over scripted file pages, on a domain loop."""

import asyncio
import dataclasses
import logging

import pytest

from app.apps.code_zov.explorer.services.history_statistics import HistoryStatistics
from app.apps.code_zov.worker_services.history_service import HistoryCommit, HistoryFilesPage
from app.tests.explorer_history.support import ScriptedService, counted_file, linear_commits


def producer(service: ScriptedService, session, updates: list):
    async def publish(update):
        updates.append(dataclasses.asdict(update))

    return HistoryStatistics(7, session.files, publish)


async def opened(service):
    async with service.history_session("/p", 1) as session:
        return session


def summary(update):
    return (update["state"], update["processed_files"], update["total_files"], update["known_additions"],
            update["known_deletions"], update["unknown_files"], update["error"])


def test_pages_of_forty_until_ready_and_unknown_counts(domain):
    async def scenario():
        commits = linear_commits(3)
        service = ScriptedService(commits)
        service.files[commits[0].identity] = [counted_file(i, i, 1) for i in range(95)]
        service.files[commits[1].identity] = [counted_file(0, 2, 2), counted_file(1, state="binary"),
                                              counted_file(2, None, 1)]
        session = await opened(service)
        updates = []
        stats = producer(service, session, updates)
        stats.retain(commits)
        await stats.settled()
        return session.reads, updates, commits

    reads, updates, commits = domain.run(scenario())
    assert reads == [(commits[0].identity, 0, 40), (commits[0].identity, 40, 40), (commits[0].identity, 80, 40),
                     (commits[1].identity, 0, 40), (commits[2].identity, 0, 40)]
    assert [summary(u) for u in updates] == [
        ("computing", 40, 95, sum(range(40)), 40, 0, None),
        ("computing", 80, 95, sum(range(80)), 80, 0, None),
        ("ready", 95, 95, sum(range(95)), 95, 0, None),
        ("incomplete", 3, 3, 2, 2, 2, None),
        ("ready", 0, 0, 0, 0, 0, None),  # the root commit, without files
    ]
    assert {u["generation"] for u in updates} == {7}


def page(commit, offset, files, total, next_offset, parent=None):
    return HistoryFilesPage(commit_id=commit.identity, parent_id=parent, offset=offset, total_files=total,
                            files=tuple(files), next_offset=next_offset)


ROOT = HistoryCommit(identity="a" * 40, parents=(), subject="root", author="t", timestamp=1)


@pytest.mark.parametrize("pages, expected", [
    # a root commit must have no parent
    ([page(ROOT, 0, [counted_file(0)], 1, None, parent="b" * 40)],
     ("error", 0, None, 0, 0, 0, "History statistics page identity changed")),
    # the second page reports another total: counters and total of the first page
    ([page(ROOT, 0, [counted_file(i) for i in range(40)], 50, 40), page(ROOT, 40, [counted_file(40)], 51, None)],
     ("error", 40, 50, 40, 0, 0, "History statistics page identity changed")),
    # a continuation that skips: counters include that page
    ([page(ROOT, 0, [counted_file(0)], 9, 5)],
     ("error", 1, 9, 1, 0, 0, "History statistics continuation did not advance")),
    # a continuation without files
    ([page(ROOT, 0, [], 9, 0)], ("error", 0, 9, 0, 0, 0, "History statistics continuation did not advance")),
    # a value of the wrong kind
    (["not a page"], ("error", 0, None, 0, 0, 0, "'str' object has no attribute 'commit_id'")),
])
def test_malformed_pages_end_the_commit_with_one_error(domain, pages, expected):
    async def scenario():
        updates, served = [], list(pages)

        async def read_files(commit, offset, limit):
            return served.pop(0)

        async def publish(update):
            updates.append(dataclasses.asdict(update))

        stats = HistoryStatistics(1, read_files, publish)
        stats.retain([ROOT])
        await stats.settled()
        stats.retain([ROOT])  # completed: not computed again
        await stats.settled()
        return updates

    updates = domain.run(scenario())
    assert [summary(u) for u in updates[-1:]] == [expected]
    assert sum(1 for u in updates if u["state"] == "error") == 1


def test_a_failed_first_read_is_cut_to_512_characters(domain):
    async def scenario():
        updates = []

        async def read_files(commit, offset, limit):
            raise RuntimeError("x" * 600)

        async def publish(update):
            updates.append(update)

        stats = HistoryStatistics(1, read_files, publish)
        stats.retain([ROOT])
        await stats.settled()
        return updates

    (update,) = domain.run(scenario())
    assert (update.state, update.processed_files, update.total_files, update.error) == ("error", 0, None, "x" * 512)


def test_retain_bounds_and_closing(domain, caplog):
    async def scenario():
        service = ScriptedService(linear_commits(501))
        session = await opened(service)
        updates = []
        stats = producer(service, session, updates)
        with pytest.raises(ValueError, match="History statistics supports at most 500 retained commits"):
            stats.retain(service.commits)
        assert stats._pending == {} and stats._task is None
        stats.retain(service.commits[:500])
        await stats.settled()
        assert len(updates) == 500
        await stats.dispose()
        await stats.dispose()
        with pytest.raises(RuntimeError, match="History statistics producer is closed"):
            stats.retain([])

    domain.run(scenario())


def test_dispose_during_a_read_and_a_commit_dropped_while_read(domain, caplog):
    async def scenario():
        commits = linear_commits(2)
        service = ScriptedService(commits)
        service.files[commits[0].identity] = [counted_file(0)]
        service.files[commits[1].identity] = [counted_file(0)]
        from app.tests.explorer_history.support import Gate
        service.files_gate = Gate()
        session = await opened(service)
        updates = []
        stats = producer(service, session, updates)
        stats.retain(commits)
        await service.files_gate.reached.wait()
        stats.retain(commits[1:])  # the commit being read is no longer wanted
        service.files_gate.opened.set()
        await stats.settled()
        assert [(u["commit_id"], u["state"]) for u in updates] == [(commits[1].identity, "ready")]
        # retained again: computed anew
        stats.retain(commits)
        service.files_gate = Gate()
        task = stats._task
        await service.files_gate.reached.wait()
        await stats.dispose()
        assert task.cancelled() and stats._task is None
        return updates

    with caplog.at_level(logging.ERROR):
        domain.run(scenario())
    assert not caplog.records


def test_a_failed_publication_is_logged_and_passes_to_dispose(domain, caplog):
    async def scenario():
        service = ScriptedService(linear_commits(2))
        session = await opened(service)

        async def publish(update):
            raise OSError("socket gone")

        stats = HistoryStatistics(1, session.files, publish)
        stats.retain(service.commits)
        with pytest.raises(OSError):
            await stats.settled()
        with pytest.raises(OSError, match="socket gone"):
            await stats.dispose()
        assert stats._task is not None

    with caplog.at_level(logging.ERROR):
        domain.run(scenario())
    assert [r.getMessage() for r in caplog.records] == ["History statistics publication failed: socket gone"]


def test_dispose_cancelled_from_outside_keeps_the_callers_cancellation(domain):
    async def scenario():
        service = ScriptedService(linear_commits(1))
        service.files[service.commits[0].identity] = [counted_file(0)]

        async def slow_publish(update):
            try:
                await asyncio.sleep(3600)
            except asyncio.CancelledError:
                await asyncio.sleep(0.05)  # unwinding takes a moment
                raise

        session = await opened(service)
        stats = HistoryStatistics(1, session.files, slow_publish)
        stats.retain(service.commits)
        await asyncio.sleep(0.01)
        disposer = asyncio.ensure_future(stats.dispose())
        await asyncio.sleep(0)
        disposer.cancel()
        with pytest.raises(asyncio.CancelledError):
            await disposer
        await asyncio.wait([stats._task])
        return stats._task.cancelled()

    assert domain.run(scenario())
