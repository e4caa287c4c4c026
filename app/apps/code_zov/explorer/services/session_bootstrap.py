"""A newly connected explorer brought up to its project's state: registered under the project, then
sent the active project, the UI preferences, the file tree, the open state and active file, and the
watcher configuration, with the git status from its own task."""

import asyncio
import logging
from collections.abc import Mapping
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from app.apps.code_zov import open_state_backend, watchexec_shell_manager
from app.apps.code_zov.explorer.context import AsyncNoArg, EmitPersonal
from app.apps.code_zov.explorer.contracts.watcher import build_watcher_config_payload
from app.apps.code_zov.explorer.services import file_ops, render_state
from app.apps.code_zov.explorer.transport import connection_manager
from app.apps.code_zov.explorer.transport.connection_manager import ExplorerConnection
from app.apps.code_zov.project_sidecar import ProjectSidecar
from app.apps.code_zov.stores import get_history_store, get_preferences_store

logger = logging.getLogger(__name__)

_history_store = get_history_store()
_preferences_store = get_preferences_store()
# The loop keeps only weak references to tasks; a detached git-status task is held here until it ends.
_git_status_tasks: set[asyncio.Task] = set()

JsonObject = dict[str, Any]


@dataclass(frozen=True)
class ExplorerBootstrapResult:
    project_root: Path | str
    was_new_sidecar: bool


def _as_object(value: Any) -> JsonObject:
    if not isinstance(value, Mapping):
        return {}
    return {key: item for key, item in value.items() if isinstance(key, str)}


def _active_file_parent_directories(rel: str | None) -> list[str]:
    if not rel:
        return []
    segments = [segment for segment in rel.strip("/").split("/") if segment]
    return ["/".join(segments[:count]) for count in range(1, len(segments))]


def _schedule_bootstrap_git_status(project_root: Any, broadcast_git_status: AsyncNoArg) -> None:
    async def run() -> None:
        try:
            await broadcast_git_status()
        except Exception as error:
            logger.warning("Failed to load bootstrap git status for %s: %s", project_root, error)

    task = asyncio.get_running_loop().create_task(run(), name="explorer_bootstrap_git_status")
    _git_status_tasks.add(task)
    task.add_done_callback(_git_status_tasks.discard)


async def bootstrap_explorer_session(*, websocket: ExplorerConnection, project_root: Any) -> ExplorerBootstrapResult:
    chosen = project_root
    try:
        active = _history_store.get_active_project()
        if isinstance(active, str) and active.strip():
            chosen = file_ops.set_project_root(active)
    except Exception:
        pass
    was_new_sidecar = not ProjectSidecar.sidecar_exists(str(chosen))
    await connection_manager.manager.accept_and_register(websocket, str(chosen))
    return ExplorerBootstrapResult(chosen, was_new_sidecar)


async def replay_explorer_session_bootstrap(*, project_root: Any, was_new_sidecar: bool, emit_personal: EmitPersonal,
                                            client_instance_id: str, broadcast_git_status: AsyncNoArg,
                                            broadcast_review_state: AsyncNoArg) -> None:
    root = str(project_root)
    await emit_personal("explorer.project.active.updated", {"path": root, "new_sidecar": was_new_sidecar})

    try:
        ui = _as_object(_preferences_store.get_preferences().get("ui"))
        await emit_personal("explorer.prefs.ui.updated", {"ui": ui})
    except Exception as error:
        logger.warning("Failed to load UI preferences: %s", error)

    open_state: JsonObject | None = None
    active_rel = active_abs = None
    try:
        open_state = dict(open_state_backend.read_sidecar_open_state(root, reason="reconnect"))
        foreground = open_state_backend.read_client_foreground(root, client_instance_id, reason="explorer_reconnect")
        active_rel, active_abs = foreground.get("rel"), foreground.get("path")
    except Exception as error:
        logger.warning("Failed to rehydrate active file: %s", error)

    file_ops.mark_git_cache_dirty(project_root)
    snapshot = await render_state.build_bootstrap_snapshot(
        project_root, extra_open_directories=_active_file_parent_directories(active_rel))
    await render_state.emit_bootstrap_snapshot(emit_personal, snapshot)

    _schedule_bootstrap_git_status(project_root, broadcast_git_status)
    await broadcast_review_state()

    if open_state is not None:
        await emit_personal("explorer.openState.changed", dict(open_state))
        await emit_personal("explorer.activeFile.updated",
                            {"rel": active_rel, "abs": active_abs, "openState": dict(open_state)})

    try:
        raw = ProjectSidecar.load_or_create(root).dump_raw()
        config = build_watcher_config_payload(raw.get("watcher"),
                                              watchexec_available=watchexec_shell_manager.is_watchexec_available())
        mode = config.get("mode")
        await emit_personal("explorer.watcher.config.updated", dict(config))
        if mode == "watchexec" and config.get("watchexec_available") is True:
            await watchexec_shell_manager.ensure_watchexec_shell(root, config["poll_interval_ms"])
    except Exception as error:
        logger.warning("Failed to send watcher config: %s", error)
