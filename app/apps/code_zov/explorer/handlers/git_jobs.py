"""Requests that start or cancel the git service's long jobs. A started job is tracked by its op id,
in the connection's set and in the project sidecar, before it starts, so that its first progress
event already reaches this client and a reconnecting client picks it up again."""

import asyncio
from collections.abc import Callable
from typing import Any

from app.apps.code_zov.explorer.context import ExplorerGitHandlerContext as Context
from app.apps.code_zov.explorer.requests import (JsonObject, flag_param, optional_text_param,
                                                 register_explorer_request, text_param)
from app.apps.code_zov.project_sidecar import ProjectSidecar
from app.apps.code_zov.worker_services import git_service


def _track_in_sidecar(context: Context, op_id: str, tracked: bool) -> None:
    sidecar = ProjectSidecar.load_or_create(str(context.project_root))
    if tracked:
        sidecar.add_tracked_job(op_id)
    else:
        sidecar.remove_tracked_job(op_id)
    sidecar.save()


async def _start(context: Context, job_type: str, start: Callable[..., Any], **options: Any) -> JsonObject:
    op_id = git_service.new_git_job_op_id(job_type)
    context.tracked_job_ids.add(op_id)
    try:
        await asyncio.to_thread(_track_in_sidecar, context, op_id, True)
        return await asyncio.to_thread(start, context.project_root, op_id=op_id, **options)
    except BaseException:
        context.tracked_job_ids.discard(op_id)
        await asyncio.shield(asyncio.to_thread(_track_in_sidecar, context, op_id, False))
        raise


def _depth(params: JsonObject) -> int | None:
    depth = params.get("depth")
    if depth is not None and (isinstance(depth, bool) or not isinstance(depth, int) or depth < 0):
        raise ValueError("invalid params: depth must be a non-negative integer")
    return depth


async def push(context: Context, params: JsonObject) -> JsonObject:
    return await _start(context, "git_push", git_service.start_push_job, remote=text_param(params, "remote"),
                        branch=optional_text_param(params, "branch"), force=flag_param(params, "force"))


async def pull(context: Context, params: JsonObject) -> JsonObject:
    return await _start(context, "git_pull", git_service.start_pull_job, remote=text_param(params, "remote"),
                        branch=optional_text_param(params, "branch"), rebase=flag_param(params, "rebase"))


async def clone(context: Context, params: JsonObject) -> JsonObject:
    return await _start(context, "git_clone", git_service.start_clone_job, url=text_param(params, "url"),
                        destination=text_param(params, "destination"),
                        branch=optional_text_param(params, "branch"), depth=_depth(params))


async def cancel(context: Context, params: JsonObject) -> JsonObject:
    return await asyncio.to_thread(git_service.cancel_git_job, context.project_root,
                                   job_id=text_param(params, "jobId"), reason=optional_text_param(params, "reason"))


for _method, _message_type, _handler in (
        ("explorer.git.push", "git_push", push),
        ("explorer.git.pull", "git_pull", pull),
        ("explorer.git.clone", "git_clone", clone),
        ("explorer.git.cancelJob", "git_cancel_job", cancel)):
    register_explorer_request(_method, _message_type, Context, _handler)
