"""The explorer's file services: the current project root, published as the project root state
holds it, paths relative to a project, and the marks that tell the git and draft caches a file
changed under them."""

import os
import threading
import time
from collections.abc import Callable, Iterable, Iterator, Mapping
from pathlib import Path
from typing import Any, TypedDict

from app.apps.code_zov.explorer import project_root_state
from app.libs.log_lines import trace_line
from app.libs.resolved_roots import resolved_root


def get_project_root() -> Path:
    return project_root_state.get_project_root()


def set_project_root(project_root: str) -> Path:
    return project_root_state.set_project_root(project_root)


def _normalize_rel_path(project_root: str | Path, raw_path: str) -> str:
    """`raw_path` (relative to the root unless absolute, links followed) relative to the resolved
    root, with "/" separators. ValueError "path required" or "Path outside project root"."""
    if not raw_path:
        raise ValueError("path required")
    root = Path(resolved_root(project_root))
    resolved = (root / raw_path).resolve(strict=False)
    if not resolved.is_relative_to(root):
        raise ValueError("Path outside project root")
    return resolved.relative_to(root).as_posix()


class ExplorerEntry(TypedDict):
    name: str
    rel: str
    kind: str
    mtime: int
    size: int
    mode: str
    ext: str
    gitStatus: str
    gitFlags: list[str]
    actualGitStatus: str
    actualGitFlags: list[str]
    isExecutable: bool
    isSymlink: bool
    hasDraft: bool


class ExplorerListing(TypedDict):
    cwd: str
    entries: list[ExplorerEntry]


_LIST_DIR_REPORT_MS = 50.0


def _resolved(path: str | os.PathLike) -> Path:
    return Path(os.path.expanduser(os.fspath(path))).resolve(strict=False)


def _field(record: Mapping[str, Any], key: str, kind: type | tuple[type, ...]) -> Any:
    """The value of `key` when present and not null; a value of another kind fails the conversion."""
    value = record.get(key)
    if value is None:
        return None
    if not isinstance(value, kind) or (kind is int and isinstance(value, bool)):
        raise TypeError(f"{key} has the wrong type: {type(value).__name__}")
    return value


def _int_field(record: Mapping[str, Any], key: str) -> int | None:
    value = record.get(key)
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{key} has the wrong type: {type(value).__name__}")
    return value


def _explorer_entry_kind(entry: Mapping[str, Any]) -> str:
    kind = _field(entry, "type", str) or _field(entry, "kind", str) or "file"
    return "dir" if kind == "directory" else "file"


def _mode_bits(raw_mode: Any) -> int:
    if isinstance(raw_mode, int) and not isinstance(raw_mode, bool):
        return raw_mode & 0o7777
    if isinstance(raw_mode, str):
        try:
            return int(raw_mode, 8 if raw_mode.startswith("0") else 10) & 0o7777
        except ValueError:
            return 0
    return 0


def _entry_mtime(entry: Mapping[str, Any]) -> int:
    mtime = _int_field(entry, "mtime")
    if mtime is not None:
        return mtime
    mtime_ms = _int_field(entry, "mtimeMs")
    return int(mtime_ms / 1000) if mtime_ms is not None else 0


def _entry_size(entry: Mapping[str, Any]) -> int:
    return _int_field(entry, "size") or 0


def _extension(name: str) -> str:
    stem = name.lstrip(".")
    return stem.rsplit(".", 1)[1] if "." in stem else ""


def _entry_rel(entry: Mapping[str, Any], root: Path) -> str | None:
    rel = _field(entry, "relativePath", str)
    if rel:
        return rel
    path = _field(entry, "path", str) or ""
    if not path:
        return None
    try:
        return Path(path).relative_to(root).as_posix()
    except ValueError:
        return None


