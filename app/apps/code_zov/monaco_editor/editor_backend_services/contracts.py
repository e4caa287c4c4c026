"""The record and callback shapes that the editor open and save operations exchange with browser
editors, the editor runtime hub and each other. Keys are wire names. Types only."""

from collections.abc import Awaitable, Callable, Mapping
from typing import Any, TypedDict

JsonMap = dict[str, Any]
ReadonlyJsonMap = Mapping[str, Any]
OpaqueValue = Any


class RuntimeMeta(TypedDict):
    """The worker process that serves the editors, as its launcher and shell named it."""

    run_id: str
    shell_id: str
    shell_run_id: str
    launcher_pid: int
    worker_pid: int


EditorSymbolRange = TypedDict("EditorSymbolRange", {
    "startLineNumber": int,
    "startColumn": int,
    "endLineNumber": int,
    "endColumn": int,
})


class EditorOpenFields(TypedDict):
    """An open request after coercion; every key present, lines and columns counted from 1."""

    project: str
    path: str
    request_id: str
    line: int | None
    column: int | None
    scroll_y: str | None
    focus: bool | None
    scroll_to_top: bool | None
    place_cursor: bool
    symbol_range: EditorSymbolRange | None


class EditorOpenPayload(TypedDict, total=False):
    """The document sent to an editor on open; a key is present only when its step set it."""

    path: str
    source_client: str
    request_id: str
    line: int
    column: int
    scroll_y: str
    focus: bool
    place_cursor: bool
    symbol_range: EditorSymbolRange
    scroll_to_top: bool
    source: str
    content: str
    base_sha256: str
    content_sha256: str
    document_revision: int
    state: str
    unsaved: bool
    auto_save: bool | None
    has_draft: bool
    reason: str
    scroll_line: float
    preferences: OpaqueValue


class SnapshotResponse(TypedDict, total=False):
    """A browser editor's answer to a request for its buffer; read through the tolerant readers."""

    requestId: str
    request_id: str
    error: str
    path: str
    content: str
    base_sha256: str


EmitToRoomFn = Callable[[str, JsonMap], Awaitable[None]]
