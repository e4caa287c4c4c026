"""A project's list of live terminals, with titles, tab labels and the active one; computed afresh on
every call from the project's sidecar and the terminal shell facts."""

from typing import Any

from app.apps.code_zov.project_sidecar import ProjectSidecar
from app.apps.code_zov.terminal_backend.catalogue import _terminal_sequence, get_history_store
from app.apps.code_zov.terminal_backend.namespace import JsonObject
from app.apps.code_zov.terminal_shell_facts import get_terminal_shell_fact


def _terminal_status_tag(status: str, pid: int | None) -> str:
    if status == "running" and pid:
        return "live"
    if status in ("exited", "missing"):
        return status
    if status == "running":
        return "exited"
    return status or "unknown"


def _terminal_display_label(title: str | None, shell_label: str) -> str:
    trimmed = (title or "").strip()
    return trimmed or f"Terminal {_terminal_sequence(shell_label)}"


async def _build_terminal_shell_list(project_path: str) -> JsonObject:
    # No await inside: one list shows one moment of the sidecar and the facts.
    sidecar = ProjectSidecar.load_or_create(project_path)
    shell_ids = sidecar.get_terminal_shell_ids()
    active_id = sidecar.get_active_terminal_shell_id()
    shells: list[dict[str, Any]] = []
    for shell_id in shell_ids:
        fact = get_terminal_shell_fact(shell_id)
        status, pid = (fact.status, fact.pid) if fact is not None else ("missing", None)
        title = sidecar.get_terminal_shell_title(shell_id)
        tag = _terminal_status_tag(status, pid)
        if tag != "live":
            continue
        shells.append({"id": shell_id, "title": title,
                       "display_label": _terminal_display_label(title, fact.label if fact else ""),
                       "status": tag, "pid": pid})
    listed = any(entry["id"] == active_id for entry in shells)
    return {"active_shell_id": active_id if listed else None, "shells": shells}


async def _terminal_shell_list_data() -> JsonObject:
    project_path = get_history_store().get_active_project()
    if not project_path:
        return {"active_shell_id": None, "shells": []}
    return await _build_terminal_shell_list(project_path)
