"""A scripted history service for the explorer's history: commits and changed files held in memory,
sessions counted, and gates a test opens to pin where a driver waits."""

import asyncio
import contextlib
import hashlib

from app.apps.code_zov.worker_services.history_service import (
    EXPIRED,
    HistoryBlobPair,
    HistoryBlobSide,
    HistoryCommit,
    HistoryFile,
    HistoryFileCounts,
    HistoryFilesPage,
    HistoryPage,
    HistorySnapshot,
)


def commit_id(number: int) -> str:
    return hashlib.sha1(str(number).encode()).hexdigest()


def linear_commits(count: int) -> list[HistoryCommit]:
    """Newest first, each the child of the next."""
    ids = [commit_id(n) for n in range(count)]
    return [HistoryCommit(identity=ids[n], parents=(ids[n + 1],) if n + 1 < count else (), subject=f"c{n}",
                          author="t", timestamp=1000 - n) for n in range(count)]


def counted_file(index: int, additions: int | None = 1, deletions: int | None = 0, state: str = "ready") -> HistoryFile:
    return HistoryFile(index=index, status="modified", old_path=f"f{index}", new_path=f"f{index}",
                       old_blob=None, new_blob=None, counts=HistoryFileCounts(state, additions, deletions))


class Gate:
    """Lets waiters through once opened; `reached` tells that one arrived."""

    def __init__(self) -> None:
        self.opened = asyncio.Event()
        self.reached = asyncio.Event()

    async def passage(self) -> None:
        self.reached.set()
        await self.opened.wait()


class ScriptedSession:
    def __init__(self, service: "ScriptedService") -> None:
        self.service = service
        self.snapshot = HistorySnapshot(identity=service.identity, head_id=None, head_ref=None, upstream_ref=None,
                                        base_ref=None, refs=())
        self.closed = False
        self.changed = asyncio.get_running_loop().create_future()
        self.offset = 0
        self.reads: list[tuple[str, int, int]] = []

    async def wait_changed(self):
        return await asyncio.shield(self.changed)

    async def next_page(self, limit: int = 100) -> HistoryPage:
        if self.service.page_gate is not None:
            await self.service.page_gate.passage()
        if self.service.page_failure is not None:
            self.closed = True
            raise RuntimeError(self.service.page_failure)
        commits = tuple(self.service.commits[self.offset:self.offset + limit])
        page = HistoryPage(snapshot_id=self.snapshot.identity, offset=self.offset, commits=commits,
                           complete=self.offset + len(commits) >= len(self.service.commits))
        self.offset += len(commits)
        self.service.limits.append(limit)
        return page

    async def files(self, commit: str, offset: int, limit: int = 40) -> HistoryFilesPage:
        self.reads.append((commit, offset, limit))
        if self.service.files_gate is not None:
            await self.service.files_gate.passage()
        files = self.service.files.get(commit, ())
        chosen = tuple(files[offset:offset + limit])
        end = offset + len(chosen)
        parents = next((c.parents for c in self.service.commits if c.identity == commit), ())
        return HistoryFilesPage(commit_id=commit, parent_id=parents[0] if parents else None, offset=offset,
                                total_files=len(files), files=chosen, next_offset=end if end < len(files) else None)

    async def blob_pair(self, commit: str, file: HistoryFile) -> HistoryBlobPair:
        side = HistoryBlobSide(state="text", path=file.new_path, identity=None, text="x")
        return HistoryBlobPair(commit_id=commit, parent_id=None, index=file.index, original=side, modified=side)

    def change(self, error: str | None = None) -> None:
        if error == EXPIRED:
            self.closed = True
        self.changed.set_result(error)


class ScriptedService:
    """Stands in for `history_session` of the history service."""

    def __init__(self, commits: list[HistoryCommit]) -> None:
        self.commits = commits
        self.files: dict[str, list[HistoryFile]] = {}
        self.identity = "snap-1"
        self.sessions: list[ScriptedSession] = []
        self.opened: list[tuple[object, int]] = []
        self.open_gate: Gate | None = None
        self.close_gate: Gate | None = None
        self.page_gate: Gate | None = None
        self.files_gate: Gate | None = None
        self.open_failure: str | None = None
        self.page_failure: str | None = None
        self.snapshotless = False
        self.limits: list[int] = []

    @property
    def live(self) -> list[ScriptedSession]:
        return [session for session in self.sessions if not session.closed]

    @contextlib.asynccontextmanager
    async def history_session(self, project, generation):
        self.opened.append((project, generation))
        if self.open_gate is not None:
            await self.open_gate.passage()
        if self.open_failure is not None:
            raise RuntimeError(self.open_failure)
        session = ScriptedSession(self)
        if self.snapshotless:
            session.snapshot = None
        self.sessions.append(session)
        try:
            yield session
        finally:
            session.closed = True
            if self.close_gate is not None:
                await self.close_gate.passage()
