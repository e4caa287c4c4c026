"""The "/rpc/editor" namespace, where browser editors connect: admission (codec, then identity), the
rooms, the connect snapshot, delivery to one connection or to its browser client, and the intake of
every "rpc" message with its answer."""

import importlib
import sys
import traceback
from typing import Any

from app.apps.code_zov import project_bound
from app.apps.code_zov.client_presentation import client_presentation_identity_from_environ, client_presentation_room
from app.apps.code_zov.frontend_rpc_codec import FrontendRpcCodecError, require_msgpack_v1_auth
from app.apps.code_zov.monaco_editor.editor_client_registry import (editor_client_identity, register_editor_client,
                                                                    unregister_editor_client)
from app.apps.code_zov.monaco_editor.editor_rpc_contract import (EDITOR_RPC_METHOD_TEXTMATE_CLOSURE_GET,
                                                                 JSONRPC_INTERNAL_ERROR, JSONRPC_INVALID_PARAMS,
                                                                 EditorRpcDispatchError, EditorRpcProtocolError,
                                                                 coerce_jsonrpc_notification_envelope,
                                                                 coerce_jsonrpc_request_envelope)
from app.apps.code_zov.monaco_editor.editor_rpc_emit import (emit_editor_rpc_error, emit_editor_rpc_notification,
                                                             emit_editor_rpc_result)
from app.apps.code_zov.monaco_editor.editor_session_service import (EditorNotification, bootstrap_editor_session,
                                                                    publish_editor_result)
from app.apps.code_zov.native_socketio import ConnectionRefusedError, NativeNamespace
from app.libs.error_text import error_sentence

APP_ROOM = "code_zov"


def read_adapter_state() -> dict[str, Any]:
    # Loaded on first use: the supervisor pulls in the adapter's shell machinery.
    supervisor = importlib.import_module("app.apps.code_zov.workbench_adapter_shell_manager")
    return supervisor.get_adapter_state()


def _probing(data: Any) -> bool:
    return isinstance(data, dict) and data.get("method") == EDITOR_RPC_METHOD_TEXTMATE_CLOSURE_GET


class EditorRpcSocketIONamespace(NativeNamespace):
    async def _emit_to_sid(self, sid: str, event_name: str, payload: Any) -> None:
        await self.emit(event_name, payload, room=sid)

    async def _emit_to_room(self, room: str, event_name: str, payload: Any) -> None:
        await self.emit(event_name, payload, room=room)

    async def _deliver_notification(self, sid: str, notification: EditorNotification) -> None:
        room = client_presentation_room(self._client_id(sid)) if notification.recipient == "client" else sid

        async def send(event_name: str, payload: Any) -> None:
            await self._emit_to_room(room, event_name, payload)
        await emit_editor_rpc_notification(send, notification.method, notification.params)

    async def on_connect(self, sid: str, environ: Any, auth: Any = None) -> None:
        from app.apps.code_zov.monaco_editor import editor_ws

        try:
            require_msgpack_v1_auth(auth, allow_gzip=True)
        except FrontendRpcCodecError as error:
            raise ConnectionRefusedError(str(error)) from None
        try:
            identity = client_presentation_identity_from_environ(environ)
        except ValueError as error:
            raise ConnectionRefusedError(str(error)) from None
        register_editor_client(sid, identity)
        await self.enter_room(sid, APP_ROOM)
        await self.enter_room(sid, client_presentation_room(identity["clientInstanceId"]))

        async def deliver(notification: EditorNotification) -> None:
            await self._deliver_notification(sid, notification)
        await bootstrap_editor_session(
            client_instance_id=identity["clientInstanceId"], client_role=identity["clientRole"],
            read_snapshot=editor_ws.editor_runtime_build_connect_snapshot, read_adapter_state=read_adapter_state,
            publish_open_state=editor_ws.editor_runtime_emit_open_state_changed, deliver=deliver)
        # Loaded on first use: the diagnostics fan-out sits above the editor's own modules.
        diagnostics = importlib.import_module("app.apps.code_zov.diagnostics_events").current_diagnostics()
        if diagnostics is not None:
            await deliver(EditorNotification("connection", diagnostics["method"], diagnostics["params"]))

    async def on_disconnect(self, sid: str, reason: Any = None) -> None:
        identity = unregister_editor_client(sid)
        try:
            await self.leave_room(sid, APP_ROOM)
            if identity is not None:
                await self.leave_room(sid, client_presentation_room(identity["clientInstanceId"]))
        except Exception:
            pass  # the connection is gone either way; its registry entry already is

    def _client_id(self, sid: str) -> str:
        identity = editor_client_identity(sid)
        if identity is None:
            raise EditorRpcProtocolError(JSONRPC_INVALID_PARAMS, "client_identity_missing")
        return identity["clientInstanceId"]

    async def on_rpc(self, sid: str, data: Any) -> None:
        from app.apps.code_zov.monaco_editor.editor_runtime_dispatch import dispatch_editor_runtime_request

        trace = importlib.import_module("app.apps.code_zov.textmate_probe").trace
        request_id = None
        client_id = self._client_id(sid)

        async def to_sid(event_name: str, payload: Any) -> None:
            await self._emit_to_sid(sid, event_name, payload)

        async def deliver(notification: EditorNotification) -> None:
            await self._deliver_notification(sid, notification)

        async def reply(answer_id: Any, result: Any) -> None:
            await emit_editor_rpc_result(to_sid, answer_id, result)

        try:
            request = coerce_jsonrpc_request_envelope(data)
            changed = project_bound.project_changed(self.namespace, sid)
            if request is None:
                if changed:
                    return
                notification = coerce_jsonrpc_notification_envelope(data)
                await dispatch_editor_runtime_request(notification["method"], notification["params"],
                                                      source_client=client_id)
                return
            request_id = request["id"]
            if changed:
                raise EditorRpcDispatchError(project_bound.PROJECT_CHANGED_CODE, project_bound.PROJECT_CHANGED)
            probing = request["method"] == EDITOR_RPC_METHOD_TEXTMATE_CLOSURE_GET
            if probing:
                trace("rpc.received", request_id=request_id, sid=sid)
            result = await dispatch_editor_runtime_request(request["method"], request["params"],
                                                           source_client=client_id)
            if probing:
                trace("rpc.reply.start", request_id=request_id)
            await publish_editor_result(method=request["method"], request_id=request_id, result=result,
                                        deliver=deliver, reply=reply)
            if probing:
                trace("rpc.reply.end", request_id=request_id)
        except EditorRpcProtocolError as error:
            await emit_editor_rpc_error(to_sid, None, error.code, error.message, data=error.data)
        except EditorRpcDispatchError as error:
            await emit_editor_rpc_error(to_sid, request_id, error.code, error.message, data=error.data)
        except (ValueError, PermissionError) as error:
            if isinstance(error, ValueError) and _probing(data):
                trace("rpc.value_error", request_id=request_id, error=repr(error))
            await emit_editor_rpc_error(to_sid, None, JSONRPC_INVALID_PARAMS, str(error))
        except Exception as error:
            if _probing(data):
                trace("rpc.exception", request_id=request_id, error=repr(error))
                traceback.print_exc(file=sys.stderr)
            await emit_editor_rpc_error(to_sid, None, JSONRPC_INTERNAL_ERROR, error_sentence(error),
                                        data={"kind": "editor_rpc_internal"})
