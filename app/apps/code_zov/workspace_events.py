"""File changes made outside the app (a build, git, another editor), reported by the project's file
watcher, become `WorkspaceFilesChanged` facts on the bus. Notices of one root that arrive within
`BATCH_SECONDS` of the first make one fact, so a burst of writes refreshes the explorer once.
Each created or changed file is also handed to the editor hub, so editors that show it follow (so is
a file restored from git, whatever the watcher reports), and each batch's created and changed files
to the edit tracker."""

import asyncio
import dataclasses
import logging
import os

from app.apps.code_zov import edit_tracker
from app.apps.code_zov.monaco_editor.editor_ws import handle_external_file_change
from app.apps.code_zov.worker_services import event_bus

logger = logging.getLogger(__name__)

BATCH_SECONDS = 0.1
SOURCE = "workspace_events:file_watcher"


@dataclasses.dataclass(slots=True)
class _Batch:
    created: dict[str, None] = dataclasses.field(default_factory=dict)  # ordered sets
    changed: dict[str, None] = dataclasses.field(default_factory=dict)
    deleted: dict[str, None] = dataclasses.field(default_factory=dict)


_batches: dict[str, _Batch] = {}


async def _follow_in_editors(path: str) -> None:
    try:
        await handle_external_file_change(path)
    except Exception as error:
        # One file the hub cannot follow must not keep the others from the explorer.
        logger.warning("[workspace_events] external change failed path=%s error=%s", path, error)


async def _follow_restored_path(event: event_bus.WorkerEvent) -> None:
    path = event.payload.get("path")
    if event.project_root and isinstance(path, str) and path:
        await _follow_in_editors(os.path.join(event.project_root, path))


def register_restored_path_followers() -> None:
    event_bus.subscribe(event_bus.EventType.GitPathRestored, _follow_restored_path)


async def publish_file_change_event(project_root: str, *, created_abs: list[str], changed_abs: list[str],
                                    deleted_abs: list[str]) -> None:
    """Adds the notice to its root's open batch; the notice that opens a batch publishes it once
    the batch window has passed."""
    batch = _batches.get(project_root)
    opened = batch is None
    if batch is None:
        batch = _batches[project_root] = _Batch()
    for paths, into in ((created_abs, batch.created), (changed_abs, batch.changed), (deleted_abs, batch.deleted)):
        for path in paths:
            if isinstance(path, str):
                into[path] = None
    for path in [*created_abs, *changed_abs]:
        if isinstance(path, str):
            await _follow_in_editors(path)
    if not opened:
        return
    try:
        await asyncio.sleep(BATCH_SECONDS)
    finally:
        del _batches[project_root]
    edit_tracker.report_modified_files([*batch.created, *batch.changed])
    await event_bus.publish(event_bus.build_event(
        event_bus.EventType.WorkspaceFilesChanged,
        project_root=project_root,
        project_generation=event_bus.current_project_generation(project_root),
        source=SOURCE,
        payload={"created_abs": list(batch.created), "changed_abs": list(batch.changed),
                 "deleted_abs": list(batch.deleted)},
    ))
