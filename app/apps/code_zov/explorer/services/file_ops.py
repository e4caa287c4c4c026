"""The explorer's file services: the current project root, published as the project root state
holds it, paths relative to a project, and the marks that tell the git and draft caches a file
changed under them."""

from collections.abc import Callable
from pathlib import Path
from typing import Any

from app.apps.code_zov.explorer import project_root_state


def get_project_root() -> Path:
    return project_root_state.get_project_root()


def set_project_root(project_root: str) -> Path:
    return project_root_state.set_project_root(project_root)


def _normalize_rel_path(project_root: str | Path, raw_path: str) -> str:
    """`raw_path` (relative to the root unless absolute, links followed) relative to the resolved
    root, with "/" separators. ValueError "path required" or "Path outside project root"."""
    if not raw_path:
        raise ValueError("path required")
    root = Path(project_root).resolve(strict=False)
    resolved = (root / raw_path).resolve(strict=False)
    if not resolved.is_relative_to(root):
        raise ValueError("Path outside project root")
    return resolved.relative_to(root).as_posix()


def mark_git_cache_dirty(project_root: str | Path | None = None) -> None:
    """Marks the project's cached git status stale. No git status is cached in this build."""


def mark_draft_cache_dirty(project_root: str | Path | None = None) -> None:
    """Drops the project's cached draft index. No draft index is cached in this build."""


def _fs_client():
    # Reached at call time: loading the explorer's services does not load the pipe client.
    from app.apps.code_zov.explorer.services import fs_service_client
    return fs_service_client


def create_directory(parent_rel: str, name: str) -> dict[str, Any]:
    return _fs_client().create_directory(parent_rel, name)


def create_file(parent_rel: str, name: str) -> dict[str, Any]:
    return _fs_client().create_file(parent_rel, name)


def rename_entry(rel: str, new_name: str) -> dict[str, Any]:
    return _fs_client().rename_entry(rel, new_name)


def delete_entry(rel: str) -> dict[str, Any]:
    return _fs_client().delete_entry(rel)


def copy_entry(rel: str, dest_dir_path: str) -> dict[str, Any]:
    return _fs_client().copy_entry(rel, dest_dir_path)


def move_entry(rel: str, dest_dir_path: str) -> dict[str, Any]:
    return _fs_client().move_entry(rel, dest_dir_path)


def copy_entry_inbound(abs_source: str, dest_rel: str) -> dict[str, Any]:
    return _fs_client().copy_entry_inbound(abs_source, dest_rel)


def move_entry_inbound(abs_source: str, dest_rel: str) -> dict[str, Any]:
    return _fs_client().move_entry_inbound(abs_source, dest_rel)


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


def batch_delete(rels: list[str]) -> dict[str, Any]:
    return _batch(rels, delete_entry)


def batch_copy(rels: list[str], dest_dir_path: str) -> dict[str, Any]:
    return _batch(rels, lambda rel: copy_entry(rel, dest_dir_path))


def batch_move(rels: list[str], dest_dir_path: str) -> dict[str, Any]:
    return _batch(rels, lambda rel: move_entry(rel, dest_dir_path))
