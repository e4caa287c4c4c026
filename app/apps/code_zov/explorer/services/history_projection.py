"""The commit history of the active project as one explorer client sees it: numbered revisions,
each driven by a background task over one history session, pages of commits, the files of a commit,
the hand-off of a historical file to a second window, and per-commit statistics.

Every open starts a new revision, handed to the client as `generation`; whatever arrives or finishes
for an older one is refused or dropped. The revision is tested again after every suspension, which
replaces locking except for the command lock that keeps page, files and hand-off requests and the
renewal of an expired session from overlapping.
"""

import asyncio
import contextlib
import functools
import logging
from collections import deque
from collections.abc import Callable, Sequence
from typing import Any

from app.apps.code_zov.explorer.context import EmitPersonal
from app.apps.code_zov.explorer.services.history_statistics import HistoryStatistics, HistoryStatisticsUpdate
from app.apps.code_zov.worker_services import event_bus, history_service
from app.apps.code_zov.worker_services.history_service import (
    EXPIRED,
    HistoryBlobPair,
    HistoryCommit,
    HistorySession,
    record_json,
)

HISTORY_UPDATED = "explorer.history.updated"
RETAINED_LIMIT = 500
REPLAY_PAGE_LIMIT = 100
ERROR_TEXT_LIMIT = 512
SWITCH_FACT = event_bus.EventType.ProjectSwitchStarted.value

logger = logging.getLogger(__name__)

# (owner, project_path, project_generation, snapshot_id, pair, still_current) -> ticket
HandoffIssuer = Callable[[str, str, int, str, HistoryBlobPair, Callable[[], bool]], str]
# The host above keeps the hand-offs that a second window redeems; it registers its issuer when it loads.
_handoff_issuer: HandoffIssuer | None = None


def set_history_handoff_issuer(issuer: HandoffIssuer | None) -> None:
    global _handoff_issuer
    _handoff_issuer = issuer


def _cut(failure: BaseException) -> str:
    return str(failure)[:ERROR_TEXT_LIMIT]


def _abandon(ready: asyncio.Future, _task: asyncio.Task) -> None:
    # A driver cancelled before its first step never ran its clean-up.
    if not ready.done():
        ready.cancel()


