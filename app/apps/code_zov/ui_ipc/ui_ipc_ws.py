"""The "/ui_ipc" and "/sidebar_ipc" namespaces: admission of browser, native and sidebar
connections, what a connection is sent once admitted, event routing, the "/ui_ipc" JSON-RPC entry
and the relay of client notifications."""

import importlib
from collections.abc import Mapping
from typing import Any, Protocol
from urllib.parse import parse_qsl

from app.apps.code_zov import project_bound
from app.apps.code_zov.client_presentation import (client_presentation_identity_from_environ,
                                                   client_presentation_room, normalize_client_instance_id)
from app.apps.code_zov.file_tabs_projection import set_file_tabs_projection_emitter
from app.apps.code_zov.frontend_rpc_codec import FrontendRpcCodecError, require_msgpack_v1_auth
from app.apps.code_zov.host import run_target_service, terminal_actions_backend
from app.apps.code_zov.native_socketio import ConnectionRefusedError, NativeNamespace, handler_result
from app.apps.code_zov.ui_ipc import edit_tracking, sidebar_ws
from app.apps.code_zov.ui_ipc.notifications import (build_ui_ipc_notification, emit_ui_ipc_rpc_notification,
                                                    set_ui_ipc_browser_clients_lister)
from app.apps.code_zov.ui_ipc.rpc_contract import (SIDEBAR_IPC_RPC_NAMESPACE, UI_IPC_NATIVE_ROOM, UI_IPC_ROOM,
                                                   UI_IPC_RPC_NAMESPACE, UI_IPC_RPC_NOTIFICATION_ADAPTER_STATE,
                                                   UI_IPC_RPC_NOTIFICATION_EVENT,
                                                   UI_IPC_RPC_NOTIFICATION_RUN_TARGET_ROUTES_CHANGED,
                                                   UI_IPC_RPC_NOTIFICATION_TERMINAL_COMMAND_ENDED,
                                                   UI_IPC_RPC_NOTIFICATION_TERMINAL_OPEN, UiIpcRpcProtocolError,
                                                   build_jsonrpc_error, build_jsonrpc_result,
                                                   parse_ui_ipc_rpc_notification, parse_ui_ipc_rpc_request)
from app.apps.code_zov.ui_ipc.rpc_dispatch import dispatch_ui_ipc_rpc_request
from app.apps.code_zov.ui_ipc.sidebar_rpc_contract import SIDEBAR_IPC_ROOM
from app.libs.error_text import error_sentence
from app.libs.log_lines import log_line

NATIVE_SOURCES = frozenset({"android_native", "electron_native"})
NATIVE_CLIENT_ID_MAX = 128
MAX_QUERY_FIELDS = 64
NATIVE_PROJECTION_UNAVAILABLE = "Native run-target projection is unavailable"
CONNECT_PROJECTION_TASK = "code_zov_ui_ipc_connect_projection"
DEFAULT_SOURCE_NAME = "ui_ipc_rpc"

_BROWSER_CLIENT_BY_SID: dict[str, str] = {}


class SocketIOServer(Protocol):
    async def emit(self, event: str, data: Any = None, *, to: str | None = None, room: str | None = None,
                   skip_sid: str | None = None, namespace: str | None = None) -> None: ...


class SocketIONamespace(Protocol):
    namespace: str

    async def emit(self, event: str, data: Any = None, *, to: str | None = None, room: str | None = None,
                   skip_sid: str | None = None, namespace: str | None = None) -> None: ...

    async def enter_room(self, sid: str, room: str) -> None: ...

    async def save_session(self, sid: str, session: dict[str, Any]) -> None: ...

    async def get_session(self, sid: str) -> dict[str, Any]: ...

    async def trigger_event(self, event: str, *args: Any) -> Any: ...


class SocketIOEventHandler(Protocol):
    def __call__(self, *args: Any) -> Any: ...


def _sid(value: Any) -> str:
    return str(value) if value else ""


def _namespace(ns: "UIIPCNamespace") -> SocketIONamespace:
    return ns


def _json_object(value: Any) -> dict[str, Any]:
    if not isinstance(value, Mapping):
        return {}
    return {str(key): item for key, item in value.items()}


