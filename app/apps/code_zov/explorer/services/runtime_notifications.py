"""What the explorer is told when state it caches changes elsewhere in the app: a project's draft
index is stale, or its git status is to be read again and announced."""

import asyncio
import logging

from app.apps.code_zov.explorer.services import file_ops, git_status
from app.apps.code_zov.explorer.services.state_facts import _normalize_project_path
from app.apps.code_zov.worker_services import event_bus
from app.apps.code_zov.worker_services.event_bus import EventType

logger = logging.getLogger(__name__)

# One pending update per project root; a later request replaces it. Touched on the loop only.
_pending_git_updates: dict[str, asyncio.Task] = {}


def notify_draft_state_changed(project: str) -> None:
    """A project's drafts changed: its cached draft index is stale."""
    file_ops.mark_draft_cache_dirty(project)


async def _update_git_status(root: str, project_generation: int | None, source: str,
                             selection_revision: str | None, delay: float) -> None:
    try:
        if delay > 0:
            await asyncio.sleep(delay)
        snapshot = await asyncio.to_thread(git_status.read_live_snapshot, root)
        decorations, status = git_status.build_git_status_payloads(root, snapshot,
                                                                   selection_revision=selection_revision)
        await event_bus.publish(event_bus.build_event(
            EventType.GitSnapshotChanged, project_root=root, project_generation=project_generation, source=source,
            payload={"decorations": decorations, "status": status}))
    except asyncio.CancelledError:
        raise
    except Exception as error:
        logger.warning("[explorer_git_status] update failed project=%s source=%s error=%s", root, source, error)
    finally:
        if _pending_git_updates.get(root) is asyncio.current_task():
            del _pending_git_updates[root]


def schedule_git_status_update(project_root: str, *, project_generation: int | None, source: str,
                               selection_revision: str | None, delay: float) -> asyncio.Task:
    """Reads the project's git status after `delay` seconds and publishes it as GitSnapshotChanged
    with the given generation. Call it on the loop."""
    root = _normalize_project_path(project_root)
    earlier = _pending_git_updates.pop(root, None)
    if earlier is not None:
        earlier.cancel()
    task = asyncio.get_running_loop().create_task(
        _update_git_status(root, project_generation, source, selection_revision, delay),
        name="explorer_git_status_update")
    _pending_git_updates[root] = task
    return task
