"""The "/sidebar_ipc" JSON-RPC entry and its request dispatcher."""

from typing import Any

from app.apps.code_zov.host import project_backend
from app.apps.code_zov.ui_ipc import sidebar_rpc_contract as contract
from app.apps.code_zov.ui_ipc.sidebar_rpc_contract import (SidebarIpcRpcProtocolError, build_jsonrpc_error,
                                                           build_jsonrpc_result, parse_sidebar_ipc_rpc_notification,
                                                           parse_sidebar_ipc_rpc_request)
from app.apps.code_zov.ui_ipc.sidebar_ws import controls, registry, windows
from app.apps.code_zov.ui_ipc.sidebar_ws.agent_edits import (DRAFTS, REVIEWS, SOURCE_NAME, _backend_method,
                                                             _file_edit, _object_answer)
from app.apps.code_zov.ui_ipc.sidebar_ws.mentions import on_sidebar_mention
from app.apps.code_zov.ui_ipc.sidebar_ws.notify import (_announce_cwd_to_every_sidebar, _cwd_payload,
                                                        _emit_project_opened)
from app.apps.code_zov.ui_ipc.sidebar_ws.registry import (SidebarNamespace, _json_object, _norm,
                                                          on_sidebar_register)
from app.apps.code_zov.ui_ipc.sidebar_ws.requests import handle_sidebar_document_open
from app.libs.log_lines import trace_line
from app.libs.error_text import echoed

SIDEBAR_SOURCE_NAME = SOURCE_NAME


async def on_sidebar_rpc(ns: SidebarNamespace, sid: str, data: Any) -> dict[str, Any] | None:
    from app.apps.code_zov.ui_ipc.sidebar_ws.incoming import _dispatch_sidebar_rpc_notification

    try:
        request = parse_sidebar_ipc_rpc_request(data)
        if request is None:
            notification = parse_sidebar_ipc_rpc_notification(data)
            await _dispatch_sidebar_rpc_notification(ns, sid, notification["method"], notification["params"])
            return None
        result = await _dispatch_sidebar_rpc_request(ns, sid, request["method"], request["params"])
        return build_jsonrpc_result(request["id"], result)
    except SidebarIpcRpcProtocolError as error:
        return error.to_json()
    except Exception as error:
        return build_jsonrpc_error(request_id=None, code=-32603, message=str(error))


async def _register(ns: SidebarNamespace, sid: str, params: dict[str, Any]) -> dict[str, Any]:
    await on_sidebar_register(ns, sid, params)
    return {"ok": True}


async def _cwd_get(ns: SidebarNamespace, sid: str, params: dict[str, Any]) -> dict[str, Any]:
    payload = _cwd_payload("request")
    trace_line(f"[sidebar_ipc_rpc] cwd_get from={sid} cwd={payload.get('cwd') or ''}")
    return payload


async def _cwd_sync(ns: SidebarNamespace, sid: str, params: dict[str, Any]) -> dict[str, Any]:
    await _announce_cwd_to_every_sidebar(ns, params)
    return {"ok": True}


def _project_request(handler_name: str, *, announce_when: str | None = None):
    async def handle(ns: SidebarNamespace, sid: str, params: dict[str, Any]) -> dict[str, Any]:
        handler = getattr(project_backend, handler_name)
        result = _object_answer(handler_name, await handler(params, source_name=SIDEBAR_SOURCE_NAME))
        payload = _json_object(result)
        if announce_when is not None and payload.get("ok") is True and (announce_when == "ok"
                                                                          or "resolved_path" in payload):
            await _emit_project_opened(ns, payload)
        return result
    return handle


async def _file_open(ns: SidebarNamespace, sid: str, params: dict[str, Any]) -> dict[str, Any]:
    return await handle_sidebar_document_open(params, requester_app_id=_norm(registry._app_ids_by_sid.get(sid)))


async def _mention(ns: SidebarNamespace, sid: str, params: dict[str, Any]) -> dict[str, Any]:
    return await on_sidebar_mention(ns, sid, params)


