"""The short-lived cache of git diffs, keyed by the resolved project root and the file's path
relative to it."""

import os
import threading
from typing import Any

_lock = threading.Lock()
_diff_cache: dict[tuple[str, str], Any] = {}


def _root_text(project_root: str | os.PathLike) -> str:
    return os.path.realpath(os.path.expanduser(project_root))


def invalidate_diff_cache(project_root: str | os.PathLike | None = None, rel_path: str | None = None) -> None:
    """Both arguments: one file's diffs; the root alone: every diff of that root; neither: all."""
    with _lock:
        if project_root is None:
            _diff_cache.clear()
            return
        root = _root_text(project_root)
        for key in [key for key in _diff_cache if key[0] == root and (rel_path is None or key[1] == rel_path)]:
            del _diff_cache[key]
