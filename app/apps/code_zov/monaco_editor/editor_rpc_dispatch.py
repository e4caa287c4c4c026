"""The `editor.` methods of browser editors: each routed to its branch, its parameters checked, its
service called with the callbacks the caller binds, and its value returned. Unknown methods are
refused with -32601."""

import asyncio
import importlib
import os
import time
from collections.abc import Awaitable, Callable
from typing import Any

from app.apps.code_zov.diagnostics_latency_metrics import finish_open_trace, record_open_stage
from app.apps.code_zov.monaco_editor import editor_rpc_contract as contract
from app.apps.code_zov.monaco_editor.editor_backend_services.contracts import RuntimeMeta
from app.apps.code_zov.monaco_editor.editor_host_actions_backend import handle_editor_host_action
from app.apps.code_zov.monaco_editor.editor_mention_backend import handle_editor_mention_request
from app.apps.code_zov.monaco_editor.editor_open_backend import EditorOpenPayload, emit_editor_open_from_backend
from app.apps.code_zov.monaco_editor.editor_preferences_backend import handle_editor_preference_update_request
from app.apps.code_zov.monaco_editor.editor_rpc_contract import EditorRpcDispatchError
from app.apps.code_zov.monaco_editor.editor_save_backend import handle_editor_mirror, handle_editor_save_request
from app.apps.code_zov.monaco_editor.editor_ws.state import ActiveProjectFn, IsUnderProjectFn, NormalizeAbsPathFn
from app.apps.code_zov.monaco_editor.editor_view_state_backend import (GetCachedDocumentFn, ReadDiskTextFn,
                                                                      RecordFileActivityFn,
                                                                      build_editor_draft_diff_payload,
                                                                      build_editor_git_baselines_payload,
                                                                      build_editor_jump_to_line_payload)
from app.apps.code_zov.stores import get_preferences_store
from app.apps.code_zov.theme_catalog import get_theme_catalog, resolve_selected_theme
from app.libs.error_text import echoed

JsonMap = dict[str, Any]


RuntimeMetaFn = Callable[[], RuntimeMeta]
ReadFilePayloadFn = Callable[[str, str], EditorOpenPayload]
EmitToRoomFn = Callable[[str, JsonMap], Awaitable[None]]
RecordSidecarOpenFileFn = Callable[..., tuple[JsonMap, JsonMap]]
EmitOpenStateChangedFn = Callable[..., Awaitable[None]]
NotifyDraftStateChangedFn = Callable[[str], None]
RecordSaveShaFn = Callable[[str, str], None]
HandleEditorPayloadFn = Callable[[str, JsonMap], Awaitable[None]]
ResolveEditorPayloadFn = Callable[[JsonMap], None]

_RUNTIME_DEBUG_ON = ("1", "on", "true", "yes")
_PUBLISH_EVENTS = {
    contract.EDITOR_RPC_METHOD_READY_PUBLISH: "editor:ready",
    contract.EDITOR_RPC_METHOD_CACHE_STATE_PUBLISH: "editor:cache_state",
    contract.EDITOR_RPC_METHOD_DRAFT_STATE_PUBLISH: "editor:draft_state",
    contract.EDITOR_RPC_METHOD_NOTIFY_PUBLISH: "editor:notify",
    contract.EDITOR_RPC_METHOD_DIAGNOSTICS_COUNTS_PUBLISH: "editor:diagnostics_counts",
}
_HOST_ACTIONS = (contract.EDITOR_RPC_METHOD_HOST_SAVE, contract.EDITOR_RPC_METHOD_FOCUS, contract.EDITOR_RPC_METHOD_BLUR)
_HANDLED_REPORTS = {
    contract.EDITOR_RPC_METHOD_SCROLL_STATE_PUBLISH: "handle_scroll_state",
    contract.EDITOR_RPC_METHOD_MODEL_READY: "handle_model_ready",
    contract.EDITOR_RPC_METHOD_ISSUES_DUMP_RESPONSE: "handle_issues_dump_response",
    contract.EDITOR_RPC_METHOD_BREADCRUMB_NAVIGATE: "handle_breadcrumb_navigate",
}
_OK: JsonMap = {"ok": True}


def _payload_with_source(params: JsonMap, source_client: str) -> JsonMap:
    payload = dict(params)
    payload["source_client"] = payload.get("source_client") or source_client
    return payload


