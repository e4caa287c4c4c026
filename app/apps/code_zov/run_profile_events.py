"""The run-profile state: projected on demand, published on the fact bus when its signature changes.
No run profiles are configured yet, so the projection names only the project, the file and whether
the run-profile shell facts are ready."""

import asyncio
import json
import os
from typing import Any

from app.apps.code_zov.run_profile_shell_facts import run_profile_shell_facts_ready
from app.apps.code_zov.stores import get_history_store
from app.apps.code_zov.worker_services import event_bus

_SIGNED_MEMBERS = ("projectPath", "path", "matched", "running", "profileId", "runner", "shellId", "label",
                   "selectionRequired", "candidateScope", "candidates", "runningProfiles", "shellStateReady", "error")

_projection_lock = asyncio.Lock()
_projection_revision = 0
_last_projection_signature: str | None = None


def _text(value: Any) -> str:
    return value if isinstance(value, str) else ""


def _normalised(path: str) -> str:
    return os.path.realpath(os.path.expanduser(path)) if path else ""


def _build_projection(data: Any) -> dict[str, Any]:
    request = data if isinstance(data, dict) else {}
    project = _normalised(_text(get_history_store().get_active_project()))
    path = _text(request.get("path"))
    return {"projectPath": project, "path": _normalised(path) if project else path, "matched": False,
            "running": False, "profileId": "", "runner": "", "shellId": "", "label": "", "selectionRequired": False,
            "candidateScope": "all" if project and request.get("includeAllProfiles") is True else "owners",
            "candidates": [], "runningProfiles": [], "shellStateReady": run_profile_shell_facts_ready()}


def _projection_signature(projection: dict[str, Any]) -> str:
    return json.dumps({key: projection.get(key) for key in _SIGNED_MEMBERS}, sort_keys=True, separators=(",", ":"),
                      ensure_ascii=True)


async def refresh_run_profile_state(data: Any = None, *, source: str, force: bool = False,
                                    reconcile_stale_route: bool = False) -> dict[str, Any]:
    global _projection_revision, _last_projection_signature
    async with _projection_lock:
        projection = _build_projection(data)
        signature = _projection_signature(projection)
        if _last_projection_signature == signature and not force:
            return dict(projection)
        _last_projection_signature = signature
        _projection_revision += 1
        projection["revision"] = _projection_revision
        projection["source"] = source
        root = _text(projection["projectPath"]) or None
        await event_bus.publish(event_bus.build_event(
            event_bus.EventType.RunProfileStateChanged, project_root=root,
            project_generation=event_bus.current_project_generation(root) if root else None, source=source,
            payload={"runProfileState": dict(projection)}))
        return dict(projection)
