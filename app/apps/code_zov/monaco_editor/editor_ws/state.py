"""The hub's process-wide values, created once when the hub loads: the two stores, the browser round
trips in flight, the project-switch counter, the own-save table, the client-scoped events and the
workbench logger. Touched only on the app's event loop, never across an await, so no lock."""

import asyncio
import logging
from collections.abc import Awaitable, Mapping
from typing import Any, Protocol

from app.apps.code_zov.history_store import HistoryStore
from app.apps.code_zov.preferences_store import PreferencesStore
from app.apps.code_zov.stores import get_history_store, get_preferences_store

_wb_log = logging.getLogger("editor_ws.workbench")

_history_store: HistoryStore = get_history_store()
_preferences_store: PreferencesStore = get_preferences_store()


class ActiveProjectFn(Protocol):
    def __call__(self) -> str | None: ...


class NormalizeAbsPathFn(Protocol):
    def __call__(self, path: str) -> str | None: ...


class IsUnderProjectFn(Protocol):
    def __call__(self, project: str, abs_path: str) -> bool: ...


class ReadFilePayloadFn(Protocol):
    def __call__(self, project: str, abs_path: str) -> dict[str, Any]: ...


class EmitEditorOpenFn(Protocol):
    def __call__(self, payload: Mapping[str, Any]) -> Awaitable[None]: ...


Waiting = tuple[str, asyncio.Future]

_ISSUES_DUMP_WAITING: dict[str, Waiting] = {}
_SAVE_SNAPSHOT_WAITING: dict[str, Waiting] = {}
_project_switch_seq = 0
# Normalised path -> SHA-256 of the text the app's own save wrote there; its watcher echo is no news.
_LAST_SAVE_SHA: dict[str, str] = {}

_CLIENT_SCOPED_EDITOR_EVENTS = frozenset({
    "editor:jump_to_line", "editor:open", "editor:search_highlight", "editor:git_baselines", "editor:notify",
    "editor:open_complete", "editor:diagnostics_counts", "editor:ready", "editor:issues_dump_request",
    "editor:issues_cmd", "editor:find_cmd", "editor:edit_cmd",
})