def explorer_listing_from_fs_directory_listing(listing: Mapping[str, Any]) -> ExplorerListing:
    """The explorer's view of one file-service listing, decorated from the git and draft caches only."""
    from app.apps.code_zov.explorer.services import git_comparison
    root = _resolved(_field(listing, "root", str) or get_project_root())
    # A relative listing path (the service echoes "." for the root) is taken against the root.
    directory = _resolved(root / os.path.expanduser(_field(listing, "path", str) or root))
    if directory == root:
        cwd = "."
    elif directory.is_relative_to(root):
        cwd = directory.relative_to(root).as_posix()
    else:
        raise ValueError("dir outside project root")
    draft_files, draft_dirs = _get_draft_index_snapshot(root)
    actual_map = git_comparison.actual_statuses(_git_service().get_cached_snapshot(root))
    base_map = git_comparison.cached_statuses(root)
    actual_index, base_index = _status_index(actual_map), _status_index(base_map)
    children = listing.get("entries")
    if children is None:
        children = []
    if not isinstance(children, list):
        raise TypeError(f"entries has the wrong type: {type(children).__name__}")
    entries: list[ExplorerEntry] = []
    for child in children:
        if not isinstance(child, Mapping):
            raise TypeError(f"entry has the wrong type: {type(child).__name__}")
        rel = _entry_rel(child, root)
        if rel is None:
            continue
        kind = _explorer_entry_kind(child)
        bits = _mode_bits(_int_field(child, "mode"))
        name = _field(child, "name", str) or ("" if rel == "." else rel.rsplit("/", 1)[-1])
        entries.append({
            "name": name,
            "rel": rel,
            "kind": kind,
            "mtime": _entry_mtime(child),
            "size": _entry_size(child),
            "mode": f"0o{bits:o}",
            "ext": _extension(name) if kind == "file" else "",
            "gitStatus": _derive_git_status(rel, kind, base_map, base_index),
            "gitFlags": _derive_git_flags(rel, kind, base_map, base_index),
            "actualGitStatus": _derive_git_status(rel, kind, actual_map, actual_index),
            "actualGitFlags": _derive_git_flags(rel, kind, actual_map, actual_index),
            "isExecutable": bool(bits & 0o100),
            "isSymlink": _field(child, "isSymlink", bool) is True,
            "hasDraft": rel in (draft_files if kind == "file" else draft_dirs),
        })
    entries.sort(key=lambda entry: (entry["kind"] != "dir", entry["name"].lower()))
    return {"cwd": cwd, "entries": entries}


def list_dir(rel: str = ".", root: str | None = None) -> ExplorerListing:
    """`root` names the project acted on, else the current one (as for every operation here)."""
    started = time.perf_counter()
    listing = explorer_listing_from_fs_directory_listing(_fs_client().list_directory(rel, root=root))
    elapsed_ms = (time.perf_counter() - started) * 1000
    if elapsed_ms > _LIST_DIR_REPORT_MS:
        trace_line(f"[list_dir] {rel}: total={elapsed_ms:.1f}ms, entries={len(listing['entries'])}")
    return listing


_OUTLINE_STATUSES = frozenset({"modified", "staged", "staged_modified", "added", "deleted", "renamed", "conflict"})
_STAGED_STATUSES = frozenset({"staged", "staged_modified", "added"})
_STATUS_PRIORITY = ("conflict", "staged_modified", "deleted", "staged", "added", "modified", "renamed", "untracked",
                    "ignored", "clean")
_FLAG_ORDER = ("modified", "staged", "untracked", "conflict")


class GitNodeDecoration(TypedDict):
    gitStatus: str
    gitFlags: list[str]


def _git_service():
    from app.apps.code_zov.worker_services import git_service
    return git_service


def _git_flags_for_status(status: str) -> set[str]:
    flags = set()
    if status in _OUTLINE_STATUSES:
        flags.add("modified")
    if status in _STAGED_STATUSES:
        flags.add("staged")
    if status in ("untracked", "conflict"):
        flags.add(status)
    return flags


def _ordered_git_flags(flags: Iterable[str]) -> list[str]:
    present = set(flags)
    return [flag for flag in _FLAG_ORDER if flag in present]


def _primary_git_status_from_flags(flags: list[str]) -> str:
    if "modified" in flags:
        return "modified"
    return "untracked" if "untracked" in flags else "clean"


def build_git_tree_decorations(status_map: Mapping[str, str]) -> dict[str, GitNodeDecoration]:
    """Every changed path with its own status, and each folder above it up to "." with the flags of
    everything below."""
    result: dict[str, GitNodeDecoration] = {}
    folder_flags: dict[str, set[str]] = {}
    for path, status in status_map.items():
        stripped = path.strip("/")
        if not stripped or not status or status == "clean":
            continue
        result[stripped] = {"gitStatus": status, "gitFlags": [status]}
        flags = _git_flags_for_status(status)
        parts = stripped.split("/")
        for i in range(1, len(parts)):
            folder_flags.setdefault("/".join(parts[:i]), set()).update(flags)
        folder_flags.setdefault(".", set()).update(flags)
    for key, flags in folder_flags.items():
        ordered = _ordered_git_flags(flags)
        result[key] = {"gitStatus": _primary_git_status_from_flags(ordered), "gitFlags": ordered}
    return result


