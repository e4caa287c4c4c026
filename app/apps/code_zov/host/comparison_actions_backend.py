"""The UI host's comparison base of the active project: read it, set it to a commit or branch (the
historical view: its changes computed once and installed for the explorer's listings), or go back
to HEAD. Every change is announced as the project's diff-base fact, which the explorer and the
editors follow."""

import asyncio
import os
from typing import Any

from app.apps.code_zov.explorer.services import git_comparison
from app.apps.code_zov.explorer.services.state_facts import publish_git_diff_base_changed
from app.apps.code_zov.stores import get_history_store
from app.apps.code_zov.worker_services import git_service
from app.libs.error_text import echoed

JsonObject = dict[str, Any]

MAX_REF_LENGTH = 256


def _active_project() -> str:
    project = get_history_store().get_active_project()
    if not isinstance(project, str) or not project.strip():
        raise ValueError("No active project selected")
    return os.path.realpath(os.path.expanduser(project))


def _ref(value: Any) -> str:
    # A ref is a commit id or a branch or tag name; never an option of the git service.
    if (not isinstance(value, str) or not value or len(value) > MAX_REF_LENGTH or value.startswith("-")
            or any(ch.isspace() or ord(ch) < 32 for ch in value)):
        raise ValueError("Comparison base must be a commit, branch or tag name")
    return value


def _historical(project: str, ref: str) -> git_comparison.Comparison:
    """The changes against `ref`, taken at the commit it names now; a ref that names no commit is
    refused before anything is stored."""
    commit = git_service.get_commit_info(project, ref)
    if commit is None:
        raise ValueError(f"Comparison base {ref} is not a commit of this repository")
    return git_comparison.compute(project, ref, commit.hash)


def _state(project: str) -> JsonObject:
    return {"ok": True, "mode": "git", "ref": git_comparison.selected_ref(project)}


async def handle_comparison_request(params: JsonObject, source_name: str) -> JsonObject:
    project = _active_project()
    action = params.get("action")
    if action == "get":
        return _state(project)
    if action == "reset":
        ref = git_comparison.HEAD
    elif action == "set":
        ref = _ref(params.get("ref"))
    else:
        raise ValueError(f"Unknown comparison action: {echoed(action)}")
    if ref != git_comparison.HEAD:
        comparison = await asyncio.to_thread(_historical, project, ref)
        git_comparison.install(project, comparison)
    get_history_store().set_diff_base(project, ref)
    await publish_git_diff_base_changed(project, ref=ref, refresh=True, source=f"{source_name}:comparison")
    return _state(project)
