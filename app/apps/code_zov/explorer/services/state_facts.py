"""The publishers of the explorer's facts and the payload records they carry. Each fact is scoped
to its project: the root normalised, and the project's generation as it is when the fact enters the
bus."""

import os
import uuid
from collections.abc import Mapping
from typing import Any, TypedDict

from app.apps.code_zov.worker_services import event_bus
from app.apps.code_zov.worker_services.event_bus import EventType
from app.libs.resolved_roots import resolved_root

JsonObject = dict[str, Any]


class DraftStatePayload(TypedDict):
    drafts: JsonObject


class ExplorerRenderDirectoriesPayload(TypedDict):
    reason: str
    directories: list[str]


class ExplorerOpenDirectoriesPayload(TypedDict):
    reason: str
    directories: list[str]
    open_directories: list[str]
    open_directories_changed: bool


class GitDiffBasePayload(TypedDict):
    ref: str
    refresh: bool
    selectionRevision: str


class GitPathRestoredPayload(TypedDict):
    path: str


class PreferencesChangedPayload(TypedDict):
    ui: JsonObject


class ReviewStatePayload(TypedDict):
    entries: list[Any]


class SearchHighlightPayload(TypedDict):
    clientInstanceId: str
    active: bool
    query: str
    isRegex: bool
    isCaseSensitive: bool
    isWholeWords: bool
    reason: str
    source: str


class WatcherConfigChangedPayload(TypedDict):
    config: JsonObject
    mode: str
    mode_status: JsonObject


def _require(value: Any, kind: type, what: str) -> Any:
    if not isinstance(value, kind) or (kind is not bool and isinstance(value, bool)):
        raise TypeError(f"{what} must be {kind.__name__}, not {type(value).__name__}")
    return value


def _copy(payload: Any) -> JsonObject:
    return dict(_require(payload, Mapping, "payload"))


def _normalize_project_path(project_root: str | os.PathLike) -> str:
    return resolved_root(project_root)


def _dedupe_nonempty(values: list[str]) -> list[str]:
    kept: dict[str, None] = {}
    for value in _require(values, list, "directories"):
        if _require(value, str, "a directory"):
            kept.setdefault(value, None)
    return list(kept)


async def _publish_project_fact(event_type: str, project_root: str | os.PathLike, *, source: str,
                                payload: JsonObject) -> None:
    root = _normalize_project_path(project_root)
    generation = event_bus.current_project_generation(root)
    await event_bus.publish(event_bus.build_event(event_type, project_root=root, project_generation=generation,
                                                  source=_require(source, str, "source"), payload=payload))


async def publish_draft_state_changed(project_root: str | os.PathLike, payload: JsonObject, *, source: str) -> None:
    await _publish_project_fact(EventType.DraftStateChanged, project_root, source=source, payload=_copy(payload))


async def publish_explorer_directories_changed(project_root: str | os.PathLike, directories: list[str], *,
                                               reason: str, source: str) -> None:
    payload: ExplorerRenderDirectoriesPayload = {"reason": _require(reason, str, "reason"),
                                                 "directories": _dedupe_nonempty(directories)}
    await _publish_project_fact(EventType.ExplorerRenderStateChanged, project_root, source=source,
                                payload=dict(payload))


async def publish_explorer_open_directories_changed(project_root: str | os.PathLike, open_directories: list[str], *,
                                                    reason: str, source: str) -> None:
    directories = _dedupe_nonempty(open_directories)
    payload: ExplorerOpenDirectoriesPayload = {"reason": _require(reason, str, "reason"), "directories": directories,
                                               "open_directories": list(directories), "open_directories_changed": True}
    await _publish_project_fact(EventType.ExplorerRenderStateChanged, project_root, source=source,
                                payload=dict(payload))


async def publish_git_diff_base_changed(project_root: str | os.PathLike, *, ref: str, refresh: bool,
                                        source: str) -> None:
    payload: GitDiffBasePayload = {"ref": _require(ref, str, "ref"), "refresh": _require(refresh, bool, "refresh"),
                                   "selectionRevision": uuid.uuid4().hex}
    await _publish_project_fact(EventType.GitDiffBaseChanged, project_root, source=source, payload=dict(payload))


async def publish_git_path_restored(project_root: str | os.PathLike, *, path: str, source: str) -> None:
    payload: GitPathRestoredPayload = {"path": _require(path, str, "path")}
    await _publish_project_fact(EventType.GitPathRestored, project_root, source=source, payload=dict(payload))


async def publish_preferences_changed(*, ui: JsonObject, source: str) -> None:
    payload: PreferencesChangedPayload = {"ui": dict(_require(ui, Mapping, "ui"))}
    await event_bus.publish(event_bus.build_event(EventType.PreferencesChanged, source=_require(source, str, "source"),
                                                  payload=dict(payload)))


async def publish_review_state_changed(project_root: str | os.PathLike, payload: JsonObject, *, source: str) -> None:
    await _publish_project_fact(EventType.ReviewStateChanged, project_root, source=source, payload=_copy(payload))


async def publish_search_highlight_changed(project_root: str | os.PathLike, payload: JsonObject, *,
                                           source: str) -> None:
    await _publish_project_fact(EventType.SearchHighlightChanged, project_root, source=source, payload=_copy(payload))


async def publish_watcher_config_changed(project_root: str | os.PathLike, payload: JsonObject, *,
                                         source: str) -> None:
    await _publish_project_fact(EventType.WatcherConfigChanged, project_root, source=source, payload=_copy(payload))


async def publish_watcher_error_raised(project_root: str | os.PathLike, payload: JsonObject, *, source: str) -> None:
    await _publish_project_fact(EventType.WatcherErrorRaised, project_root, source=source,
                                payload={"error": _copy(payload)})
