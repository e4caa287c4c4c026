"""The edit tracker's project root: the root under which edits are tracked."""

import os
import threading

_lock = threading.Lock()
_project_root: str | os.PathLike | None = None
_project_root_resolved: str | None = None


def set_project_root(root: str | os.PathLike) -> None:
    global _project_root, _project_root_resolved
    resolved = os.path.realpath(os.path.expanduser(root))
    with _lock:
        _project_root = root
        _project_root_resolved = resolved