def _native_client_identity(environ: Any) -> tuple[str, str, str | None]:
    if not isinstance(environ, Mapping):
        return "", "", None
    query = str(environ.get("QUERY_STRING") or "")
    try:
        pairs = parse_qsl(query, max_num_fields=MAX_QUERY_FIELDS)
    except ValueError:
        return "", "", None
    first: dict[str, str] = {}
    for key, value in pairs:
        first.setdefault(key, value)
    source = first.get("source", "").strip()
    if source not in NATIVE_SOURCES:
        return "", "", None
    client_id = first.get("client_id", "").strip()
    raw_presentation = first.get("presentation_client_id", "").strip()
    presentation = normalize_client_instance_id(raw_presentation)
    if raw_presentation and presentation is None:
        raise ValueError("invalid_native_presentation_client_id")
    return source, client_id[:NATIVE_CLIENT_ID_MAX], presentation


def list_ui_ipc_browser_clients() -> list[str]:
    return sorted(set(_BROWSER_CLIENT_BY_SID.values()))


def _room_of(ns: SocketIONamespace) -> str:
    return SIDEBAR_IPC_ROOM if ns.namespace == SIDEBAR_IPC_RPC_NAMESPACE else UI_IPC_ROOM


async def _emit_native_snapshot(ns: SocketIONamespace, sid: str) -> None:
    async def emit_native_snapshot(projection: dict[str, Any]) -> None:
        notification = build_ui_ipc_notification(UI_IPC_RPC_NOTIFICATION_RUN_TARGET_ROUTES_CHANGED, projection)
        await ns.emit(UI_IPC_RPC_NOTIFICATION_EVENT, notification, to=sid)

    await run_target_service.emit_run_target_routes_snapshot(emit_native_snapshot)


async def _emit_run_target_routes_to_native(projection: dict[str, Any]) -> None:
    await emit_ui_ipc_rpc_notification(UI_IPC_RPC_NOTIFICATION_RUN_TARGET_ROUTES_CHANGED, projection,
                                       room=UI_IPC_NATIVE_ROOM)


async def _emit_browser_connect_adapter_state(ns: SocketIONamespace, sid: str) -> None:
    try:
        supervisor = importlib.import_module("app.apps.code_zov.workbench_adapter_shell_manager")
        state = _json_object(supervisor.get_adapter_state())
        notification = build_ui_ipc_notification(UI_IPC_RPC_NOTIFICATION_ADAPTER_STATE, state)
        await ns.emit(UI_IPC_RPC_NOTIFICATION_EVENT, notification, to=sid)
    except Exception as error:
        log_line(f"[ui_ipc] adapter connect projection failed sid={sid}: {error}")


async def _emit_terminal_open(payload: dict[str, Any]) -> None:
    await emit_ui_ipc_rpc_notification(UI_IPC_RPC_NOTIFICATION_TERMINAL_OPEN, payload)


async def _emit_terminal_command_ended(shell_id: str) -> None:
    await emit_ui_ipc_rpc_notification(UI_IPC_RPC_NOTIFICATION_TERMINAL_COMMAND_ENDED, {"shell_id": shell_id})


run_target_service.set_run_target_routes_emitter(_emit_run_target_routes_to_native)
terminal_actions_backend.set_terminal_open_emitter(_emit_terminal_open)
terminal_actions_backend.set_command_ended_emitter(_emit_terminal_command_ended)
set_ui_ipc_browser_clients_lister(list_ui_ipc_browser_clients)
set_file_tabs_projection_emitter(emit_ui_ipc_rpc_notification)


