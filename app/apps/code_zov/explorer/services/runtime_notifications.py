"""What the explorer is told when state it caches changes elsewhere in the app: a project's drafts
changed (its draft index is stale, and the drafts and reviews are published again when the set of
files with drafts changed), or its git status is to be read again and announced."""

import asyncio
import logging
import os

from app.apps.code_zov.explorer import review
from app.apps.code_zov.explorer.services import file_ops, git_status
from app.apps.code_zov.explorer.services.state_facts import (_normalize_project_path, publish_draft_state_changed,
                                                             publish_review_state_changed)
from app.apps.code_zov.worker_services import event_bus
from app.apps.code_zov.worker_services.event_bus import EventType

logger = logging.getLogger(__name__)

DRAFTS_SOURCE = "draft_store"

# One pending update per project root; a later request replaces it. Touched on the loop only.
_pending_git_updates: dict[str, asyncio.Task] = {}
# The update reading a root's status now, and the roots whose files changed on disk meanwhile.
_reading_git_status: dict[str, asyncio.Task] = {}
_git_rereads: set[str] = set()
# Files changed on disk are read this long after the first change of a burst, so that a checkout of
# thousands of files costs one read.
FILES_CHANGED_SETTLE_SECONDS = 0.2
# Per project root: the running draft publication, whether it must read again, and the files it
# published last. Touched on the loop only.
_draft_publications: dict[str, asyncio.Task] = {}
_draft_rereads: set[str] = set()
_published_draft_files: dict[str, frozenset[str]] = {}


async def publish_review_state(project_root: str | os.PathLike, *, source: str) -> None:
    """The project's review entries (its drafts, without their diffs) as a fact for every explorer."""
    entries = await review.list_reviews(project_root, lightweight=True)
    await publish_review_state_changed(project_root, {"entries": entries}, source=source)


async def _publish_drafts(root: str) -> None:
    """Publishes the project's drafts, reading again while changes came in meanwhile."""
    try:
        while True:
            _draft_rereads.discard(root)
            files, _dirs = await asyncio.to_thread(file_ops._get_draft_index_snapshot, root)
            if _published_draft_files.get(root) != files:
                _published_draft_files[root] = frozenset(files)
                await publish_draft_state_changed(root, {"drafts": {rel: {"unsaved": True} for rel in sorted(files)}},
                                                  source=DRAFTS_SOURCE)
                await publish_review_state(root, source=DRAFTS_SOURCE)
            if root not in _draft_rereads:
                return
    except asyncio.CancelledError:
        raise
    except Exception as error:
        logger.warning("[explorer_drafts] publication failed project=%s error=%s", root, error)
    finally:
        if _draft_publications.get(root) is asyncio.current_task():
            del _draft_publications[root]


def notify_draft_state_changed(project: str | os.PathLike) -> None:
    """A project's drafts changed: its cached draft index is stale, and the explorers are told
    which files hold drafts once that set has changed. Call it on the loop; elsewhere only the
    cache is marked."""
    file_ops.mark_draft_cache_dirty(project)
    try:
        loop = asyncio.get_running_loop()
    except RuntimeError:
        return
    root = _normalize_project_path(project)
    if root in _draft_publications:
        _draft_rereads.add(root)
        return
    _draft_publications[root] = loop.create_task(_publish_drafts(root), name="explorer_draft_state")


async def _update_git_status(root: str, project_generation: int | None, source: str,
                             selection_revision: str | None, delay: float) -> None:
    me = asyncio.current_task()
    try:
        while True:
            if delay > 0:
                await asyncio.sleep(delay)
            _git_rereads.discard(root)
            _reading_git_status[root] = me
            snapshot = await asyncio.to_thread(git_status.read_live_snapshot, root)
            decorations, status = git_status.build_git_status_payloads(root, snapshot,
                                                                       selection_revision=selection_revision)
            await event_bus.publish(event_bus.build_event(
                EventType.GitSnapshotChanged, project_root=root, project_generation=project_generation,
                source=source, payload={"decorations": decorations, "status": status}))
            if root not in _git_rereads:
                return
            delay = FILES_CHANGED_SETTLE_SECONDS
    except asyncio.CancelledError:
        raise
    except Exception as error:
        logger.warning("[explorer_git_status] update failed project=%s source=%s error=%s", root, source, error)
    finally:
        if _reading_git_status.get(root) is me:
            del _reading_git_status[root]
        if _pending_git_updates.get(root) is me:
            del _pending_git_updates[root]


def cancel_git_status_update(project_root: str | os.PathLike) -> None:
    """Drops the project's scheduled status read: it may have begun before a change whose own status
    is being sent, and published after it, it would bring back what the change undid."""
    root = _normalize_project_path(project_root)
    _git_rereads.discard(root)
    task = _pending_git_updates.pop(root, None)
    if task is not None:
        task.cancel()


def follow_files_changed(project_root: str, *, project_generation: int | None, source: str) -> None:
    """Files of the project changed on disk (its git snapshot is marked stale): the status is read and
    published once the burst settled. A read yet to begin sees these changes too; one under way is
    followed by one more. Call it on the loop."""
    root = _normalize_project_path(project_root)
    pending = _pending_git_updates.get(root)
    if pending is None:
        schedule_git_status_update(root, project_generation=project_generation, source=source,
                                   selection_revision=None, delay=FILES_CHANGED_SETTLE_SECONDS)
    elif _reading_git_status.get(root) is pending:
        _git_rereads.add(root)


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
