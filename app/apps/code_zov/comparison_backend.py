"""What a project's files are compared against: git at the project's diff base. The comparison state
names the mode and ref; a file's selected baseline is its committed text at that ref."""

import os
from collections.abc import Callable
from typing import Any

from app.apps.code_zov.stores import get_history_store
from app.apps.code_zov.worker_services import git_service

JsonObject = dict[str, Any]


def _diff_base(project: str) -> str:
    return get_history_store().get_diff_base(project) or "HEAD"


def committed_text(project_root: str, abs_path: str, rev: str = "HEAD") -> str | None:
    """The file's text at `rev`, or none when it is not there or the path is not inside the root."""
    try:
        root = os.path.realpath(os.path.expanduser(project_root))
        path = os.path.realpath(os.path.expanduser(abs_path))
        relative = os.path.relpath(path, root)
    except Exception:
        return None
    if relative == "." or relative == ".." or relative.startswith(".." + os.sep) or os.path.isabs(relative):
        return None
    return git_service.read_head_blob_text(root, relative.replace(os.sep, "/"), rev=rev)


def comparison_state(project: str) -> JsonObject:
    return {"mode": "git", "ref": _diff_base(project)}


def selected_baseline(project: str, abs_path: str, read_disk_text: Callable[[str], str]) -> JsonObject:
    ref = _diff_base(project)
    text = committed_text(project, abs_path, ref)
    return {"path": abs_path, "ref": ref, "tracked": text is not None, "text": text if text is not None else ""}