def _text(value: Any) -> bool:
    return isinstance(value, str) and len(value) > 0


def _invalid(message: str) -> EditorRpcDispatchError:
    return EditorRpcDispatchError(contract.JSONRPC_INVALID_PARAMS, message)


def _textmate() -> Any:
    return importlib.import_module("app.apps.code_zov.textmate_projection")


def _trace(event: str, **fields: Any) -> None:
    importlib.import_module("app.apps.code_zov.textmate_probe").trace(event, **fields)


async def _projected(call: Callable[..., Any], *args: Any) -> Any:
    projection = _textmate()
    try:
        return await asyncio.to_thread(call, *args)
    except projection.TextmateProjectionError as error:
        raise EditorRpcDispatchError(contract.JSONRPC_APPLICATION_ERROR, str(error)) from error


def _project_preferences(active_project: ActiveProjectFn) -> JsonMap:
    project = active_project()
    if project is not None and not isinstance(project, str):
        raise TypeError("active_project must answer text or none")
    return get_preferences_store().get_preferences(project)


async def _theme_selected(active_project: ActiveProjectFn) -> JsonMap:
    theme = await asyncio.to_thread(resolve_selected_theme, _project_preferences(active_project))
    if not isinstance(theme, dict):
        raise TypeError("resolve_selected_theme must answer a map")
    if os.environ.get("ZOV_RUNTIME_DEBUG", "").strip().lower() in _RUNTIME_DEBUG_ON:
        return {**theme, "_runtimeDebug": True}
    return theme


async def _textmate_branch(method: str, params: JsonMap, source_client: str) -> Any:
    projection = _textmate()
    if method == contract.EDITOR_RPC_METHOD_TEXTMATE_CATALOG_GET:
        return await asyncio.to_thread(projection.get_textmate_catalog)
    if method == contract.EDITOR_RPC_METHOD_TEXTMATE_GRAMMAR_GET:
        if not _text(params.get("id")):
            raise _invalid("textmate_grammar_id_required")
        if not _text(params.get("revision")):
            raise _invalid("textmate_revision_required")
        return await _projected(projection.get_textmate_grammar_body, params["id"], params["revision"])
    if method == contract.EDITOR_RPC_METHOD_TEXTMATE_GRAMMARS_GET:
        ids = params.get("ids")
        if not isinstance(ids, list) or not 0 < len(ids) <= projection.MAX_GRAMMAR_BATCH_SIZE \
                or not all(_text(entry) for entry in ids) or len(set(ids)) != len(ids):
            raise _invalid("textmate_grammar_batch_invalid")
        if not _text(params.get("revision")):
            raise _invalid("textmate_revision_required")
        return await _projected(projection.get_textmate_grammar_bodies, ids, params["revision"])
    if method == contract.EDITOR_RPC_METHOD_TEXTMATE_CLOSURE_GET:
        _trace("dispatch.enter", client=source_client)
        scope, revision = params.get("scope"), params.get("revision")
        known_ids = params.get("knownIds", [])
        metadata_only = params.get("metadataOnly", False)
        if not (_text(scope) and _text(revision) and isinstance(known_ids, list)
                and len(known_ids) <= projection.MAX_GRAMMAR_KNOWN_IDS and all(_text(entry) for entry in known_ids)
                and isinstance(metadata_only, bool)):
            raise _invalid("textmate_closure_invalid")
        try:
            result = await asyncio.to_thread(projection.get_textmate_grammar_closure, scope, revision, known_ids,
                                             metadata_only)
        except projection.TextmateProjectionError as error:
            _trace("dispatch.error", scope=scope, error=repr(error))
            raise EditorRpcDispatchError(contract.JSONRPC_APPLICATION_ERROR, str(error)) from error
        if not (isinstance(result, dict) and isinstance(result.get("bodies"), dict)
                and isinstance(result.get("complete"), bool)):
            raise TypeError("the grammar closure must be a map with bodies and complete")
        _trace("dispatch.result", scope=scope, bodies=len(result["bodies"]), complete=result["complete"])
        return result
    grammar_id, revision, offset = params.get("id"), params.get("revision"), params.get("offset")
    if not (_text(grammar_id) and _text(revision) and isinstance(offset, int) and not isinstance(offset, bool)):
        raise _invalid("textmate_chunk_invalid")
    return await _projected(projection.get_textmate_grammar_chunk, grammar_id, revision, offset)


