"""The vocabulary of the "/rpc/editor" namespace: JSON-RPC constants and error codes, the names of
the methods a browser editor may call and of the notifications the app sends it, the envelope
shapes of the "rpc" event, the channel's two error kinds, and the coercion of a decoded "rpc"
payload into a request or a notification envelope. Holds no state."""

from collections.abc import Mapping
from typing import Any, Final, Literal, NotRequired, TypedDict

from app.apps.code_zov.socketio_jsonrpc import (JsonRpcEnvelopeError, JsonRpcMessage, coerce_jsonrpc_envelope,
                                                is_jsonrpc_id, normalize_jsonrpc_params)

JSONRPC_VERSION: Final = "2.0"
EDITOR_RPC_EVENT: Final = "rpc"

JSONRPC_PARSE_ERROR: Final = -32700
JSONRPC_INVALID_REQUEST: Final = -32600
JSONRPC_METHOD_NOT_FOUND: Final = -32601
JSONRPC_INVALID_PARAMS: Final = -32602
JSONRPC_INTERNAL_ERROR: Final = -32603
JSONRPC_APPLICATION_ERROR: Final = -32000

JsonRpcId = str | int
OpaqueValue = Any

# Methods a browser editor calls; the dispatcher answers each.
EDITOR_RPC_METHOD_PREFERENCE_UPDATE: Final = "editor.preference.update"
EDITOR_RPC_METHOD_THEMES_LIST: Final = "editor.themes.list"
EDITOR_RPC_METHOD_THEME_SELECTED: Final = "editor.theme.selected"
EDITOR_RPC_METHOD_TEXTMATE_CATALOG_GET: Final = "editor.textmate.catalog.get"
EDITOR_RPC_METHOD_TEXTMATE_GRAMMAR_GET: Final = "editor.textmate.grammar.get"
EDITOR_RPC_METHOD_TEXTMATE_GRAMMARS_GET: Final = "editor.textmate.grammars.get"
EDITOR_RPC_METHOD_TEXTMATE_CLOSURE_GET: Final = "editor.textmate.closure.get"
EDITOR_RPC_METHOD_TEXTMATE_CHUNK_GET: Final = "editor.textmate.chunk.get"
EDITOR_RPC_METHOD_PREFERENCES_GET: Final = "editor.preferences.get"
EDITOR_RPC_METHOD_OPEN: Final = "editor.open"
EDITOR_RPC_METHOD_JUMP_TO_LINE: Final = "editor.jumpToLine"
EDITOR_RPC_METHOD_GIT_BASELINES_GET: Final = "editor.gitBaselines.get"
EDITOR_RPC_METHOD_DRAFT_DIFF_GET: Final = "editor.draftDiff.get"
EDITOR_RPC_METHOD_MIRROR_PUBLISH: Final = "editor.mirror.publish"
EDITOR_RPC_METHOD_SAVE: Final = "editor.save"
EDITOR_RPC_METHOD_MENTION_REQUEST: Final = "editor.mention.request"
EDITOR_RPC_METHOD_AGENT_EDITS_DOCUMENT_STATE_GET: Final = "editor.agentEdits.documentState.get"
EDITOR_RPC_METHOD_AGENT_EDITS_DECIDE: Final = "editor.agentEdits.decide"
EDITOR_RPC_METHOD_HOST_SAVE: Final = "editor.host.save"
EDITOR_RPC_METHOD_FOCUS: Final = "editor.focus"
EDITOR_RPC_METHOD_BLUR: Final = "editor.blur"
EDITOR_RPC_METHOD_READY_PUBLISH: Final = "editor.ready.publish"
EDITOR_RPC_METHOD_CACHE_STATE_PUBLISH: Final = "editor.cacheState.publish"
EDITOR_RPC_METHOD_DRAFT_STATE_PUBLISH: Final = "editor.draftState.publish"
EDITOR_RPC_METHOD_NOTIFY_PUBLISH: Final = "editor.notify.publish"
EDITOR_RPC_METHOD_OPEN_COMPLETE_PUBLISH: Final = "editor.openComplete.publish"
EDITOR_RPC_METHOD_DIAGNOSTICS_COUNTS_PUBLISH: Final = "editor.diagnosticsCounts.publish"
EDITOR_RPC_METHOD_SCROLL_STATE_PUBLISH: Final = "editor.scrollState.publish"
EDITOR_RPC_METHOD_MODEL_READY: Final = "editor.modelReady"
EDITOR_RPC_METHOD_SAVE_SNAPSHOT_RESPONSE: Final = "editor.save.snapshot.response"
EDITOR_RPC_METHOD_ISSUES_DUMP_RESPONSE: Final = "editor.issues.dump.response"
EDITOR_RPC_METHOD_BREADCRUMB_NAVIGATE: Final = "editor.breadcrumb.navigate"
EDITOR_RPC_METHOD_CODE_INSPECTOR_PUBLISH: Final = "editor.codeInspector.publish"