def _request_handlers() -> dict[str, Any]:
    return {
        contract.SIDEBAR_IPC_RPC_METHOD_REGISTER: _register,
        contract.SIDEBAR_IPC_RPC_METHOD_CWD_GET: _cwd_get,
        contract.SIDEBAR_IPC_RPC_METHOD_CWD_SYNC: _cwd_sync,
        contract.SIDEBAR_IPC_RPC_METHOD_FILE_OPEN: _file_open,
        contract.SIDEBAR_IPC_RPC_METHOD_FILE_EDIT: _file_edit,
        contract.SIDEBAR_IPC_RPC_METHOD_MENTION: _mention,
        contract.SIDEBAR_IPC_RPC_METHOD_PROJECT_LOOKUP: _project_request("handle_sidebar_project_lookup_request"),
        contract.SIDEBAR_IPC_RPC_METHOD_PROJECT_OPEN: _project_request("handle_sidebar_project_open_request",
                                                                       announce_when="ok"),
        contract.SIDEBAR_IPC_RPC_METHOD_PROJECT_CREATE: _project_request("handle_sidebar_project_create_request",
                                                                         announce_when="resolved"),
        contract.SIDEBAR_IPC_RPC_METHOD_LAUNCHER_CATALOG_GET: windows._launcher_catalog_get,
        contract.SIDEBAR_IPC_RPC_METHOD_WINDOWS_LIST: windows._windows_list,
        contract.SIDEBAR_IPC_RPC_METHOD_WINDOW_CREATE: windows._window_create,
        contract.SIDEBAR_IPC_RPC_METHOD_WINDOW_OPEN_URL: windows._window_open_url,
        contract.SIDEBAR_IPC_RPC_METHOD_WINDOW_STATE_UPDATE: windows._window_open_url,
        contract.SIDEBAR_IPC_RPC_METHOD_WINDOW_ACTIVATE: windows._window_activate,
        contract.SIDEBAR_IPC_RPC_METHOD_WINDOW_PRESENTATION_UPDATE: windows._window_presentation_update,
        contract.SIDEBAR_IPC_RPC_METHOD_WINDOW_CLOSE: windows._window_close,
        contract.SIDEBAR_IPC_RPC_METHOD_WINDOW_READINESS_UPDATE: windows._window_readiness_update,
        contract.SIDEBAR_IPC_RPC_METHOD_DRAFTS_LIST: _backend_method(DRAFTS, "handle_sidebar_drafts_list_request"),
        contract.SIDEBAR_IPC_RPC_METHOD_DRAFT_STATE_GET: _backend_method(DRAFTS,
                                                                         "handle_sidebar_draft_state_get_request"),
        contract.SIDEBAR_IPC_RPC_METHOD_DRAFT_CLEAR: _backend_method(DRAFTS, "handle_sidebar_draft_clear_request"),
        contract.SIDEBAR_IPC_RPC_METHOD_AGENT_EDITS_DOCUMENT_STATE_GET: _backend_method(
            REVIEWS, "handle_sidebar_agent_edits_document_state_get_request", pass_sid=True),
        contract.SIDEBAR_IPC_RPC_METHOD_AGENT_EDITS_PUBLISH: _backend_method(
            REVIEWS, "handle_sidebar_agent_edits_publish_request", makes_peer=True),
        contract.SIDEBAR_IPC_RPC_METHOD_AGENT_EDITS_CLEAR: _backend_method(
            REVIEWS, "handle_sidebar_agent_edits_clear_request", makes_peer=True),
        contract.SIDEBAR_IPC_RPC_METHOD_AGENT_EDITS_LIST: _backend_method(REVIEWS,
                                                                          "handle_sidebar_agent_edits_list_request"),
        contract.SIDEBAR_IPC_RPC_METHOD_AGENT_EDITS_DECIDE: _backend_method(
            REVIEWS, "handle_sidebar_agent_edits_decide_request", pass_sid=True, makes_peer=True),
        contract.SIDEBAR_IPC_RPC_METHOD_ACTIVE_SHORTCUT_SET: controls._active_shortcut_set,
        contract.SIDEBAR_IPC_RPC_METHOD_ACTIVE_SHORTCUT_REFRESH: controls._active_shortcut_refresh,
        contract.SIDEBAR_IPC_RPC_METHOD_DRAWER_OPEN: controls._drawer_relay(
            contract.SIDEBAR_IPC_RPC_METHOD_DRAWER_OPEN),
        contract.SIDEBAR_IPC_RPC_METHOD_DRAWER_CLOSE: controls._drawer_relay(
            contract.SIDEBAR_IPC_RPC_METHOD_DRAWER_CLOSE),
        contract.SIDEBAR_IPC_RPC_METHOD_DRAWER_TOGGLE: controls._drawer_relay(
            contract.SIDEBAR_IPC_RPC_METHOD_DRAWER_TOGGLE),
    }


async def _dispatch_sidebar_rpc_request(ns: SidebarNamespace, sid: str, method: str,
                                        params: dict[str, Any]) -> dict[str, Any]:
    handler = _request_handlers().get(method)
    if handler is None:
        raise RuntimeError(f"Unhandled sidebar IPC RPC method: {echoed(method)}")
    return await handler(ns, sid, params)