_TEXTMATE_METHODS = (
    contract.EDITOR_RPC_METHOD_TEXTMATE_CATALOG_GET, contract.EDITOR_RPC_METHOD_TEXTMATE_GRAMMAR_GET,
    contract.EDITOR_RPC_METHOD_TEXTMATE_GRAMMARS_GET, contract.EDITOR_RPC_METHOD_TEXTMATE_CLOSURE_GET,
    contract.EDITOR_RPC_METHOD_TEXTMATE_CHUNK_GET,
)


def _require_map(value: Any, what: str) -> JsonMap:
    if not isinstance(value, dict):
        raise TypeError(f"{what} must answer a map, not {type(value).__name__}")
    return value


def _open_request_id(params: JsonMap) -> str:
    value = params.get("request_id")
    return str(value) if value else f"rpc_open_{int(time.time() * 1000)}"


def _save_request(params: JsonMap, source_client: str) -> JsonMap:
    first = params.get("request_id") or params.get("requestId")
    request_id = str(first) if first else f"rpc_save_{int(time.time() * 1000)}"
    return {
        "path": params.get("path"), "target_path": params.get("target_path"), "request_id": request_id,
        "requestId": request_id, "base_sha256": params.get("base_sha256"), "force": params.get("force"),
        "client_id": params["client_id"] if "client_id" in params else source_client,
        "op_id": params["op_id"] if "op_id" in params else f"editor_save_{int(time.time())}",
    }


def _direct_snapshot(params: JsonMap) -> Callable[[Any], Awaitable[JsonMap]]:
    async def _request_direct_snapshot(_request_id: Any) -> JsonMap:
        return {key: params[key] for key in ("path", "content", "base_sha256", "error") if key in params}
    return _request_direct_snapshot


async def _open_complete(params: JsonMap, source_client: str, emit_to_room: EmitToRoomFn) -> JsonMap:
    first = params.get("request_id") or params.get("requestId")
    request_id = str(first) if first else ""
    record_open_stage(request_id, "backend_open_complete_received")
    navigation = importlib.import_module("app.apps.code_zov.extension_navigation_backend")
    if not isinstance(navigation.resolve_extension_open_complete(params, source_client), bool):
        raise TypeError("resolve_extension_open_complete must answer a boolean")
    await emit_to_room("editor:open_complete", _payload_with_source(params, source_client))
    finish_open_trace(request_id, "backend_open_complete_published")
    return _OK


async def _delegated(module: str, function: str, *args: Any, **kwargs: Any) -> JsonMap:
    answer = await getattr(importlib.import_module(module), function)(*args, **kwargs)
    return _require_map(answer, function)