class UIIPCNamespace(NativeNamespace):
    async def trigger_event(self, event: str, *args: Any) -> Any:
        handler = getattr(self, "on_" + event.replace(":", "_"), None)
        if handler is not None:
            return await handler_result(handler(*args))
        return await super().trigger_event(event, *args)

    async def on_connect(self, sid: Any, environ: Any, auth: Any = None) -> None:
        sid = _sid(sid)
        ns = _namespace(self)
        room = _room_of(ns)
        try:
            source, native_client_id, presentation = _native_client_identity(environ)
        except ValueError as error:
            raise ConnectionRefusedError(str(error)) from None
        if room == UI_IPC_ROOM:
            try:
                require_msgpack_v1_auth(auth, allow_gzip=False)
            except FrontendRpcCodecError as error:
                raise ConnectionRefusedError(str(error)) from None
        await ns.enter_room(sid, room)
        browser = room == UI_IPC_ROOM and not source
        if browser:
            try:
                identity = client_presentation_identity_from_environ(environ, required=True)
            except ValueError as error:
                raise ConnectionRefusedError(str(error)) from None
            client_instance_id = identity["clientInstanceId"]
            _BROWSER_CLIENT_BY_SID[sid] = client_instance_id
            edit_tracking.forward_edit_tracking()
            await ns.enter_room(sid, client_presentation_room(client_instance_id))
            await ns.save_session(sid, {"source": "browser", "clientId": client_instance_id,
                                        "windowId": identity["windowId"], "clientRole": identity["clientRole"]})
        elif room == UI_IPC_ROOM:
            await ns.enter_room(sid, UI_IPC_NATIVE_ROOM)
            if presentation is not None:
                await ns.enter_room(sid, client_presentation_room(presentation))
            await ns.save_session(sid, {"source": source, "clientId": native_client_id,
                                        "presentationClientId": presentation})
            try:
                await _emit_native_snapshot(ns, sid)
            except Exception as error:
                log_line(f"[ui_ipc] rejecting native sid={sid}: run-target projection unavailable: {error}")
                raise ConnectionRefusedError(NATIVE_PROJECTION_UNAVAILABLE) from None
        log_line(f"[{room}] connect sid={sid}")
        if browser:
            task = self._server().start_background_task(_emit_browser_connect_adapter_state, ns, sid)
            task.set_name(CONNECT_PROJECTION_TASK)

    async def on_disconnect(self, sid: Any, reason: Any = None) -> None:
        sid = _sid(sid)
        client_instance_id = _BROWSER_CLIENT_BY_SID.pop(sid, None)
        if client_instance_id is not None and self.namespace == UI_IPC_RPC_NAMESPACE:
            terminal_intents = importlib.import_module("app.apps.code_zov.host.terminal_intent_backend")
            terminal_intents.cancel_terminal_destination(client_instance_id)
        log_line(f"[{_room_of(self)}] disconnect sid={sid} reason={reason}")
        await sidebar_ws.on_sidebar_disconnect(self, sid)

    async def _emit_ui_ipc_rpc_notification(self, method: str, params: dict[str, Any], *,
                                            skip_sid: str | None = None) -> None:
        notification = build_ui_ipc_notification(method, params)
        await self.emit(UI_IPC_RPC_NOTIFICATION_EVENT, notification, room=UI_IPC_ROOM, skip_sid=skip_sid)

    async def on_rpc(self, sid: Any, data: Any = None) -> dict[str, Any] | None:
        sid = _sid(sid)
        ns = _namespace(self)
        if ns.namespace == SIDEBAR_IPC_RPC_NAMESPACE:
            return await sidebar_ws.on_sidebar_rpc(ns, sid, data)
        if ns.namespace != UI_IPC_RPC_NAMESPACE:
            return build_jsonrpc_error(request_id=None, code=-32600, message="UI IPC RPC is only available on /ui_ipc")
        try:
            request = parse_ui_ipc_rpc_request(data)
            if project_bound.project_changed(ns.namespace, sid):
                return None if request is None else build_jsonrpc_error(
                    request_id=request["id"], code=project_bound.PROJECT_CHANGED_CODE,
                    message=project_bound.PROJECT_CHANGED)
            if request is None:
                notification = parse_ui_ipc_rpc_notification(data)
                await self._emit_ui_ipc_rpc_notification(notification["method"], notification["params"], skip_sid=sid)
                return None
            session = _json_object(await ns.get_session(sid))
            client_instance_id = str(session.get("clientId") or "").strip()
            params = dict(request["params"])
            if session.get("source") == "browser":
                params["clientInstanceId"] = client_instance_id
                params["windowId"] = session.get("windowId")
                params["clientRole"] = session.get("clientRole")
            result = await dispatch_ui_ipc_rpc_request(request["method"], params,
                                                       source_name=client_instance_id or DEFAULT_SOURCE_NAME)
            return build_jsonrpc_result(request["id"], result)
        except UiIpcRpcProtocolError as error:
            return error.to_json()
        except Exception as error:
            return build_jsonrpc_error(request_id=None, code=-32603, message=error_sentence(error))