EditorRpcMethod = Literal[
    EDITOR_RPC_METHOD_PREFERENCE_UPDATE,
    EDITOR_RPC_METHOD_THEMES_LIST,
    EDITOR_RPC_METHOD_THEME_SELECTED,
    EDITOR_RPC_METHOD_TEXTMATE_CATALOG_GET,
    EDITOR_RPC_METHOD_TEXTMATE_GRAMMAR_GET,
    EDITOR_RPC_METHOD_TEXTMATE_GRAMMARS_GET,
    EDITOR_RPC_METHOD_TEXTMATE_CLOSURE_GET,
    EDITOR_RPC_METHOD_TEXTMATE_CHUNK_GET,
    EDITOR_RPC_METHOD_PREFERENCES_GET,
    EDITOR_RPC_METHOD_OPEN,
    EDITOR_RPC_METHOD_JUMP_TO_LINE,
    EDITOR_RPC_METHOD_GIT_BASELINES_GET,
    EDITOR_RPC_METHOD_DRAFT_DIFF_GET,
    EDITOR_RPC_METHOD_MIRROR_PUBLISH,
    EDITOR_RPC_METHOD_SAVE,
    EDITOR_RPC_METHOD_MENTION_REQUEST,
    EDITOR_RPC_METHOD_AGENT_EDITS_DOCUMENT_STATE_GET,
    EDITOR_RPC_METHOD_AGENT_EDITS_DECIDE,
    EDITOR_RPC_METHOD_HOST_SAVE,
    EDITOR_RPC_METHOD_FOCUS,
    EDITOR_RPC_METHOD_BLUR,
    EDITOR_RPC_METHOD_READY_PUBLISH,
    EDITOR_RPC_METHOD_CACHE_STATE_PUBLISH,
    EDITOR_RPC_METHOD_DRAFT_STATE_PUBLISH,
    EDITOR_RPC_METHOD_NOTIFY_PUBLISH,
    EDITOR_RPC_METHOD_OPEN_COMPLETE_PUBLISH,
    EDITOR_RPC_METHOD_DIAGNOSTICS_COUNTS_PUBLISH,
    EDITOR_RPC_METHOD_SCROLL_STATE_PUBLISH,
    EDITOR_RPC_METHOD_MODEL_READY,
    EDITOR_RPC_METHOD_SAVE_SNAPSHOT_RESPONSE,
    EDITOR_RPC_METHOD_ISSUES_DUMP_RESPONSE,
    EDITOR_RPC_METHOD_BREADCRUMB_NAVIGATE,
    EDITOR_RPC_METHOD_CODE_INSPECTOR_PUBLISH,
]

