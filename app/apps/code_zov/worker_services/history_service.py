"""Paged history sessions of a repository, over the server's `git.historyGraph.` methods.

A session is opened for one project root and project generation and pages the commit graph as it
stood when the session opened (its snapshot); it also reads the changed files of one commit and the
two sides of one changed file. The server takes one request per session at a time and closes a
session whose request failed, so a session queues its own requests and counts itself closed after a
failure. The server tells of a moved reference, a failed watcher or an expired session through one
`git.historyGraph.changed` notification per session, which `wait_changed` hands over.
"""

import asyncio
import contextlib
import dataclasses
import os
import re
import threading
import uuid
from collections import OrderedDict
from collections.abc import AsyncIterator, Mapping
from pathlib import Path
from typing import Any

from app.apps.code_zov.worker_services.git_service.calls import GIT_ORIGIN_NAME, GIT_SERVICE_NAME, GIT_SERVICE_NID
from app.libs import pipe_runtime
from app.libs.pipe_protocol import PipeEnvelope

PAGE_SIZE = 100
MAX_PAGE_SIZE = 500
FILES_PAGE_SIZE = 40
MAX_FILES_PAGE_SIZE = 100
EXPIRED = "History session expired"
CHANGED_METHOD = "git.historyGraph.changed"
REQUEST_TIMEOUT_SECONDS = 120.0
# Commits whose file count a session keeps, to answer pages at or past the end without asking.
MAX_KNOWN_TOTALS = 1024
MAX_NOTICE_TEXT = 4096

_FULL_COMMIT_ID = re.compile(r"[0-9a-fA-F]{40}")


class HistoryServiceError(RuntimeError):
    """The server refused a history request, or answered it with something this client cannot read;
    the text is the server's own."""


@dataclasses.dataclass(frozen=True)
class HistoryRef:
    name: str
    commit_id: str


@dataclasses.dataclass(frozen=True)
class HistorySnapshot:
    identity: str
    head_id: str | None
    head_ref: str | None
    upstream_ref: HistoryRef | None
    base_ref: HistoryRef | None
    refs: tuple[HistoryRef, ...]


@dataclasses.dataclass(frozen=True)
class HistoryCommit:
    identity: str
    parents: tuple[str, ...]
    subject: str
    author: str
    timestamp: int


@dataclasses.dataclass(frozen=True)
class HistoryPage:
    snapshot_id: str
    offset: int
    commits: tuple[HistoryCommit, ...]
    complete: bool


@dataclasses.dataclass(frozen=True)
class HistoryFileCounts:
    state: str
    additions: int | None
    deletions: int | None


@dataclasses.dataclass(frozen=True)
class HistoryFile:
    index: int
    status: str
    old_path: str | None
    new_path: str | None
    old_blob: str | None
    new_blob: str | None
    counts: HistoryFileCounts


@dataclasses.dataclass(frozen=True)
class HistoryFilesPage:
    commit_id: str
    parent_id: str | None
    offset: int
    total_files: int
    files: tuple[HistoryFile, ...]
    next_offset: int | None


@dataclasses.dataclass(frozen=True)
class HistoryBlobSide:
    state: str
    path: str | None
    identity: str | None
    text: str | None


@dataclasses.dataclass(frozen=True)
class HistoryBlobPair:
    commit_id: str
    parent_id: str | None
    index: int
    original: HistoryBlobSide
    modified: HistoryBlobSide


def record_json(record: Any) -> Any:
    """A record as JSON: each field under its own name in declared order, nested records as
    objects, sequences as arrays, none as null."""
    if dataclasses.is_dataclass(record) and not isinstance(record, type):
        return {field.name: record_json(getattr(record, field.name)) for field in dataclasses.fields(record)}
    if isinstance(record, (list, tuple)):
        return [record_json(item) for item in record]
    return record


# ------------------------------------------------------------------------------ reply decoding

def _invalid() -> HistoryServiceError:
    return HistoryServiceError("History service returned an invalid reply")


def _text(value: Any) -> str:
    if not isinstance(value, str):
        raise _invalid()
    return value


