"""Files changed on disk, in two stages over the fact bus: the affected directories of the explorer's
tree (the open ones stored, and those told open to a connecting explorer) are worked out and
announced as a render-state fact, whose handler re-lists them; the git status, wherever the files
are, is read again and published. The changed files themselves are told too
("explorer.files.changed"): the page's script workers, which hold the project's scripts whether a
folder is open in the tree or not, follow them."""

import asyncio
import importlib
import logging
import os
from pathlib import Path
from typing import TypedDict

from app.apps.code_zov.explorer.services import file_ops
from app.apps.code_zov.explorer.services.render_state.bootstrap import (OpenDirectoryState, _abs_paths_to_rels,
                                                                        _is_existing_project_directory,
                                                                        _load_pruned_open_directory_state,
                                                                        told_open_directories)
from app.apps.code_zov.explorer.services.render_state.listings import (_sort_open_directories_for_replay,
                                                                       build_directory_listings)
from app.apps.code_zov.explorer.services.render_state.stale import _is_stale_project_event, _payload, project_of
from app.apps.code_zov.explorer.transport import rpc_emit
from app.apps.code_zov.worker_services import event_bus
from app.apps.code_zov.worker_services.event_bus import EventType, WorkerEvent, event_payload_list

logger = logging.getLogger("app.apps.code_zov.explorer.services.render_state")


class ExplorerRenderStatePayload(TypedDict, total=False):
    reason: str
    directories: list[str]
    open_directories: list[str]
    open_directories_changed: bool
    created: list[str]
    changed: list[str]
    deleted: list[str]


def _rel_is_in_open_directory(rel: str, open_dir: str) -> bool:
    return bool(open_dir) and (rel == open_dir or rel.startswith(open_dir + "/"))


def _affected_directories_for_rels(rels: list[str], open_directories: list[str]) -> list[str]:
    affected: set[str] = set()
    for rel in rels:
        if rel == "." or "/" not in rel:
            affected.add(".")
        affected.update(open_dir for open_dir in open_directories if _rel_is_in_open_directory(rel, open_dir))
    return _sort_open_directories_for_replay(list(affected))


def _changes_and_open_directories(project: str, absolute: list[list[str]], told: list[str]
                                  ) -> tuple[list[list[str]], OpenDirectoryState, list[str]]:
    """Blocking: the relative paths follow links on disk, as the open-directory load does; of the
    folders told open besides the stored ones, those that still exist."""
    return ([_abs_paths_to_rels(project, paths) for paths in absolute], _load_pruned_open_directory_state(Path(project)),
            [rel for rel in told if _is_existing_project_directory(project, rel)])


async def _handle_workspace_files_changed_event(event: WorkerEvent) -> None:
    project = project_of(event)
    if project is None:
        return
    file_ops.mark_git_cache_dirty(Path(project))
    # Only the open project's: the status of another (a folder watched before the switch) would be
    # told to windows that show none of it.
    if os.path.realpath(project) == os.path.realpath(file_ops.get_project_root()):
        # Bound here, at first use: the runtime notifications load the git service client.
        notifications = importlib.import_module("app.apps.code_zov.explorer.services.runtime_notifications")
        notifications.follow_files_changed(project, project_generation=event.project_generation,
                                           source="explorer_render_state:WorkspaceFilesChanged")
    absolute = [event_payload_list(event, key) for key in ("created_abs", "changed_abs", "deleted_abs")]
    (created, changed, deleted), state, told = await asyncio.to_thread(_changes_and_open_directories, project, absolute,
                                                                       told_open_directories(project))
    if not isinstance(state, OpenDirectoryState):
        raise TypeError(f"the open directories are a {type(state).__name__}, not an OpenDirectoryState")
    payload: ExplorerRenderStatePayload = {
        "reason": "workspace_files_changed",
        "directories": _affected_directories_for_rels([*created, *changed, *deleted], [*state.directories, *told]),
        "open_directories": list(state.directories),
        "open_directories_changed": state.changed,
        "created": created, "changed": changed, "deleted": deleted,
    }
    await event_bus.publish(event_bus.build_event(
        EventType.ExplorerRenderStateChanged, project_root=project, project_generation=event.project_generation,
        correlation_id=event.correlation_id, source="explorer_render_state:WorkspaceFilesChanged",
        payload=dict(payload)))


async def _handle_explorer_render_state_changed_event(event: WorkerEvent) -> None:
    project = project_of(event)
    if project is None or _is_stale_project_event(event, project):
        return
    if _payload(event).get("open_directories_changed") is True:
        await rpc_emit.emit_project_explorer_rpc_notification(project, "explorer.openDirs.updated", {
            "dirs": event_payload_list(event, "open_directories"), "hydrate": "backend"})
    files = {key: event_payload_list(event, key) for key in ("created", "changed", "deleted")}
    if any(files.values()):
        await rpc_emit.emit_project_explorer_rpc_notification(project, "explorer.files.changed", files)
    for rel in event_payload_list(event, "directories"):
        try:
            listings = await build_directory_listings([rel], project_root=Path(project),
                                                      project_generation=event.project_generation)
            # The project switched while the listing was built: what follows belongs to the old one.
            if _is_stale_project_event(event, project):
                return
            for listing in listings:
                await rpc_emit.emit_project_explorer_rpc_notification(project, "explorer.list.updated", listing)
        except Exception as error:
            logger.debug("[explorer_render_state] skipped changed directory listing project=%s rel=%s error=%s",
                         project, rel, error)