# Notifications the app sends to browser editors; each payload belongs to its sender.
EDITOR_RPC_NOTIFICATION_STATE_SSOT: Final = "editor.state.ssot"
EDITOR_RPC_NOTIFICATION_FILE_OPENED: Final = "editor.file.opened"
EDITOR_RPC_NOTIFICATION_FILE_JUMP_TO_LINE: Final = "editor.file.jumpToLine"
EDITOR_RPC_NOTIFICATION_MIRROR_UPDATED: Final = "editor.mirror.updated"
EDITOR_RPC_NOTIFICATION_GIT_BASELINES: Final = "editor.gitBaselines.updated"
EDITOR_RPC_NOTIFICATION_COMPARISON_CHANGED: Final = "editor.comparison.changed"
EDITOR_RPC_NOTIFICATION_DRAFT_DIFF: Final = "editor.draftDiff.updated"
EDITOR_RPC_NOTIFICATION_PREFS_CHANGED: Final = "editor.prefs.changed"
EDITOR_RPC_NOTIFICATION_CACHE_STATE: Final = "editor.cache.state"
EDITOR_RPC_NOTIFICATION_DRAFT_STATE: Final = "editor.draft.state"
EDITOR_RPC_NOTIFICATION_READY: Final = "editor.ready"
EDITOR_RPC_NOTIFICATION_NOTIFY: Final = "editor.notify"
EDITOR_RPC_NOTIFICATION_OPEN_COMPLETE: Final = "editor.open.complete"
EDITOR_RPC_NOTIFICATION_DIAGNOSTICS: Final = "editor.diagnostics.updated"
EDITOR_RPC_NOTIFICATION_DIAGNOSTICS_COUNTS: Final = "editor.diagnostics.counts"
EDITOR_RPC_NOTIFICATION_ADAPTER_STATE: Final = "editor.adapter.state"
EDITOR_RPC_NOTIFICATION_SEMANTIC_TOKENS_PROVIDER_REGISTERED: Final = "editor.semanticTokens.providerRegistered"
EDITOR_RPC_NOTIFICATION_ISSUES_DUMP_REQUEST: Final = "editor.issues.dump.request"
EDITOR_RPC_NOTIFICATION_ISSUES_DUMP_RESPONSE: Final = "editor.issues.dump.response"
EDITOR_RPC_NOTIFICATION_SAVE_SNAPSHOT_REQUEST: Final = "editor.save.snapshot.request"
EDITOR_RPC_NOTIFICATION_ISSUES_COMMAND: Final = "editor.issues.command"
EDITOR_RPC_NOTIFICATION_FIND_COMMAND: Final = "editor.find.command"
EDITOR_RPC_NOTIFICATION_EDIT_COMMAND: Final = "editor.edit.command"
EDITOR_RPC_NOTIFICATION_SEARCH_HIGHLIGHT: Final = "editor.search.highlight"
EDITOR_RPC_NOTIFICATION_OPEN_STATE_CHANGED: Final = "editor.openState.changed"
EDITOR_RPC_NOTIFICATION_PROJECT_SWITCHING: Final = "editor.project.switching"
EDITOR_RPC_NOTIFICATION_PROJECT_SWITCHED: Final = "editor.project.switched"
EDITOR_RPC_NOTIFICATION_AGENT_EDITS_CHANGED: Final = "editor.agentEdits.changed"
EDITOR_RPC_NOTIFICATION_CODE_INSPECTOR_COMMAND: Final = "editor.codeInspector.command"
EDITOR_RPC_NOTIFICATION_TEXTMATE_PROJECTION_CHANGED: Final = "editor.textmate.projectionChanged"
EDITOR_RPC_NOTIFICATION_EXTENSION_CONTRIBUTIONS_CHANGED: Final = "editor.extensions.contributionsChanged"

