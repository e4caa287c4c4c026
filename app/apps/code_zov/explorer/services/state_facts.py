"""Facts about a project's explorer state, published on the app's fact bus with the project's root
and its current generation."""

import uuid
from pathlib import Path
from typing import Any

from app.apps.code_zov.worker_services import event_bus
from app.apps.code_zov.worker_services.event_bus import EventType

JsonObject = dict[str, Any]


def _normalize_project_path(project_root: str | Path) -> str:
    return str(Path(project_root).expanduser().resolve(strict=False))


async def _publish_project_fact(event_type: str, project_root: str | Path, *, source: str,
                                payload: JsonObject) -> None:
    root = _normalize_project_path(project_root)
    await event_bus.publish(event_bus.build_event(
        event_type, project_root=root, project_generation=event_bus.current_project_generation(root),
        source=source, payload=payload))


async def publish_git_diff_base_changed(project_root: str | Path, *, ref: str, refresh: bool, source: str) -> None:
    # A fresh revision per selection lets clients tell a repeated choice of the same ref from a stale echo.
    payload = {"ref": ref, "refresh": refresh, "selectionRevision": uuid.uuid4().hex}
    await _publish_project_fact(EventType.GitDiffBaseChanged, project_root, source=source, payload=payload)
