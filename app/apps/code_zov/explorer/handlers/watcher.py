"""Changing the project's file watcher: the mode and polling interval are stored in the project's
sidecar, the watchexec watcher started or stopped to match, and the new configuration published to
the project's explorers."""

import asyncio
from typing import Any

from app.apps.code_zov import watchexec_shell_manager
from app.apps.code_zov.explorer.context import ExplorerWatcherHandlerContext as Context
from app.apps.code_zov.explorer.contracts.watcher import (MAX_POLL_INTERVAL_MS, MIN_POLL_INTERVAL_MS, WATCHER_MODES,
                                                          build_watcher_config_payload)
from app.apps.code_zov.explorer.requests import JsonObject, register_explorer_request
from app.apps.code_zov.explorer.services.state_facts import publish_watcher_config_changed
from app.apps.code_zov.project_sidecar import ProjectSidecar

SOURCE = "explorer_watcher_config"


def _changes(params: JsonObject) -> dict[str, Any]:
    changes: dict[str, Any] = {}
    mode = params.get("mode")
    if mode is not None:
        if mode not in WATCHER_MODES:
            raise ValueError(f"invalid params: mode must be one of {', '.join(WATCHER_MODES)}")
        changes["mode"] = mode
    interval = params.get("poll_interval_ms")
    if interval is not None:
        if (isinstance(interval, bool) or not isinstance(interval, int)
                or not MIN_POLL_INTERVAL_MS <= interval <= MAX_POLL_INTERVAL_MS):
            raise ValueError(f"invalid params: poll_interval_ms must be an integer from {MIN_POLL_INTERVAL_MS} "
                             f"to {MAX_POLL_INTERVAL_MS}")
        changes["poll_interval_ms"] = interval
    if not changes:
        raise ValueError("invalid params: mode or poll_interval_ms is required")
    return changes


def _store(root: str, changes: dict[str, Any]) -> dict[str, Any]:
    sidecar = ProjectSidecar.load_or_create(root)
    stored = sidecar.set_watcher_settings(changes)
    sidecar.save()
    return stored


async def set_watcher_config(context: Context, params: JsonObject) -> JsonObject:
    changes = _changes(params)
    root = str(context.project_root)
    stored = await asyncio.to_thread(_store, root, changes)
    config = build_watcher_config_payload(stored, watchexec_available=watchexec_shell_manager.is_watchexec_available())
    status: JsonObject = {"mode": config["mode"], "watching": False}
    try:
        if config["mode"] == "watchexec" and config["watchexec_available"]:
            shell = await watchexec_shell_manager.ensure_watchexec_shell(root, config["poll_interval_ms"])
            status["watching"] = shell is not None
        else:
            await watchexec_shell_manager.stop_watchexec_shell()
    except Exception as error:
        # The stored change stands; the watcher's own failure was announced as a watcher error.
        status["error"] = str(error)
    await publish_watcher_config_changed(root, {"config": config, "mode": config["mode"], "mode_status": status},
                                         source=SOURCE)
    return {"config": config, "mode_status": status}


register_explorer_request("explorer.watcher.config.set", "watcher_config_set", Context, set_watcher_config)
