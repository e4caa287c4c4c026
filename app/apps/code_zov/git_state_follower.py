"""What git changes in the active project's repository from outside the app (a commit, a checkout, a
reset, a stage or a fetch made in a terminal) touches no file the project's watcher reports. The
repository's HEAD, its index, the refs HEAD names and the last fetch are looked at every
`INTERVAL_SECONDS`; once one of them has
changed, the project's git status is read again and published as `GitSnapshotChanged`, which the
explorers' marks, the file tabs and the editors' comparison follow."""

import asyncio
import logging
import os

from app.apps.code_zov.explorer.services import file_ops
from app.apps.code_zov.explorer.services.runtime_notifications import schedule_git_status_update
from app.apps.code_zov.stores import get_history_store
from app.apps.code_zov.worker_services import event_bus

logger = logging.getLogger(__name__)

INTERVAL_SECONDS = 1.0
SOURCE = "git_state_follower"

_task: asyncio.Task | None = None


def _read_text(path: str) -> str | None:
    try:
        with open(path, encoding="utf-8", errors="replace") as file:
            return file.read(4096).strip()
    except OSError:
        return None


def git_dirs(root: str) -> tuple[str, str] | None:
    """The repository's git directory and common directory, found from `root` upwards (a linked work
    tree's ".git" file names its own git directory, whose "commondir" names the main one)."""
    folder = os.path.abspath(root)
    while True:
        dot_git = os.path.join(folder, ".git")
        if os.path.isdir(dot_git):
            git_dir = dot_git
            break
        named = _read_text(dot_git) if os.path.isfile(dot_git) else None
        if named and named.startswith("gitdir:"):
            git_dir = os.path.join(folder, named[len("gitdir:"):].strip())
            break
        parent = os.path.dirname(folder)
        if parent == folder:
            return None
        folder = parent
    common = _read_text(os.path.join(git_dir, "commondir"))
    return git_dir, os.path.normpath(os.path.join(git_dir, common)) if common else git_dir


def _stamp(path: str) -> tuple[int, int, int] | None:
    try:
        stat = os.stat(path)
    except OSError:
        return None
    return stat.st_mtime_ns, stat.st_size, stat.st_ino


def repository_signature(root: str) -> tuple | None:
    """What changes when git moves HEAD or a branch, or writes the index; None outside a repository.
    Blocking: file system reads."""
    dirs = git_dirs(root)
    if dirs is None:
        return None
    git_dir, common = dirs
    head = _read_text(os.path.join(git_dir, "HEAD")) or ""
    # FETCH_HEAD: a fetch moves only remote-tracking refs, which the branch's distance from its
    # upstream follows.
    watched = [os.path.join(git_dir, "HEAD"), os.path.join(git_dir, "index"), os.path.join(common, "packed-refs"),
               os.path.join(git_dir, "FETCH_HEAD")]
    if head.startswith("ref:"):
        watched.append(os.path.join(common, head[len("ref:"):].strip()))
    return head, *(_stamp(path) for path in watched)


def _read(project: str | None) -> tuple[str | None, tuple | None]:
    return project, repository_signature(project) if project else None


async def _follow(followed: tuple[str | None, tuple | None]) -> None:
    history = get_history_store()
    while True:
        await asyncio.sleep(INTERVAL_SECONDS)
        project = history.get_active_project()
        try:
            before, followed = followed, await asyncio.to_thread(_read, project)
        except Exception as error:
            logger.debug("[git_state_follower] not read project=%s error=%s", project, error)
            continue
        # A project just opened was read by those who opened it.
        if project is None or before[0] != project or before[1] == followed[1]:
            continue
        file_ops.mark_git_cache_dirty(project)
        schedule_git_status_update(project, project_generation=event_bus.current_project_generation(project),
                                   source=SOURCE, selection_revision=None, delay=0)


def start_following_git_state() -> None:
    """Called on the loop once the worker runs, before it is ready: what git does from then on is
    followed. The first look is taken here (a few file system reads)."""
    global _task
    if _task is None or _task.done():
        try:
            first = _read(get_history_store().get_active_project())
        except Exception:
            first = (None, None)
        _task = asyncio.get_running_loop().create_task(_follow(first), name="git_state_follower")


def stop_following_git_state() -> None:
    global _task
    if _task is not None:
        _task.cancel()
        _task = None
