"""The snapshot a connecting explorer is sent first: the root listing, the open directories (stored
ones that still exist, then the caller's extras, which are remembered) and their listings; and the
stored open directories pruned of those that are gone."""

import asyncio
import logging
import os
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any

from app.apps.code_zov.explorer.context import EmitPersonal
from app.apps.code_zov.explorer.services.render_state.listings import (_sort_open_directories_for_replay,
                                                                       build_directory_listing,
                                                                       build_open_directory_listings)
from app.apps.code_zov.explorer.transport.connection_manager import abs_to_rel

logger = logging.getLogger("app.apps.code_zov.explorer.services.render_state")

JsonObject = dict[str, Any]


@dataclass(frozen=True)
class ExplorerBootstrapSnapshot:
    root_listing: JsonObject
    open_directories: list[str]
    open_directory_listings: list[JsonObject]


@dataclass(frozen=True)
class OpenDirectoryState:
    directories: list[str]
    changed: bool


def _resolved(path: str) -> str:
    return os.path.realpath(os.path.abspath(os.path.expanduser(path)))


# Per project root, the folders connecting explorers were told are open besides the stored ones
# (those of the file in front): a window takes every folder it is told as one the worker reports on,
# so files changed in these are listed again as in the stored ones. Touched on the loop only.
_told_open_directories: dict[str, set[str]] = {}


def told_open_directories(project_root: Any) -> list[str]:
    """The extra folders told open for the project, in the order they are listed."""
    return _sort_open_directories_for_replay(list(_told_open_directories.get(_resolved(os.fspath(project_root)), ())))


def _is_existing_project_directory(project_root: Any, rel: str) -> bool:
    if not rel:
        return False
    try:
        root = _resolved(os.fspath(project_root))
        candidate = _resolved(os.path.join(root, rel))
        if candidate != root and not candidate.startswith(root.rstrip(os.sep) + os.sep):
            return False
        return os.path.isdir(candidate)
    except Exception:
        return False


def _load_pruned_open_directory_state(project_root: Any) -> OpenDirectoryState:
    from app.apps.code_zov.project_sidecar import ProjectSidecar
    try:
        sidecar = ProjectSidecar.load_or_create(str(project_root))
        # Read, prune and write back as one step: an explorer storing a folder it just opened
        # between the read and the write would otherwise lose it.
        with sidecar.locked():
            stored = sidecar.get_open_directories()
            if not isinstance(stored, list) or not all(isinstance(rel, str) for rel in stored):
                raise TypeError("the stored open directories are not a list of text")
            pruned = [rel for rel in stored if _is_existing_project_directory(project_root, rel)]
            changed = pruned != stored
            if changed:
                sidecar.set_open_directories(pruned)
        if changed:
            sidecar.save()
            logger.info("[explorer_render_state] pruned missing open directories project=%s before=%s after=%s",
                        project_root, len(stored), len(pruned))
        return OpenDirectoryState(pruned, changed)
    except Exception as error:
        logger.warning("Failed to load Explorer open directories: %s", error)
        return OpenDirectoryState([], False)


def load_pruned_open_directories(project_root: Any) -> list[str]:
    return _load_pruned_open_directory_state(project_root).directories


def _merge_open_directories(base: list[str], extra: list[str]) -> list[str]:
    taken: dict[str, None] = {}
    for entry in [*base, *extra]:
        trimmed = entry.strip().strip("/")
        if trimmed:
            taken.setdefault(trimmed, None)
    return _sort_open_directories_for_replay(list(taken))


def _abs_paths_to_rels(project_root: str, abs_paths: list[str]) -> list[str]:
    rels: dict[str, None] = {}
    for path in abs_paths:
        rel = abs_to_rel(path, project_root)
        if rel:
            rels.setdefault(rel, None)
    return list(rels)


async def build_bootstrap_snapshot(project_root: Any, *, extra_open_directories: list[str] | None = None
                                   ) -> ExplorerBootstrapSnapshot:
    root_task = asyncio.ensure_future(build_directory_listing("."))
    dirs_task = asyncio.ensure_future(asyncio.to_thread(load_pruned_open_directories, project_root))
    try:
        await asyncio.wait((root_task, dirs_task), return_when=asyncio.FIRST_EXCEPTION)
    except asyncio.CancelledError:
        root_task.cancel()
        dirs_task.cancel()
        raise
    for task in (root_task, dirs_task):
        if task.done() and task.exception() is not None:
            # The other one's result, or its failure, is dropped.
            other = dirs_task if task is root_task else root_task
            other.add_done_callback(lambda done: done.cancelled() or done.exception())
            raise task.exception()
    root_listing, stored = root_task.result(), dirs_task.result()
    if not isinstance(root_listing, Mapping):
        raise TypeError(f"the root listing is a {type(root_listing).__name__}, not an object")
    if not isinstance(stored, list):
        raise TypeError(f"the open directories are a {type(stored).__name__}, not a list")
    directories = _merge_open_directories(stored, list(extra_open_directories or []))
    told = _told_open_directories.setdefault(_resolved(os.fspath(project_root)), set())
    told.update(rel for rel in directories if rel not in stored)
    listings = await build_open_directory_listings(directories)
    return ExplorerBootstrapSnapshot(dict(root_listing), directories, listings)


async def emit_bootstrap_snapshot(emit_personal: EmitPersonal, snapshot: ExplorerBootstrapSnapshot) -> None:
    await emit_personal("explorer.list.updated", snapshot.root_listing)
    await emit_personal("explorer.openDirs.updated", {"dirs": list(snapshot.open_directories), "hydrate": "backend"})
    for listing in snapshot.open_directory_listings:
        if not isinstance(listing, Mapping):
            raise TypeError(f"an open directory listing is a {type(listing).__name__}, not an object")
        await emit_personal("explorer.list.updated", listing)