EditorRpcNotification = Literal[
    EDITOR_RPC_NOTIFICATION_STATE_SSOT,
    EDITOR_RPC_NOTIFICATION_FILE_OPENED,
    EDITOR_RPC_NOTIFICATION_FILE_JUMP_TO_LINE,
    EDITOR_RPC_NOTIFICATION_MIRROR_UPDATED,
    EDITOR_RPC_NOTIFICATION_GIT_BASELINES,
    EDITOR_RPC_NOTIFICATION_COMPARISON_CHANGED,
    EDITOR_RPC_NOTIFICATION_DRAFT_DIFF,
    EDITOR_RPC_NOTIFICATION_PREFS_CHANGED,
    EDITOR_RPC_NOTIFICATION_CACHE_STATE,
    EDITOR_RPC_NOTIFICATION_DRAFT_STATE,
    EDITOR_RPC_NOTIFICATION_READY,
    EDITOR_RPC_NOTIFICATION_NOTIFY,
    EDITOR_RPC_NOTIFICATION_OPEN_COMPLETE,
    EDITOR_RPC_NOTIFICATION_DIAGNOSTICS,
    EDITOR_RPC_NOTIFICATION_DIAGNOSTICS_COUNTS,
    EDITOR_RPC_NOTIFICATION_ADAPTER_STATE,
    EDITOR_RPC_NOTIFICATION_SEMANTIC_TOKENS_PROVIDER_REGISTERED,
    EDITOR_RPC_NOTIFICATION_ISSUES_DUMP_REQUEST,
    EDITOR_RPC_NOTIFICATION_ISSUES_DUMP_RESPONSE,
    EDITOR_RPC_NOTIFICATION_SAVE_SNAPSHOT_REQUEST,
    EDITOR_RPC_NOTIFICATION_ISSUES_COMMAND,
    EDITOR_RPC_NOTIFICATION_FIND_COMMAND,
    EDITOR_RPC_NOTIFICATION_EDIT_COMMAND,
    EDITOR_RPC_NOTIFICATION_SEARCH_HIGHLIGHT,
    EDITOR_RPC_NOTIFICATION_OPEN_STATE_CHANGED,
    EDITOR_RPC_NOTIFICATION_PROJECT_SWITCHING,
    EDITOR_RPC_NOTIFICATION_PROJECT_SWITCHED,
    EDITOR_RPC_NOTIFICATION_AGENT_EDITS_CHANGED,
    EDITOR_RPC_NOTIFICATION_CODE_INSPECTOR_COMMAND,
    EDITOR_RPC_NOTIFICATION_TEXTMATE_PROJECTION_CHANGED,
    EDITOR_RPC_NOTIFICATION_EXTENSION_CONTRIBUTIONS_CHANGED,
]


class JsonRpcErrorObject(TypedDict):
    code: int
    message: str
    data: NotRequired[dict[str, Any]]


class JsonRpcRequestEnvelope(TypedDict):
    jsonrpc: str
    id: JsonRpcId
    method: str
    params: dict[str, Any]


class JsonRpcNotificationEnvelope(TypedDict):
    jsonrpc: str
    method: str
    params: dict[str, Any]


class JsonRpcSuccessEnvelope(TypedDict):
    jsonrpc: str
    id: JsonRpcId
    result: OpaqueValue


class JsonRpcErrorEnvelope(TypedDict):
    jsonrpc: str
    id: JsonRpcId | None
    error: JsonRpcErrorObject


class _RpcErrorFields:
    """The fields both error kinds carry; each kind still derives from Exception itself."""

    code: int
    message: str
    data: dict[str, Any]

    def __init__(self, code: int, message: str, *, data: dict[str, Any] | None = None) -> None:
        super().__init__(message)
        self.code = code
        self.message = message
        self.data = data if data else {}


class EditorRpcProtocolError(_RpcErrorFields, Exception):
    """A message that is not a JSON-RPC message of this channel, or a sender that is not known."""


class EditorRpcDispatchError(_RpcErrorFields, Exception):
    """A known request that the dispatcher cannot serve."""


def _parse(payload: Any) -> JsonRpcMessage:
    try:
        return coerce_jsonrpc_envelope(payload)
    except JsonRpcEnvelopeError as error:
        raise EditorRpcProtocolError(error.code, error.message) from error


def _params(parsed: JsonRpcMessage) -> dict[str, Any]:
    if parsed.params is not None and not isinstance(parsed.params, Mapping):
        raise EditorRpcProtocolError(JSONRPC_INVALID_PARAMS, "params_must_be_object")
    return normalize_jsonrpc_params(parsed.params)


def coerce_jsonrpc_request_envelope(payload: Any) -> JsonRpcRequestEnvelope | None:
    """The request envelope of `payload`; None when it is no request (no id, or an id that is
    neither text nor an integer)."""
    parsed = _parse(payload)
    if not parsed.has_id or not is_jsonrpc_id(parsed.request_id):
        return None
    return {"jsonrpc": JSONRPC_VERSION, "id": parsed.request_id, "method": parsed.method, "params": _params(parsed)}


def coerce_jsonrpc_notification_envelope(payload: Any) -> JsonRpcNotificationEnvelope:
    parsed = _parse(payload)
    return {"jsonrpc": JSONRPC_VERSION, "method": parsed.method, "params": _params(parsed)}
