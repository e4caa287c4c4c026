"""Requests of the explorer's history panel, answered by the socket's own history projection."""

from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any

from app.apps.code_zov.explorer.requests import JsonObject, register_explorer_request, text_param
from app.apps.code_zov.explorer.services.history_projection import ExplorerHistory


@dataclass(frozen=True)
class ExplorerHistoryHandlerContext:
    history: ExplorerHistory
    client_instance_id: str


def _count_param(params: Mapping[str, Any], key: str) -> int:
    value = params.get(key)
    if not isinstance(value, int) or isinstance(value, bool) or value < 0:
        raise ValueError(f"invalid params: {key} must be a non-negative integer")
    return value


async def open_history(context: ExplorerHistoryHandlerContext, params: JsonObject) -> JsonObject:
    return context.history.open()


async def more_history(context: ExplorerHistoryHandlerContext, params: JsonObject) -> JsonObject:
    return await context.history.more(_count_param(params, "generation"))


async def history_files(context: ExplorerHistoryHandlerContext, params: JsonObject) -> JsonObject:
    return await context.history.files(_count_param(params, "generation"), text_param(params, "commit"),
                                       _count_param(params, "offset"))


async def prepare_history_open(context: ExplorerHistoryHandlerContext, params: JsonObject) -> JsonObject:
    ticket = await context.history.prepare_open(_count_param(params, "generation"), text_param(params, "commit"),
                                                _count_param(params, "index"), context.client_instance_id)
    return {"ticket": ticket}


async def close_history(context: ExplorerHistoryHandlerContext, params: JsonObject) -> None:
    await context.history.close()


for _method, _message_type, _handler in (
        ("explorer.history.open", "history_open", open_history),
        ("explorer.history.more", "history_more", more_history),
        ("explorer.history.files", "history_files", history_files),
        ("explorer.history.prepareOpen", "history_prepare_open", prepare_history_open),
        ("explorer.history.close", "history_close", close_history)):
    register_explorer_request(_method, _message_type, ExplorerHistoryHandlerContext, _handler)
