"""What the explorer's handlers are given to answer the client that made a request: the shapes of
the callbacks they call, and one immutable record per group of handlers."""

from collections.abc import Mapping, Set
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Protocol

from app.apps.code_zov.explorer.transport.connection_manager import ExplorerConnection


class EmitPersonal(Protocol):
    async def __call__(self, method: str, payload: Mapping[str, Any], reply_to: str | None = None) -> None: ...


class AsyncNoArg(Protocol):
    async def __call__(self) -> None: ...


class Broadcast(Protocol):
    async def __call__(self, method: str, payload: Mapping[str, Any]) -> None: ...


class NotifyDraftCleared(Protocol):
    async def __call__(self, rel_files: list[str]) -> None: ...


class MarkProjectDirty(Protocol):
    def __call__(self, project_root: str | Path | None = None) -> None: ...


def _require_client_instance_id(value: Any) -> None:
    if not isinstance(value, str):
        raise TypeError(f"client_instance_id must be a string, not {type(value).__name__}")


def _require_job_ids(value: Any) -> None:
    # Held by reference: handlers and the job pump add and drop ids in the one set.
    if not isinstance(value, Set) or not hasattr(value, "add"):
        raise TypeError(f"tracked_job_ids must be a set, not {type(value).__name__}")


@dataclass(frozen=True)
class ExplorerSearchReviewHandlerContext:
    project_root: Path
    client_instance_id: str
    emit_personal: EmitPersonal
    broadcast_git_status: AsyncNoArg
    broadcast_review_state: AsyncNoArg
    notify_editor_draft_cleared: NotifyDraftCleared
    mark_draft_cache_dirty: MarkProjectDirty
    mark_git_cache_dirty: MarkProjectDirty

    def __post_init__(self) -> None:
        _require_client_instance_id(self.client_instance_id)


@dataclass(frozen=True)
class ExplorerWatcherHandlerContext:
    project_root: Path
    emit_personal: EmitPersonal
    broadcast: Broadcast


@dataclass(frozen=True)
class ExplorerFileTreeHandlerContext:
    project_root: Path
    client_instance_id: str
    emit_personal: EmitPersonal
    broadcast_git_status: AsyncNoArg
    broadcast_git_decorations: AsyncNoArg

    def __post_init__(self) -> None:
        _require_client_instance_id(self.client_instance_id)


@dataclass(frozen=True)
class ExplorerGitHandlerContext:
    project_root: Path
    tracked_job_ids: set[str]
    emit_personal: EmitPersonal
    broadcast: Broadcast
    broadcast_git_status: AsyncNoArg
    broadcast_git_decorations: AsyncNoArg
    client_instance_id: str = ""

    def __post_init__(self) -> None:
        _require_job_ids(self.tracked_job_ids)
        _require_client_instance_id(self.client_instance_id)


@dataclass(frozen=True)
class ExplorerProjectHandlerContext:
    websocket: ExplorerConnection
    tracked_job_ids: set[str]
    emit_personal: EmitPersonal

    def __post_init__(self) -> None:
        _require_job_ids(self.tracked_job_ids)


@dataclass(frozen=True)
class ExplorerSessionHandlerContext:
    project_root: Path
    emit_personal: EmitPersonal
    broadcast: Broadcast
    broadcast_git_status: AsyncNoArg
    broadcast_review_state: AsyncNoArg


@dataclass(frozen=True)
class ExplorerIntegrationHandlerContext:
    emit_personal: EmitPersonal
    broadcast: Broadcast


@dataclass(frozen=True)
class ExplorerPrefsHandlerContext:
    emit_personal: EmitPersonal
    broadcast: Broadcast


@dataclass(frozen=True)
class ExplorerExtensionHandlerContext:
    project_root: Path
    emit_personal: EmitPersonal
