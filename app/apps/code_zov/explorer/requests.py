"""The explorer's request table: for each message type, the context record its handler works with
and the handler. A handler module registers its requests when it is imported."""

from collections.abc import Awaitable, Callable, Mapping
from dataclasses import dataclass
from typing import Any

from app.apps.code_zov.explorer.transport.rpc_contract import register_explorer_rpc_method

JsonObject = dict[str, Any]
# None is no answer: the request is acknowledged with the default success.
RequestHandler = Callable[[Any, JsonObject], Awaitable[Mapping[str, Any] | None]]


@dataclass(frozen=True)
class ExplorerRequest:
    message_type: str
    context: type
    handler: RequestHandler


EXPLORER_REQUESTS: dict[str, ExplorerRequest] = {}


def register_explorer_request(method: str, message_type: str, context: type, handler: RequestHandler) -> None:
    known = EXPLORER_REQUESTS.get(message_type)
    if known is not None and known.handler is not handler:
        raise ValueError(f"explorer message type {message_type} already has a handler")
    register_explorer_rpc_method(method, message_type)
    EXPLORER_REQUESTS[message_type] = ExplorerRequest(message_type, context, handler)


def _field(params: Mapping[str, Any], key: str) -> Any:
    if key not in params:
        raise ValueError(f"invalid params: {key} is required")
    return params[key]


def text_param(params: Mapping[str, Any], key: str, *, default: str | None = None) -> str:
    value = params.get(key, default) if default is not None else _field(params, key)
    if not isinstance(value, str) or not value:
        raise ValueError(f"invalid params: {key} must be a non-empty string")
    return value


def optional_text_param(params: Mapping[str, Any], key: str) -> str | None:
    value = params.get(key)
    if value is None:
        return None
    if not isinstance(value, str):
        raise ValueError(f"invalid params: {key} must be a string")
    return value or None


def flag_param(params: Mapping[str, Any], key: str) -> bool:
    value = params.get(key, False)
    if not isinstance(value, bool):
        raise ValueError(f"invalid params: {key} must be true or false")
    return value


MAX_PATHS_PER_REQUEST = 10_000


def text_list_param(params: Mapping[str, Any], key: str) -> list[str]:
    value = _field(params, key)
    if (not isinstance(value, list) or len(value) > MAX_PATHS_PER_REQUEST
            or not all(isinstance(item, str) and item for item in value)):
        raise ValueError(f"invalid params: {key} must be a list of at most {MAX_PATHS_PER_REQUEST} "
                         "non-empty strings")
    return list(value)


def project_rel_list_param(params: Mapping[str, Any], key: str) -> list[str]:
    """Project-relative paths: none absolute, none climbing out through "..", so a request names
    only files of its project."""
    rels = text_list_param(params, key)
    for rel in rels:
        if rel.startswith("/") or "\0" in rel or ".." in rel.replace("\\", "/").split("/"):
            raise ValueError(f"invalid params: {key} holds a path outside the project: {rel}")
    return rels
