"""The explorer's file services: the current project root, published as the project root state
holds it, paths relative to a project, and the marks that tell the git and draft caches a file
changed under them."""

from pathlib import Path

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
