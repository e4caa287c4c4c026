"""Branch and remote requests of the UI host, always on the active project's repository, through the
git service client. Each request first points the explorer's root at the active project; each change
marks the explorer's git cache dirty. The client's calls block until the server answers (a checkout
may take long), so they run on a worker thread, and the loop serves every other connection
meanwhile."""

import asyncio
from pathlib import Path
from typing import Any

from app.apps.code_zov.explorer.services.file_ops import mark_git_cache_dirty, set_project_root
from app.apps.code_zov.stores import get_history_store
from app.apps.code_zov.worker_services.git_service import (GitBranches, add_remote, checkout_branch, create_branch,
                                                           get_origin_url, list_branches, without_password)

JsonObject = dict[str, Any]


def _string_param(params: JsonObject, key: str) -> str | None:
    value = params.get(key)
    return value.strip() if isinstance(value, str) and value.strip() else None


def _active_project_root() -> Path:
    active = get_history_store().get_active_project()
    if not active:
        raise ValueError("No project selected")
    root = Path(active).expanduser()
    if not root.exists():
        raise FileNotFoundError(f'Project "{active}" not found')
    set_project_root(str(root))
    return root


def _branches_payload(info: GitBranches) -> JsonObject:
    return {"current": info.current, "branches": list(info.branches)}


async def handle_host_git_branches_list_request(params: JsonObject, *, source_name: str) -> JsonObject:
    return _branches_payload(await asyncio.to_thread(list_branches, _active_project_root()))


async def handle_host_git_branch_checkout_request(params: JsonObject, *, source_name: str) -> JsonObject:
    name = _string_param(params, "name")
    if name is None:
        raise ValueError("Branch name required")
    root = _active_project_root()
    info = await asyncio.to_thread(checkout_branch, root, name)
    mark_git_cache_dirty(root)
    return _branches_payload(info)


async def handle_host_git_branch_create_request(params: JsonObject, *, source_name: str) -> JsonObject:
    name = _string_param(params, "name")
    if name is None:
        raise ValueError("Branch name required")
    root = _active_project_root()
    info = await asyncio.to_thread(create_branch, root, name)
    mark_git_cache_dirty(root)
    return _branches_payload(info)


async def handle_host_git_remote_add_request(params: JsonObject, *, source_name: str) -> JsonObject:
    name, url = _string_param(params, "name"), _string_param(params, "url")
    if name is None or url is None:
        raise ValueError("Name and URL required")
    root = _active_project_root()
    await asyncio.to_thread(add_remote, root, name, url)
    # A password typed into the URL stays in git's configuration only: not in the history, not in the answer.
    origin = without_password(await asyncio.to_thread(get_origin_url, root))
    get_history_store().set_project_origin(str(root), origin)
    mark_git_cache_dirty(root)
    return {"ok": True, "origin": origin or ""}
