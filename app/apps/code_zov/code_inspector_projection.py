"""The code inspector's current state (one code query for one target) in one slot of the app,
handed out as private copies so that a snapshot does not change with the live record."""

import copy
from typing import Any, Literal, TypedDict

JsonObject = dict[str, Any]
CodeInspectorStatus = Literal["loading", "ready", "empty", "unsupported", "error"]
CodeInspectorMode = Literal["references", "implementations", "callHierarchy", "symbols"]


class CodeInspectorProjection(TypedDict):
    revision: int
    requestId: str
    requestSequence: int
    status: CodeInspectorStatus
    mode: CodeInspectorMode
    target: JsonObject
    summary: JsonObject
    tree: list[Any]
    error: Any


_current_projection: CodeInspectorProjection | None = None


def copy_code_inspector_projection(projection: CodeInspectorProjection) -> CodeInspectorProjection:
    return copy.deepcopy(projection)


def get_code_inspector_projection() -> CodeInspectorProjection | None:
    return None if _current_projection is None else copy_code_inspector_projection(_current_projection)


def peek_code_inspector_projection() -> CodeInspectorProjection | None:
    return _current_projection


def replace_code_inspector_projection(projection: CodeInspectorProjection) -> CodeInspectorProjection | None:
    global _current_projection
    previous, _current_projection = _current_projection, projection
    return previous


def clear_code_inspector_projection_state() -> CodeInspectorProjection | None:
    global _current_projection
    previous, _current_projection = _current_projection, None
    return previous