def _optional_text(value: Any) -> str | None:
    return None if value is None else _text(value)


def _count(value: Any) -> int:
    if not isinstance(value, int) or isinstance(value, bool) or value < 0:
        raise _invalid()
    return value


def _optional_count(value: Any) -> int | None:
    return None if value is None else _count(value)


def _object(value: Any) -> Mapping[str, Any]:
    if not isinstance(value, Mapping):
        raise _invalid()
    return value


def _array(value: Any, limit: int) -> list[Any]:
    if not isinstance(value, list) or len(value) > limit:
        raise _invalid()
    return value


def _reply(value: Any, dto: str, session_id: str) -> Mapping[str, Any]:
    reply = _object(value)
    if reply.get("dto") != dto or reply.get("sessionId") != session_id:
        raise _invalid()
    return reply


def _ref(value: Any) -> HistoryRef | None:
    if value is None:
        return None
    ref = _object(value)
    return HistoryRef(name=_text(ref.get("name")), commit_id=_text(ref.get("commitId")))


def _snapshot(value: Any) -> HistorySnapshot:
    snapshot = _object(value)
    refs = []
    for item in _array(snapshot.get("refs"), 1_000_000):
        refs.append(_ref(_object(item)))
    return HistorySnapshot(identity=_text(snapshot.get("snapshotId")), head_id=_optional_text(snapshot.get("headId")),
                           head_ref=_optional_text(snapshot.get("headRef")),
                           upstream_ref=_ref(snapshot.get("upstreamRef")), base_ref=_ref(snapshot.get("baseRef")),
                           refs=tuple(refs))


def _commit(value: Any) -> HistoryCommit:
    commit = _object(value)
    timestamp = commit.get("timestamp")
    if not isinstance(timestamp, int) or isinstance(timestamp, bool):
        raise _invalid()
    parents = tuple(_text(parent) for parent in _array(commit.get("parentIds"), 1_000_000))
    return HistoryCommit(identity=_text(commit.get("id")), parents=parents, subject=_text(commit.get("subject")),
                         author=_text(commit.get("author")), timestamp=timestamp)


def _page(value: Any, limit: int) -> HistoryPage:
    page = _object(value)
    complete = page.get("complete")
    if not isinstance(complete, bool):
        raise _invalid()
    return HistoryPage(snapshot_id=_text(page.get("snapshotId")), offset=_count(page.get("offset")),
                       commits=tuple(_commit(item) for item in _array(page.get("commits"), limit)),
                       complete=complete)


def _file(value: Any) -> HistoryFile:
    entry = _object(value)
    counts = _object(entry.get("counts"))
    return HistoryFile(index=_count(entry.get("index")), status=_text(entry.get("status")),
                       old_path=_optional_text(entry.get("oldPath")), new_path=_optional_text(entry.get("newPath")),
                       old_blob=_optional_text(entry.get("oldBlob")), new_blob=_optional_text(entry.get("newBlob")),
                       counts=HistoryFileCounts(state=_text(counts.get("state")),
                                                additions=_optional_count(counts.get("additions")),
                                                deletions=_optional_count(counts.get("deletions"))))


def _files_page(value: Any, limit: int) -> HistoryFilesPage:
    page = _object(value)
    return HistoryFilesPage(commit_id=_text(page.get("commitId")), parent_id=_optional_text(page.get("parentId")),
                            offset=_count(page.get("offset")), total_files=_count(page.get("totalFiles")),
                            files=tuple(_file(item) for item in _array(page.get("files"), limit)),
                            next_offset=_optional_count(page.get("nextOffset")))


def _blob_side(value: Any) -> HistoryBlobSide:
    side = _object(value)
    return HistoryBlobSide(state=_text(side.get("state")), path=_optional_text(side.get("path")),
                           identity=_optional_text(side.get("id")), text=_optional_text(side.get("text")))


def _blob_pair(value: Any) -> HistoryBlobPair:
    pair = _object(value)
    return HistoryBlobPair(commit_id=_text(pair.get("commitId")), parent_id=_optional_text(pair.get("parentId")),
                           index=_count(pair.get("index")), original=_blob_side(pair.get("original")),
                           modified=_blob_side(pair.get("modified")))


