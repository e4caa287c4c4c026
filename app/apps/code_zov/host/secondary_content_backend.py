"""The historical content of secondary editor windows: activations tied to the active project and its
generation (begin, commit, abort), the window's foreground written by a commit, invalidation when the
window moves on or the project switches, and the record a secondary window receives."""

import dataclasses
from typing import Any

from app.apps.code_zov.client_presentation import normalize_client_instance_id
from app.apps.code_zov.host.secondary_content_state import (ContentTransition, HistoricalContent,
                                                            SecondaryContentState)
from app.apps.code_zov.open_state_backend import _normalize_path, read_sidecar_open_state, write_client_foreground
from app.apps.code_zov.worker_services import event_bus
from app.apps.code_zov.worker_services.event_bus import EventType

JsonObject = dict[str, Any]

HISTORICAL_REASON = "secondary_historical_content"

_state = SecondaryContentState()
_foreground_revisions: dict[str, int] = {}
_subscribed = False


@dataclasses.dataclass(frozen=True, slots=True)
class HistoricalActivation:
    open_state: JsonObject
    foreground: JsonObject
    project_generation: int


def _active_project() -> str | None:
    """The active project as the open-state store names it (links resolved): the history keeps the
    path as opened, and the foregrounds the fan-out projects for carry the store's form."""
    # imported here: loading the stores creates their files, and the fan-out that imports this
    # module is loaded by processes that never touch them
    from app.apps.code_zov.stores import get_history_store

    project = get_history_store().get_active_project()
    return _normalize_path(project) if project else None


def _ensure_subscribed() -> None:
    global _subscribed
    if _subscribed:
        return
    event_bus.subscribe(EventType.ProjectSwitchStarted, _on_project_switch)
    _subscribed = True


def begin_historical_content(client_id: str, client_role: str) -> ContentTransition:
    normalized = normalize_client_instance_id(client_id)
    if normalized is None or normalized != client_id:
        raise ValueError("client_identity_required")
    project = _active_project()
    if not project:
        raise RuntimeError("active_project_missing")
    generation = event_bus.current_project_generation(project)
    if generation is None:
        raise RuntimeError("project_generation_missing")
    _ensure_subscribed()
    return _state.begin(client_id, client_role, project, generation)


def commit_historical_content(token: ContentTransition, content: HistoricalContent) -> HistoricalActivation | None:
    if not _state.is_current(token):
        return None
    active = _active_project()
    if not active or active != token.project_path:
        return None
    if event_bus.current_project_generation(token.project_path) != token.project_generation:
        return None
    foreground = write_client_foreground(token.project_path, None, token.client_id, reason=HISTORICAL_REASON,
                                         client_role="secondary")
    _state.commit(token, content)
    _foreground_revisions[token.client_id] = foreground["revision"]
    open_state = read_sidecar_open_state(token.project_path, reason=HISTORICAL_REASON)
    return HistoricalActivation(open_state, foreground, token.project_generation)


def abort_historical_content(token: ContentTransition) -> None:
    _state.abort(token)


def close_secondary_content(client_id: str) -> None:
    _state.close(client_id)
    _foreground_revisions.pop(client_id, None)


def reconcile_secondary_foreground(foreground: JsonObject) -> None:
    client_id = foreground.get("clientInstanceId")
    recorded = _foreground_revisions.get(client_id)
    revision = foreground.get("revision")
    if recorded is not None and revision <= recorded:
        return
    if foreground.get("reason") == HISTORICAL_REASON:
        return
    close_secondary_content(client_id)


def _side_payload(side: Any) -> JsonObject:
    return {"state": side.state, "path": side.path, "id": side.identity, "text": side.text}


def secondary_content_projection(client_id: str, client_role: str, project: str,
                                 working_path: str | None) -> JsonObject | None:
    if client_role != "secondary":
        return None
    if isinstance(working_path, str) and working_path:
        return None
    generation = event_bus.current_project_generation(project)
    if generation is None:
        return None
    snapshot = _state.snapshot(client_id, _normalize_path(project), generation)
    if snapshot is None or not isinstance(snapshot.content, HistoricalContent):
        return None
    content = snapshot.content
    pair = content.pair
    return {
        "kind": "historicalDiff",
        "revision": snapshot.revision,
        "projectPath": snapshot.project_path,
        "projectGeneration": snapshot.project_generation,
        "snapshotId": content.snapshot_id,
        "commitId": pair.commit_id,
        "parentId": pair.parent_id,
        "fileIndex": pair.index,
        "original": _side_payload(pair.original),
        "modified": _side_payload(pair.modified),
    }


async def _on_project_switch(event: Any) -> None:
    _state.clear()
    _foreground_revisions.clear()
