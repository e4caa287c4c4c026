"""Requests of the file tree: listings, file operations and their batches, and the tree's git
status and decorations. The services block on pipe round trips, so they run on worker threads."""

import asyncio
import os
from collections.abc import Callable
from typing import Any

from app.apps.code_zov.explorer.context import ExplorerFileTreeHandlerContext as Context
from app.apps.code_zov.explorer.requests import (JsonObject, register_explorer_request, text_list_param,
                                                 text_param)
from app.apps.code_zov.explorer.services import file_ops
from app.apps.code_zov.explorer.transport import rpc_emit


def _text(key: str, default: str | None = None) -> Callable[[JsonObject], str]:
    return lambda params: text_param(params, key, default=default)


def _texts(key: str) -> Callable[[JsonObject], list[str]]:
    return lambda params: text_list_param(params, key)


def _service(call: Callable[..., Any], *arguments: Callable[[JsonObject], Any]):
    """A handler calling `call` off the loop with the arguments read from the params in order, on the
    asking connection's project: the one it is registered under, which the worker's current root
    may have left without a switch (another window connecting after the active project changed)."""
    async def handler(context: Context, params: JsonObject) -> JsonObject:
        return await asyncio.to_thread(call, *(read(params) for read in arguments), root=str(context.project_root))
    return handler


async def create_project(context: Context, params: JsonObject) -> JsonObject:
    """Makes a folder where the person names it, in no project."""
    return await asyncio.to_thread(file_ops.create_project, text_param(params, "parent"), text_param(params, "name"))


def _moved_to(context: Context, rel: str, result: JsonObject, folder: str) -> str:
    """Where a move put `rel`, relative to the project: the service's new path, else its name in
    `folder` (relative, or absolute inside the project)."""
    new_rel = result.get("new_rel")
    if isinstance(new_rel, str) and new_rel:
        return new_rel
    if os.path.isabs(folder):
        folder = os.path.relpath(folder, context.project_root)
    return os.path.normpath(os.path.join(folder, os.path.basename(rel.rstrip("/"))))


async def _tell_moved(project_root: str, moves: list[tuple[str, str]]) -> None:
    """Every window of the project whose files moved hears of it, so that its tabs follow whichever
    window asked; no other project's window does, even when none of this one's is left to tell."""
    told = [{"from": old, "to": new} for old, new in moves if old != new]
    if told:
        await rpc_emit.emit_registered_project_explorer_rpc_notification(project_root, "explorer.files.moved",
                                                                          {"moves": told})


# The three act on the asking connection's project, as every operation here does, and tell its windows.
async def rename_entry(context: Context, params: JsonObject) -> JsonObject:
    rel, root = text_param(params, "path"), str(context.project_root)
    renamed = await asyncio.to_thread(file_ops.rename_entry, rel, text_param(params, "newName"), root)
    await _tell_moved(root, [(rel, renamed["new_rel"])])
    return renamed


async def move_entry(context: Context, params: JsonObject) -> JsonObject:
    rel, folder, root = text_param(params, "path"), text_param(params, "destination"), str(context.project_root)
    moved = await asyncio.to_thread(file_ops.move_entry, rel, folder, root)
    await _tell_moved(root, [(rel, _moved_to(context, rel, moved, folder))])
    return moved


async def batch_move(context: Context, params: JsonObject) -> JsonObject:
    rels, folder = text_list_param(params, "paths"), text_param(params, "destination")
    root = str(context.project_root)
    moved = await asyncio.to_thread(file_ops.batch_move, rels, folder, root)
    await _tell_moved(root, [(item["rel"], _moved_to(context, item["rel"], item["result"], folder))
                             for item in moved["results"] if item["ok"]])
    return moved


async def git_statuses(context: Context, params: JsonObject) -> JsonObject:
    return {"statuses": await asyncio.to_thread(file_ops.get_git_statuses_for_root, context.project_root)}


async def git_tree_decorations(context: Context, params: JsonObject) -> JsonObject:
    statuses = await asyncio.to_thread(file_ops.get_git_statuses_for_root, context.project_root)
    return {"decorations": file_ops.build_git_tree_decorations(statuses)}


for _method, _message_type, _handler in (
        ("explorer.list", "list_dir", _service(file_ops.list_dir, _text("path", "."))),
        ("explorer.file.createDirectory", "create_directory",
         _service(file_ops.create_directory, _text("parent", "."), _text("name"))),
        ("explorer.file.createFile", "create_file", _service(file_ops.create_file, _text("parent", "."), _text("name"))),
        ("explorer.file.rename", "rename_entry", rename_entry),
        ("explorer.file.delete", "delete_entry", _service(file_ops.delete_entry, _text("path"))),
        ("explorer.file.copy", "copy_entry", _service(file_ops.copy_entry, _text("path"), _text("destination"))),
        ("explorer.file.move", "move_entry", move_entry),
        ("explorer.file.copyInbound", "copy_entry_inbound",
         _service(file_ops.copy_entry_inbound, _text("source"), _text("destination", "."))),
        ("explorer.file.moveInbound", "move_entry_inbound",
         _service(file_ops.move_entry_inbound, _text("source"), _text("destination", "."))),
        ("explorer.project.create", "create_project", create_project),
        ("explorer.batch.delete", "batch_delete", _service(file_ops.batch_delete, _texts("paths"))),
        ("explorer.batch.copy", "batch_copy", _service(file_ops.batch_copy, _texts("paths"), _text("destination"))),
        ("explorer.batch.move", "batch_move", batch_move),
        ("explorer.git.statuses", "git_statuses", git_statuses),
        ("explorer.git.treeDecorations", "git_tree_decorations", git_tree_decorations)):
    register_explorer_request(_method, _message_type, Context, _handler)