async def dispatch_editor_rpc_request(
    method: str, params: JsonMap, *, source_client: str, active_project: ActiveProjectFn,
    normalize_abs_path: NormalizeAbsPathFn, is_under_project: IsUnderProjectFn, runtime_meta: RuntimeMetaFn,
    read_file_payload: ReadFilePayloadFn, read_disk_text: ReadDiskTextFn, get_cached_document: GetCachedDocumentFn,
    record_sidecar_open_file: RecordSidecarOpenFileFn, emit_open_state_changed: EmitOpenStateChangedFn,
    emit_to_room: EmitToRoomFn, notify_draft_state_changed: NotifyDraftStateChangedFn, record_save_sha: RecordSaveShaFn,
    record_file_activity: RecordFileActivityFn, handle_scroll_state: HandleEditorPayloadFn,
    handle_model_ready: HandleEditorPayloadFn, resolve_save_snapshot_response: ResolveEditorPayloadFn,
    handle_issues_dump_response: HandleEditorPayloadFn, handle_breadcrumb_navigate: HandleEditorPayloadFn,
) -> Any:
    paths = dict(active_project=active_project, normalize_abs_path=normalize_abs_path, is_under_project=is_under_project)
    if method == contract.EDITOR_RPC_METHOD_THEMES_LIST:
        return await get_theme_catalog()
    if method == contract.EDITOR_RPC_METHOD_THEME_SELECTED:
        return await _theme_selected(active_project)
    if method in _TEXTMATE_METHODS:
        return await _textmate_branch(method, params, source_client)
    if method == contract.EDITOR_RPC_METHOD_PREFERENCES_GET:
        return {"preferences": _project_preferences(active_project)}
    if method == contract.EDITOR_RPC_METHOD_PREFERENCE_UPDATE:
        return _require_map(await handle_editor_preference_update_request(params, source_client=source_client),
                            "handle_editor_preference_update_request")
    if method in _HOST_ACTIONS:
        return await handle_editor_host_action(method, params, source_client=source_client)
    if method == contract.EDITOR_RPC_METHOD_OPEN:
        def emit_editor_open(payload: EditorOpenPayload) -> Awaitable[None]:
            return emit_to_room("editor:open", dict(payload))
        return _require_map(await emit_editor_open_from_backend(
            params, source_client=source_client, request_id=_open_request_id(params), read_file_payload=read_file_payload,
            emit_editor_open=emit_editor_open, record_sidecar_open_file=record_sidecar_open_file,
            emit_open_state_changed=emit_open_state_changed, **paths), "the open service")
    if method == contract.EDITOR_RPC_METHOD_MIRROR_PUBLISH:
        await handle_editor_mirror(source_client, params, runtime_meta=runtime_meta, emit_to_room=emit_to_room,
                                   notify_draft_state_changed=notify_draft_state_changed, **paths)
        return _OK
    if method == contract.EDITOR_RPC_METHOD_SAVE:
        return _require_map(await handle_editor_save_request(
            source_client, _save_request(params, source_client), request_snapshot=_direct_snapshot(params),
            emit_to_room=emit_to_room, notify_draft_state_changed=notify_draft_state_changed,
            record_save_sha=record_save_sha, active_project=active_project, normalize_abs_path=normalize_abs_path),
            "the save service")
    if method == contract.EDITOR_RPC_METHOD_MENTION_REQUEST:
        return await handle_editor_mention_request(params)
    if method == contract.EDITOR_RPC_METHOD_AGENT_EDITS_DOCUMENT_STATE_GET:
        return await _delegated("app.apps.code_zov.host.agent_edit_review_backend",
                                "hydrate_agent_edit_document_state", params)
    if method == contract.EDITOR_RPC_METHOD_AGENT_EDITS_DECIDE:
        return await _delegated("app.apps.code_zov.host.agent_edit_review_backend",
                                "handle_editor_agent_edits_decide_request", params)
    if method in _PUBLISH_EVENTS:
        await emit_to_room(_PUBLISH_EVENTS[method], _payload_with_source(params, source_client))
        return _OK
    if method == contract.EDITOR_RPC_METHOD_OPEN_COMPLETE_PUBLISH:
        return await _open_complete(params, source_client, emit_to_room)
    if method == contract.EDITOR_RPC_METHOD_CODE_INSPECTOR_PUBLISH:
        return await _delegated("app.apps.code_zov.code_inspector_backend", "publish_code_inspector_projection",
                                params, source_client=source_client)
    if method in _HANDLED_REPORTS:
        handler = {"handle_scroll_state": handle_scroll_state, "handle_model_ready": handle_model_ready,
                   "handle_issues_dump_response": handle_issues_dump_response,
                   "handle_breadcrumb_navigate": handle_breadcrumb_navigate}[_HANDLED_REPORTS[method]]
        await handler(source_client, params)
        return _OK
    if method == contract.EDITOR_RPC_METHOD_SAVE_SNAPSHOT_RESPONSE:
        resolve_save_snapshot_response(_payload_with_source(params, source_client))
        return _OK
    if method == contract.EDITOR_RPC_METHOD_JUMP_TO_LINE:
        return build_editor_jump_to_line_payload(params, source_client=source_client,
                                                 record_file_activity=record_file_activity, **paths)
    if method == contract.EDITOR_RPC_METHOD_GIT_BASELINES_GET:
        return await asyncio.to_thread(build_editor_git_baselines_payload, params, source_client=source_client,
                                       read_disk_text=read_disk_text, **paths)
    if method == contract.EDITOR_RPC_METHOD_DRAFT_DIFF_GET:
        return build_editor_draft_diff_payload(params, source_client=source_client, read_disk_text=read_disk_text,
                                               get_cached_document=get_cached_document, **paths)
    raise EditorRpcDispatchError(contract.JSONRPC_METHOD_NOT_FOUND, "method_not_found", data={"method": echoed(method)})
