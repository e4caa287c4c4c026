"""The explorer's one current project root: the directory whose tree it lists, watches and works on.
Starts at the user's home directory; nothing is persisted."""

import os
import threading
from pathlib import Path

from app.libs.resolved_roots import forget_resolved_roots

_LOCK = threading.RLock()
_project_root = Path.home()


def set_project_root(path: str) -> Path:
    """Resolves `path` ("~" expanded, made absolute, links followed) and makes it the current root;
    ValueError when it is not an existing directory."""
    resolved = Path(os.path.expanduser(path)).resolve(strict=False)
    if not resolved.is_dir():
        raise ValueError("project path must be an existing directory")
    global _project_root
    with _LOCK:
        _project_root = resolved
    forget_resolved_roots()
    return resolved


def get_project_root() -> Path:
    with _LOCK:
        return _project_root