# ------------------------------------------------------------------------- change notifications

class _Notices:
    """The one pipe listener of `git.historyGraph.changed`, handing each notice to the loop of the
    session it names. Its `put_nowait` runs on the pipe's reader thread."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._sessions: dict[str, "HistorySession"] = {}
        self._listener: tuple[object, frozenset[str] | None] | None = None

    def add(self, session: "HistorySession") -> None:
        with self._lock:
            self._sessions[session.session_id] = session
            if self._listener is None:
                self._listener = pipe_runtime.add_notification_listener(self, methods=(CHANGED_METHOD,))

    def remove(self, session: "HistorySession") -> None:
        with self._lock:
            if self._sessions.get(session.session_id) is session:
                del self._sessions[session.session_id]

    def put_nowait(self, envelope: PipeEnvelope) -> None:
        params = envelope.params
        if not isinstance(params, Mapping):
            return
        session_id = params.get("sessionId")
        error = params.get("error")
        if not isinstance(session_id, str) or not (error is None or isinstance(error, str)):
            return
        with self._lock:
            session = self._sessions.get(session_id)
        if session is None:
            return
        with contextlib.suppress(RuntimeError):  # the loop is closed: nobody waits any more
            session.loop.call_soon_threadsafe(session._notice, None if error is None else error[:MAX_NOTICE_TEXT])


_notices = _Notices()


# --------------------------------------------------------------------------------------- session

class HistorySession:
    """One open session on the server. Built by `history_session`."""

    def __init__(self, project_root: str, project_generation: int) -> None:
        self.loop = asyncio.get_running_loop()
        self.session_id = uuid.uuid4().hex
        self.project_root = project_root
        self.project_generation = project_generation
        self.snapshot: HistorySnapshot | None = None
        self._closed = False
        self._offset = 0
        self._changed: asyncio.Future[str | None] = self.loop.create_future()
        self._last: asyncio.Future | None = None
        # commit id -> (parent id, number of changed files), newest last
        self._totals: OrderedDict[str, tuple[str | None, int]] = OrderedDict()

    @property
    def closed(self) -> bool:
        return self._closed

    async def wait_changed(self) -> str | None:
        """None once the history changed; EXPIRED once the server expired the session; any other
        text once its watcher failed. Every later call gives the same."""
        return await asyncio.shield(self._changed)

    async def next_page(self, limit: int = PAGE_SIZE) -> HistoryPage:
        if not 1 <= limit <= MAX_PAGE_SIZE:
            raise ValueError(f"History page size must be between 1 and {MAX_PAGE_SIZE}")
        reply = await self._request("git.historyGraph.next", {"offset": self._offset, "limit": limit},
                                    "GitHistoryPageResult")
        page = self._checked(lambda: _page(reply.get("page"), limit))
        if page.offset != self._offset or (self.snapshot is not None and page.snapshot_id != self.snapshot.identity):
            self._closed = True
            raise _invalid()
        self._offset += len(page.commits)
        return page

    async def files(self, commit_id: str, offset: int, limit: int = FILES_PAGE_SIZE) -> HistoryFilesPage:
        commit_id = _commit_id(commit_id)
        if not isinstance(offset, int) or offset < 0:
            raise ValueError("History file offset must be a non-negative integer")
        if not 1 <= limit <= MAX_FILES_PAGE_SIZE:
            raise ValueError(f"History file page size must be between 1 and {MAX_FILES_PAGE_SIZE}")
        if offset > 0 and commit_id not in self._totals:
            await self._read_files(commit_id, 0, 1)
        known = self._totals.get(commit_id)
        if known is not None and offset >= known[1]:
            # The server refuses a page past the end and closes the session for it.
            return HistoryFilesPage(commit_id=commit_id, parent_id=known[0], offset=offset, total_files=known[1],
                                    files=(), next_offset=None)
        return await self._read_files(commit_id, offset, limit)

    async def blob_pair(self, commit_id: str, file: HistoryFile) -> HistoryBlobPair:
        commit_id = _commit_id(commit_id)
        reply = await self._request("git.historyGraph.blob", {"commitId": commit_id, "index": file.index},
                                    "GitHistoryBlobResult")
        return self._checked(lambda: _blob_pair(reply.get("pair")))

    async def _read_files(self, commit_id: str, offset: int, limit: int) -> HistoryFilesPage:
        reply = await self._request("git.historyGraph.files", {"commitId": commit_id, "offset": offset,
                                                               "limit": limit}, "GitHistoryFilesResult")
        page = self._checked(lambda: _files_page(reply.get("page"), limit))
        self._totals[page.commit_id] = (page.parent_id, page.total_files)
        self._totals.move_to_end(page.commit_id)
        while len(self._totals) > MAX_KNOWN_TOTALS:
            self._totals.popitem(last=False)
        return page

    def _checked(self, decode):
        try:
            return decode()
        except HistoryServiceError:
            self._closed = True
            raise

    async def _request(self, method: str, params: dict[str, Any], dto: str) -> Mapping[str, Any]:
        """Sends after the session's earlier requests have been answered. The caller's cancellation
        leaves the request to finish, so the next one never meets the server still busy."""
        previous = self._last
        call = asyncio.ensure_future(self._send_after(previous, method, params, dto))
        call.add_done_callback(_retrieve)
        self._last = call
        return await asyncio.shield(call)

    async def _send_after(self, previous: asyncio.Future | None, method: str, params: dict[str, Any],
                          dto: str) -> Mapping[str, Any]:
        if previous is not None and not previous.done():
            await asyncio.wait([previous])
        if self._closed:
            raise HistoryServiceError("History session closed")
        try:
            reply = await _call(method, self, params)
            return _reply(reply, dto, self.session_id)
        except BaseException:
            # The server closed the session after its failed request; a reply this client cannot
            # read leaves it in an unknown state.
            self._closed = True
            raise

    async def _open(self) -> None:
        _notices.add(self)
        try:
            reply = _reply(await _call("git.historyGraph.open", self, {}), "GitHistoryOpened", self.session_id)
            self.snapshot = _snapshot(reply.get("snapshot"))
        except BaseException:
            self._closed = True
            _notices.remove(self)
            raise

    async def _close(self) -> None:
        self._closed = True
        _notices.remove(self)
        await _call("git.historyGraph.close", self, {})

    def _notice(self, error: str | None) -> None:
        if error == EXPIRED:
            self._closed = True
        if not self._changed.done():
            self._changed.set_result(error)


def _retrieve(call: asyncio.Future) -> None:
    if not call.cancelled():
        call.exception()


def _commit_id(value: Any) -> str:
    # The server closes a session on an identity that is not a full commit id.
    if not isinstance(value, str) or _FULL_COMMIT_ID.fullmatch(value) is None:
        raise ValueError("History requires a full commit ID")
    return value.lower()


async def _call(method: str, session: HistorySession, params: dict[str, Any]) -> Any:
    request = {"version": 1, "sessionId": session.session_id, **params}
    try:
        return await pipe_runtime.call_async(
            method, request, target_nid=GIT_SERVICE_NID, target_name=GIT_SERVICE_NAME,
            workspace_root=session.project_root, project_generation=session.project_generation,
            origin_name=GIT_ORIGIN_NAME, timeout_seconds=REQUEST_TIMEOUT_SECONDS)
    except pipe_runtime.PipeCallError as failure:
        raise HistoryServiceError(failure.error.message) from None


@contextlib.asynccontextmanager
async def history_session(project_root: str | os.PathLike, project_generation: int) -> AsyncIterator[HistorySession]:
    """Opens a session of the root's history as it stands now; leaving closes it on the server."""
    root = str(Path(project_root).expanduser().resolve(strict=False))
    session = HistorySession(root, int(project_generation or 0))
    try:
        await session._open()
    except asyncio.CancelledError:
        # The server may have opened it before the cancellation came.
        await asyncio.shield(_close_quietly(session))
        raise
    try:
        yield session
    finally:
        await asyncio.shield(session._close())


async def _close_quietly(session: HistorySession) -> None:
    with contextlib.suppress(Exception):
        await session._close()
