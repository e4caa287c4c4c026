"""Putting files back to their committed text: each path is restored from HEAD through the git
service, announced to the project's explorers as restored, and the git status is sent again. As
every change of the working tree, it is refused while another base than HEAD is selected."""

import asyncio
import functools

from app.apps.code_zov.explorer.context import ExplorerGitHandlerContext as Context
from app.apps.code_zov.explorer.requests import JsonObject, project_rel_list_param, register_explorer_request
from app.apps.code_zov.explorer.services import file_ops, git_comparison
from app.apps.code_zov.explorer.services.state_facts import publish_git_path_restored
from app.apps.code_zov.worker_services import git_service

SOURCE = "explorer_git_restore"


async def restore(context: Context, params: JsonObject) -> JsonObject:
    paths = project_rel_list_param(params, "paths")
    restored: list[str] = []
    try:
        for path in paths:
            await asyncio.to_thread(git_comparison.head_action, context.project_root,
                                    functools.partial(git_service.restore_path, context.project_root, path))
            restored.append(path)
            await publish_git_path_restored(context.project_root, path=path, source=SOURCE)
    finally:
        if restored:
            file_ops.mark_git_cache_dirty(context.project_root)
            await context.broadcast_git_status()
    return {"restored": restored}


register_explorer_request("explorer.git.restore", "git_restore", Context, restore)