def _statuses_for_prefix(rel_path: str, status_map: Mapping[str, str]) -> Iterator[str]:
    prefix = rel_path.rstrip("/") + "/"
    return (status for path, status in status_map.items() if path == rel_path or path.startswith(prefix))


def _status_index(status_map: Mapping[str, str]) -> dict[str, set[str]]:
    """For every folder key, the statuses of the map's paths below it (those beginning with the key
    and "/"): a listing's folders then cost one lookup each instead of a scan of the map."""
    index: dict[str, set[str]] = {}
    for path, status in status_map.items():
        slash = path.find("/")
        while slash != -1:
            index.setdefault(path[:slash], set()).add(status)
            slash = path.find("/", slash + 1)
    return index


def _folder_statuses(rel_path: str, status_map: Mapping[str, str],
                     index: Mapping[str, set[str]] | None) -> Iterable[str]:
    if index is None:
        return _statuses_for_prefix(rel_path, status_map)
    below = index.get(rel_path.rstrip("/"), set())
    own = status_map.get(rel_path)
    return below | {own} if own is not None else below


def _derive_git_status(rel_path: str, kind: str, status_map: Mapping[str, str],
                       index: Mapping[str, set[str]] | None = None) -> str:
    if not rel_path or kind == "file":
        return status_map.get(rel_path) or "clean"
    own = status_map.get(rel_path)
    if own and own in _OUTLINE_STATUSES:
        return "modified"
    untracked = False
    for status in _folder_statuses(rel_path, status_map, index):
        if status in _OUTLINE_STATUSES:
            return "modified"
        untracked = untracked or status == "untracked"
    return "untracked" if untracked else "clean"


def _derive_git_flags(rel_path: str, kind: str, status_map: Mapping[str, str],
                      index: Mapping[str, set[str]] | None = None) -> list[str]:
    if kind == "file":
        status = status_map.get(rel_path) or "clean"
        return [] if status == "clean" else [status]
    statuses = set(_folder_statuses(rel_path, status_map, index))
    flags = []
    if statuses & _OUTLINE_STATUSES:
        flags.append("modified")
    if "untracked" in statuses:
        flags.append("untracked")
    if statuses & _STAGED_STATUSES:
        flags.append("staged")
    if "conflict" in statuses:
        flags.append("conflict")
    return flags


def _select_highest_priority(statuses: Iterable[str]) -> str:
    present = set(statuses)
    return next((status for status in _STATUS_PRIORITY if status in present), "clean")


def get_git_statuses_for_root(project_root: str | Path) -> dict[str, str]:
    return _git_service().get_statuses_for_root(project_root)


def get_all_git_statuses() -> dict[str, str]:
    return get_git_statuses_for_root(get_project_root())


def mark_git_cache_dirty(project_root: str | Path | None = None) -> None:
    """Marks the root's cached git snapshot stale (every root's when none is given)."""
    _git_service().mark_status_cache_dirty(project_root)


DRAFT_INDEX_CACHE_TTL_SECONDS = 2.0


class DraftCacheEntry(TypedDict):
    files: set[str]
    dirs: set[str]
    timestamp: float
    monotonic: float


_STATE_LOCK = threading.RLock()
_DRAFT_INDEX_CACHE: dict[str, DraftCacheEntry] = {}
# Invalidations per root key and of the whole cache: a load that saw either move while it ran
# must not store what it read before the change.
_DRAFT_MARKS: dict[str, int] = {}
_DRAFT_DROPS = 0


def _draft_root_key(project_root: str | Path) -> str:
    return resolved_root(project_root)


def _load_draft_index(key: str) -> tuple[set[str], set[str]]:
    from app.apps.code_zov.draft_index_sidecar import DraftIndexSidecar
    try:
        index = DraftIndexSidecar.load_or_create(key)
        index.reload()
        result = index.snapshot()
    except Exception:
        return set(), set()
    if (isinstance(result, tuple) and len(result) == 2 and isinstance(result[0], set)
            and isinstance(result[1], set)):
        return result
    return set(), set()