class ExplorerHistory:
    def __init__(self, root: Callable[[], Any], emit: EmitPersonal) -> None:
        self._root = root
        self._emit = emit
        self._revision = 0
        self._task: asyncio.Task | None = None
        self._ready: asyncio.Future | None = None
        self._session: HistorySession | None = None
        self._statistics: HistoryStatistics | None = None
        self._retained: deque[HistoryCommit] = deque(maxlen=RETAINED_LIMIT)
        self._project: Any = None
        self._project_generation: int | None = None
        self._closed = False
        self._commands = asyncio.Lock()
        self._ref_refresh: asyncio.Handle | None = None
        event_bus.subscribe(SWITCH_FACT, self.on_fact)

    @property
    def revision(self) -> int:
        return self._revision

    def _observe(self, task: asyncio.Task) -> None:
        if task.cancelled():
            return
        failure = task.exception()
        if failure is not None:
            logger.error("History projection task failed: %s", failure)

    def open(self) -> dict[str, Any]:
        if self._closed:
            raise ValueError("History connection is closed")
        self._cancel_ref_refresh()
        previous = self._task
        self._revision += 1
        revision = self._revision
        if previous is not None:
            previous.cancel()
        self._project = self._root()
        generation = event_bus.current_project_generation(self._project)
        if generation is None:
            generation = event_bus.next_project_generation(self._project)
        self._project_generation = generation
        self._retained.clear()
        loop = asyncio.get_running_loop()
        self._ready = ready = loop.create_future()
        self._task = loop.create_task(self._run(revision, self._project, previous, ready))
        self._task.add_done_callback(self._observe)
        self._task.add_done_callback(functools.partial(_abandon, ready))
        return {"generation": revision, "status": "opening"}

    def invalidate_project(self) -> None:
        self._cancel_ref_refresh()
        self._revision += 1
        self._project = None
        if self._task is not None:
            self._task.cancel()

    async def close(self) -> None:
        self.invalidate_project()
        revision = self._revision
        task = self._task
        if task is not None:
            # Only the task's own cancellation is absorbed; the caller's passes on.
            await asyncio.wait([task])
            if not task.cancelled() and task.exception() is not None:
                raise task.exception()
        if self._revision != revision:
            return
        self._task = None
        self._ready = None
        self._session = None
        self._statistics = None
        self._retained.clear()

    async def dispose(self) -> None:
        self._closed = True
        event_bus.unsubscribe(SWITCH_FACT, self.on_fact)
        await self.close()

    async def on_fact(self, event: event_bus.WorkerEvent) -> None:
        if self._closed or self._project is None:
            return
        if event.type == SWITCH_FACT:
            self.invalidate_project()

    def _cancel_ref_refresh(self) -> None:
        if self._ref_refresh is not None:
            self._ref_refresh.cancel()
            self._ref_refresh = None

    def _refresh_refs(self, revision: int) -> None:
        self._ref_refresh = None
        if revision != self._revision:
            return
        if self._project == self._root() and not self._closed:
            self.open()

    # ------------------------------------------------------------------ pages and notifications

    async def _notify(self, revision: int, kind: str, payload: dict[str, Any]) -> None:
        if revision != self._revision or self._project != self._root() or self._closed:
            return
        params: dict[str, Any] = {"generation": revision, "kind": kind}
        params.update(payload)
        await self._emit(HISTORY_UPDATED, params)

    def _new_statistics(self, revision: int, session: HistorySession) -> HistoryStatistics:
        async def publish(update: HistoryStatisticsUpdate) -> None:
            await self._notify(revision, "statistics", {"statistics": record_json(update)})

        return HistoryStatistics(revision, session.files, publish)

    async def _replay_retained(self, session: HistorySession, retained: Sequence[HistoryCommit]) -> None:
        offset = 0
        while offset < len(retained):
            page = await session.next_page(min(len(retained) - offset, REPLAY_PAGE_LIMIT))
            expected = tuple(retained[offset:offset + len(page.commits)])
            if page.offset != offset or page.commits != expected or not page.commits:
                raise ValueError("History renewal replay changed")
            offset += len(page.commits)
            if page.complete and offset < len(retained):
                raise ValueError("History renewal ended before the retained frontier")

    async def _get(self, revision: int) -> HistorySession:
        ready = self._ready
        if ready is None or revision != self._revision:
            raise ValueError("Stale History generation")
        # Waiting never cancels the promise: other requests wait on it too.
        await asyncio.wait([ready])
        if ready.cancelled():
            raise ValueError("History session initialization was superseded")
        session = self._session
        if revision != self._revision or session is None or session.closed:
            raise ValueError("History session is no longer active")
        return session

    async def _page(self, revision: int, session: HistorySession) -> dict[str, Any]:
        if revision != self._revision:
            raise ValueError("Stale History page request")
        page = await session.next_page()
        if revision != self._revision:
            raise ValueError("Stale History page")
        await self._notify(revision, "page", {"page": record_json(page)})
        if revision != self._revision:
            raise ValueError("History page superseded during publication")
        self._retained.extend(page.commits)
        if self._statistics is not None:
            self._statistics.retain(list(self._retained))
        return {"generation": revision, "offset": page.offset, "complete": page.complete}

    async def more(self, revision: int) -> dict[str, Any]:
        async with self._commands:
            session = await self._get(revision)
            return await self._page(revision, session)

    # ------------------------------------------------------------------------ session driver

    def _session_generation(self) -> int:
        return self._project_generation or 0

    async def _run(self, revision: int, project: Any, previous: asyncio.Task | None, ready: asyncio.Future) -> None:
        stats: HistoryStatistics | None = None
        stack: contextlib.AsyncExitStack | None = None
        refresh_refs = False
        try:
            try:
                if previous is not None:
                    # The predecessor's cancellation is its own end; this driver's goes to the clean-up.
                    await asyncio.wait([previous])
                    if not previous.cancelled() and previous.exception() is not None:
                        raise previous.exception()
                if revision != self._revision:
                    return
                stack = contextlib.AsyncExitStack()
                session = await stack.enter_async_context(
                    history_service.history_session(project, self._session_generation()))
                if revision != self._revision:
                    return
                self._session = session
                snapshot = session.snapshot
                if snapshot is None:
                    raise AssertionError()
                stats = self._new_statistics(revision, session)
                self._statistics = stats
                await self._notify(revision, "snapshot", {"project": str(project), "snapshot": record_json(snapshot)})
                await self._page(revision, session)
                if not ready.done():
                    ready.set_result(session)
                while revision == self._revision:
                    error = await session.wait_changed()
                    if error == EXPIRED:
                        async with self._commands:
                            retained = list(self._retained)
                            previous_identity = snapshot.identity
                            await stats.dispose()
                            stats = None
                            self._statistics = None
                            self._session = None
                            await stack.aclose()
                            stack = contextlib.AsyncExitStack()
                            try:
                                replacement = await stack.enter_async_context(
                                    history_service.history_session(project, self._session_generation()))
                                replacement_snapshot = replacement.snapshot
                                if replacement_snapshot is None or replacement_snapshot.identity != previous_identity:
                                    raise ValueError("History changed while renewing its native session")
                                await self._replay_retained(replacement, retained)
                            except asyncio.CancelledError:
                                raise
                            except Exception as failure:
                                await self._notify(revision, "expired", {"error": _cut(failure)})
                                return
                            if revision != self._revision:
                                return
                            session = replacement
                            snapshot = replacement_snapshot
                            self._session = session
                            stats = self._new_statistics(revision, session)
                            self._statistics = stats
                            stats.retain(retained)
                    elif error is not None:
                        await self._notify(revision, "watcherError", {"error": error})
                        await asyncio.get_running_loop().create_future()  # parked until cancelled
                    else:
                        break
                if revision == self._revision:
                    refresh_refs = True
            except asyncio.CancelledError:
                raise
            except Exception as failure:
                await self._notify(revision, "error", {"error": _cut(failure)})
        finally:
            await self._clean_up(revision, ready, stats, stack, refresh_refs)

    async def _clean_up(self, revision: int, ready: asyncio.Future, stats: HistoryStatistics | None,
                        stack: contextlib.AsyncExitStack | None, refresh_refs: bool) -> None:
        failure: BaseException | None = None
        if stats is not None:
            try:
                await stats.dispose()
            except BaseException as error:
                failure = error
        if stack is not None:
            try:
                await stack.aclose()
            except BaseException as error:
                failure = error
        if not ready.done():
            ready.cancel()
        if failure is not None:
            raise failure
        if revision == self._revision:
            self._session = None
            self._statistics = None
            if refresh_refs:
                self._ref_refresh = asyncio.get_running_loop().call_soon(self._refresh_refs, revision)

    # ------------------------------------------------------------------ files and historical open

    async def files(self, revision: int, commit: str, offset: int) -> dict[str, Any]:
        async with self._commands:
            session = await self._get(revision)
            page = await session.files(commit, offset)
            if revision != self._revision:
                raise ValueError("Stale History files")
            return {"generation": revision, "page": record_json(page)}

    async def prepare_open(self, revision: int, commit: str, index: int, owner: str) -> str:
        async with self._commands:
            session = await self._get(revision)
            if not any(retained.identity == commit for retained in self._retained):
                raise ValueError("History commit is no longer retained")
            page = await session.files(commit, index, 1)
            if not page.files:
                raise ValueError("History file is no longer available")
            pair = await session.blob_pair(commit, page.files[0])
            snapshot = session.snapshot
            if revision != self._revision or session.closed or snapshot is None:
                raise ValueError("History selection was superseded")
            project, generation = self._project, self._project_generation
            if project is None or generation is None:
                raise ValueError("History project is unavailable")
            if _handoff_issuer is None:
                raise RuntimeError("the history hand-offs are not loaded")

            def still_current() -> bool:
                if revision != self._revision:
                    return False
                if self._closed:
                    return False
                return not session.closed

            return _handoff_issuer(owner, str(project), generation, snapshot.identity, pair, still_current)
