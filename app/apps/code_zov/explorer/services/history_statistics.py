"""Change statistics of the commits an explorer's history holds, computed in the background one
commit at a time, page by page of its changed files, with an update published after every page."""

import asyncio
import dataclasses
import logging
from collections.abc import Awaitable, Callable, Sequence

from app.apps.code_zov.worker_services.history_service import HistoryCommit, HistoryFilesPage

MAX_PENDING_COMMITS = 500
FILE_PAGE_SIZE = 40
ERROR_TEXT_LIMIT = 512

ReadFiles = Callable[[str, int, int], Awaitable[HistoryFilesPage]]

logger = logging.getLogger(__name__)


@dataclasses.dataclass(frozen=True)
class HistoryStatisticsUpdate:
    generation: int
    commit_id: str
    state: str
    processed_files: int
    total_files: int | None
    known_additions: int
    known_deletions: int
    unknown_files: int
    error: str | None = None


Publish = Callable[[HistoryStatisticsUpdate], Awaitable[None]]


class HistoryStatistics:
    def __init__(self, generation: int, read_files: ReadFiles, publish: Publish) -> None:
        self.generation = generation
        self._read = read_files
        self._publish = publish
        self._pending: dict[str, HistoryCommit] = {}
        self._retained: set[str] = set()
        self._completed: set[str] = set()
        self._active: str | None = None
        self._task: asyncio.Task | None = None
        self._closed = False

    def retain(self, commits: Sequence[HistoryCommit]) -> None:
        """Makes `commits` the ones wanted: those new to it are computed after the ones already
        waiting, those left out are forgotten."""
        if self._closed:
            raise RuntimeError("History statistics producer is closed")
        if len(commits) > MAX_PENDING_COMMITS:
            raise ValueError(f"History statistics supports at most {MAX_PENDING_COMMITS} retained commits")
        self._retained = {commit.identity for commit in commits}
        self._completed &= self._retained
        self._pending = {identity: commit for identity, commit in self._pending.items()
                         if identity in self._retained}
        for commit in commits:
            if commit.identity in self._completed or commit.identity == self._active:
                continue
            self._pending[commit.identity] = commit
        if self._task is not None and not self._task.done():
            return
        self._task = asyncio.get_running_loop().create_task(self._run())
        self._task.add_done_callback(self._observe)

    def _observe(self, task: asyncio.Task) -> None:
        if task.cancelled():
            return
        failure = task.exception()
        if failure is not None:
            logger.error("History statistics publication failed: %s", failure)

    async def dispose(self) -> None:
        self._closed = True
        self._retained.clear()
        self._pending.clear()
        self._completed.clear()
        task = self._task
        if task is not None:
            task.cancel()
            await _finished(task)
        self._task = None

    async def settled(self) -> None:
        task = self._task
        if task is None:
            return
        await _finished(task, absorb_cancel=False)

    async def _emit(self, update: HistoryStatisticsUpdate) -> bool:
        if self._closed or update.commit_id not in self._retained:
            return False
        await self._publish(update)
        return not self._closed and update.commit_id in self._retained

    async def _run(self) -> None:
        await asyncio.sleep(0)
        while self._pending and not self._closed:
            identity = next(iter(self._pending))
            commit = self._pending.pop(identity)
            self._active = commit.identity
            try:
                await self._compute(commit)
            finally:
                self._active = None

    def _wanted(self, identity: str) -> bool:
        return not self._closed and identity in self._retained

    async def _compute(self, commit: HistoryCommit) -> None:
        identity = commit.identity
        expected_parent = commit.parents[0] if commit.parents else None
        offset = additions = deletions = unknown = 0
        total: int | None = None
        while True:
            if not self._wanted(identity):
                return
            try:
                page = await self._read(identity, offset, FILE_PAGE_SIZE)
                if not self._wanted(identity):
                    return
                if (page.commit_id != identity or page.parent_id != expected_parent or page.offset != offset
                        or (total is not None and page.total_files != total)):
                    raise ValueError("History statistics page identity changed")
                total = page.total_files
                for entry in page.files:
                    counts = entry.counts
                    if counts.state == "ready" and counts.additions is not None and counts.deletions is not None:
                        additions += counts.additions
                        deletions += counts.deletions
                    else:
                        unknown += 1
                offset += len(page.files)
                if page.next_offset is not None and (page.next_offset != offset or not page.files):
                    raise ValueError("History statistics continuation did not advance")
            except Exception as failure:
                if not self._wanted(identity):
                    return
                self._completed.add(identity)
                await self._emit(HistoryStatisticsUpdate(self.generation, identity, "error", offset, total, additions,
                                                         deletions, unknown, str(failure)[:ERROR_TEXT_LIMIT]))
                return
            complete = page.next_offset is None
            state = "computing" if not complete else ("ready" if unknown == 0 else "incomplete")
            update = HistoryStatisticsUpdate(self.generation, identity, state, offset, total, additions, deletions,
                                             unknown)
            if not await self._emit(update):
                return
            if complete:
                self._completed.add(identity)
                return
            await asyncio.sleep(0)


async def _finished(task: asyncio.Task, *, absorb_cancel: bool = True) -> None:
    """Waits for `task` to end without passing the waiter's own cancellation to it; the task's
    failure passes on, and its cancellation too unless absorbed."""
    await asyncio.wait([task])
    if task.cancelled():
        if absorb_cancel:
            return
        raise asyncio.CancelledError()
    failure = task.exception()
    if failure is not None:
        raise failure