def _get_draft_index_snapshot(project_root: str | Path) -> tuple[set[str], set[str]]:
    """The draft index's (files, folders) of the root, loaded at most once per 2 s (monotonic)
    unless invalidated."""
    key = _draft_root_key(project_root)
    now = time.time()
    began = time.monotonic()
    with _STATE_LOCK:
        entry = _DRAFT_INDEX_CACHE.get(key)
        if entry is not None and began - entry["monotonic"] < DRAFT_INDEX_CACHE_TTL_SECONDS:
            return entry["files"], entry["dirs"]
        marks, drops = _DRAFT_MARKS.get(key, 0), _DRAFT_DROPS
    files, dirs = _load_draft_index(key)
    with _STATE_LOCK:
        if _DRAFT_MARKS.get(key, 0) == marks and _DRAFT_DROPS == drops:
            _DRAFT_INDEX_CACHE[key] = {"files": files, "dirs": dirs, "timestamp": now, "monotonic": began}
    return files, dirs


def mark_draft_cache_dirty(project_root: str | Path | None = None) -> None:
    """Drops the root's cached draft index (every root's when none is given)."""
    global _DRAFT_DROPS
    with _STATE_LOCK:
        if not project_root:
            _DRAFT_DROPS += 1
            _DRAFT_INDEX_CACHE.clear()
            return
        key = _draft_root_key(project_root)
        _DRAFT_MARKS[key] = _DRAFT_MARKS.get(key, 0) + 1
        _DRAFT_INDEX_CACHE.pop(key, None)


def _fs_client():
    # Reached at call time: loading the explorer's services does not load the pipe client.
    from app.apps.code_zov.explorer.services import fs_service_client
    return fs_service_client


def create_directory(parent_rel: str, name: str, root: str | None = None) -> dict[str, Any]:
    return _fs_client().create_directory(parent_rel, name, root=root)


def create_file(parent_rel: str, name: str, root: str | None = None) -> dict[str, Any]:
    return _fs_client().create_file(parent_rel, name, root=root)


def rename_entry(rel: str, new_name: str, root: str | None = None) -> dict[str, Any]:
    return _fs_client().rename_entry(rel, new_name, root=root)


def delete_entry(rel: str, root: str | None = None) -> dict[str, Any]:
    return _fs_client().delete_entry(rel, root=root)


def copy_entry(rel: str, dest_dir_path: str, root: str | None = None) -> dict[str, Any]:
    return _fs_client().copy_entry(rel, dest_dir_path, root=root)


def move_entry(rel: str, dest_dir_path: str, root: str | None = None) -> dict[str, Any]:
    return _fs_client().move_entry(rel, dest_dir_path, root=root)


def copy_entry_inbound(abs_source: str, dest_rel: str, root: str | None = None) -> dict[str, Any]:
    return _fs_client().copy_entry_inbound(abs_source, dest_rel, root=root)


def move_entry_inbound(abs_source: str, dest_rel: str, root: str | None = None) -> dict[str, Any]:
    return _fs_client().move_entry_inbound(abs_source, dest_rel, root=root)


def create_project(parent_path_str: str, name: str) -> dict[str, Any]:
    return _fs_client().create_project(parent_path_str, name)


def _batch(rels: list[str], operation: Callable[[str], dict[str, Any]]) -> dict[str, Any]:
    """One request per path, in order; a failed item is recorded and the next one still runs."""
    results: list[dict[str, Any]] = []
    for rel in rels:
        if not isinstance(rel, str):
            raise TypeError(f"batch path must be text, not {type(rel).__name__}")
        try:
            results.append({"rel": rel, "ok": True, "result": operation(rel)})
        except Exception as error:
            results.append({"rel": rel, "ok": False, "error": str(error)})
    return {"results": results}


def batch_delete(rels: list[str], root: str | None = None) -> dict[str, Any]:
    return _batch(rels, lambda rel: delete_entry(rel, root))


def batch_copy(rels: list[str], dest_dir_path: str, root: str | None = None) -> dict[str, Any]:
    return _batch(rels, lambda rel: copy_entry(rel, dest_dir_path, root))


def batch_move(rels: list[str], dest_dir_path: str, root: str | None = None) -> dict[str, Any]:
    return _batch(rels, lambda rel: move_entry(rel, dest_dir_path, root))
