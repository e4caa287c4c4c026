"""The "/rpc/explorer" namespace, where browser explorers connect, and the per-socket shim through
which a socket's dispatcher answers its requests and notifies its browser."""

import asyncio
import dataclasses
import logging
import time
from collections.abc import Callable, Mapping
from typing import Any

from app.apps.code_zov.diagnostics_latency_metrics import (diagnostics_latency_metrics_enabled, elapsed_ms,
                                                           record_latency_event, sample_engineio_queues)
from app.apps.code_zov import project_bound
from app.apps.code_zov.client_presentation import client_presentation_identity_from_environ
from app.apps.code_zov.explorer.transport.rpc_contract import (EXPLORER_RPC_NOTIFICATION_EVENT,
                                                               ExplorerRpcProtocolError, RequestId, build_default_jsonrpc_success,
                                                               build_jsonrpc_error, build_jsonrpc_result,
                                                               dispatcher_message_type_from_rpc_method,
                                                               normalize_payload, parse_explorer_rpc_request)
from app.apps.code_zov.frontend_rpc_codec import FrontendRpcCodecError, require_msgpack_v1_auth
from app.apps.code_zov.native_socketio import ConnectionRefusedError, NativeNamespace
from app.apps.code_zov.socketio_jsonrpc import is_jsonrpc_id
from app.apps.code_zov.worker_services.event_bus import current_project_generation
from app.libs.error_text import error_sentence

_MEASURED_METHOD = "explorer.diagnostics.detail"


class ExplorerRpcSocketShim:
    """One admitted socket as the dispatcher's websocket: a message carrying a pending request's id is
    that request's reply, any other JSON-RPC message goes to the browser as "rpc.notify"."""

    def __init__(self, namespace: NativeNamespace, sid: str, client_instance_id: str) -> None:
        self.namespace = namespace
        self.sid = sid
        self.client_instance_id = client_instance_id
        self._pending_requests: dict[str, asyncio.Future[dict[str, Any]]] = {}

    @property
    def follows_active_project(self) -> bool:
        return project_bound.follows_active_project(self.namespace.namespace, self.sid)

    async def accept(self) -> None:
        # The namespace admitted the socket before handing the shim out.
        return None

    def open_request(self, request_id: RequestId) -> asyncio.Future[dict[str, Any]]:
        pending = asyncio.get_running_loop().create_future()
        self._pending_requests.pop(request_id, None)
        self._pending_requests[request_id] = pending
        return pending

    def finish_request(self, request_id: RequestId) -> None:
        self._pending_requests.pop(request_id, None)

    def _settle(self, request_id: RequestId, reply: dict[str, Any]) -> bool:
        pending = self._pending_requests.pop(request_id, None)
        if pending is None or pending.done():
            return False
        pending.set_result(reply)
        return True

    def complete_rpc_request(self, request_id: RequestId, result: dict[str, Any]) -> bool:
        return self._settle(request_id, {"kind": "result", "result": result})

    def fail_rpc_request(self, request_id: RequestId, message: str, data: dict[str, Any] | None = None) -> bool:
        reply: dict[str, Any] = {"kind": "error", "message": message}
        if data:
            reply["data"] = data
        return self._settle(request_id, reply)

    def cancel_pending(self, reason: str) -> None:
        error = RuntimeError(reason)
        pending, self._pending_requests = list(self._pending_requests.values()), {}
        for waiter in pending:
            if not waiter.done():
                waiter.set_exception(error)

    async def send_message(self, message: dict[str, Any]) -> None:
        payload = dict(message)
        measured = diagnostics_latency_metrics_enabled()
        if payload.get("jsonrpc") != "2.0":
            return
        request_id = payload.get("id")
        if is_jsonrpc_id(request_id) and self._settle(request_id, payload):
            return
        method = payload.get("method")
        if not isinstance(method, str) or not method:
            return
        if method != _MEASURED_METHOD or not measured:
            await self._emit(payload)
            return
        before = sample_engineio_queues(self.namespace)
        started_ns = time.perf_counter_ns()
        await self._emit(payload)
        emit_ms = elapsed_ms(started_ns)
        after = sample_engineio_queues(self.namespace)
        record_latency_event("diagnostics_socketio_emit", {
            "codec_owner": "native",
            "emit_ms": emit_ms,
            "queue_before": dataclasses.asdict(before),
            "queue_after": dataclasses.asdict(after),
        })

    async def _emit(self, payload: dict[str, Any]) -> None:
        await self.namespace.emit(EXPLORER_RPC_NOTIFICATION_EVENT, payload, room=self.sid)

    def relay_search_events(self, op_id: str, method: str) -> None:
        """The search job `op_id`'s notifications reach this socket, relayed by the worker, as `method`
        notifications of batched events."""
        self.namespace.relay_search_job(op_id, event=EXPLORER_RPC_NOTIFICATION_EVENT, room=self.sid, method=method)

    def end_search_events(self, op_id: str) -> None:
        self.namespace.end_search_relay(op_id)


logger = logging.getLogger(__name__)

_REPLY_WAIT_SECONDS = 0.05
_SESSION_NOT_READY = "Explorer RPC session not ready"
_REQUEST_FAILED = "Explorer RPC request failed"

# Every namespace ever built, for the app-wide root sync and refresh; nothing removes one.
_ACTIVE_EXPLORER_NAMESPACES: list["ExplorerRpcSocketIONamespace"] = []


def _error_data(reply: Mapping[str, Any]) -> dict[str, Any] | None:
    data = reply.get("data")
    return normalize_payload(data) if isinstance(data, Mapping) else None


def _service_error_data(error: Exception) -> dict[str, Any] | None:
    # A framework service's refusal keeps its own code (for example "textEdit.staleContent"), so
    # the page can tell one refusal from another.
    code = getattr(error, "code", None)
    return {"code": code} if isinstance(code, str) and code else None


def _error_envelope(request_id: RequestId, error: Mapping[str, Any]) -> dict[str, Any]:
    message = error.get("message")
    return build_jsonrpc_error(request_id=request_id, code=-32000, data=_error_data(error),
                               message=str(message) if message not in (None, "") else _REQUEST_FAILED)


def _acknowledgement(request_id: RequestId, reply: Mapping[str, Any]) -> dict[str, Any]:
    kind = reply.get("kind")
    if kind == "error":
        return _error_envelope(request_id, reply)
    if kind == "result":
        result = reply.get("result")
        if isinstance(result, Mapping):
            return build_jsonrpc_result(request_id, normalize_payload(result))
        return build_default_jsonrpc_success(request_id)
    # A whole JSON-RPC reply given through send_message: its error is an error, not a success.
    if isinstance(reply.get("error"), Mapping):
        return _error_envelope(request_id, reply["error"])
    if isinstance(reply.get("result"), Mapping):
        return build_jsonrpc_result(request_id, normalize_payload(reply["result"]))
    return build_default_jsonrpc_success(request_id)


class ExplorerRpcSocketIONamespace(NativeNamespace):
    def __init__(self, namespace: str = "/rpc/explorer", *,
                 dispatcher_factory: Callable[["ExplorerRpcSocketShim"], Any]) -> None:
        super().__init__(namespace)
        # The dispatcher sits above this transport: whoever mounts the namespace says how to make one.
        self.dispatcher_factory = dispatcher_factory
        self.dispatchers: dict[str, Any] = {}
        self.rpc_sockets: dict[str, ExplorerRpcSocketShim] = {}
        _ACTIVE_EXPLORER_NAMESPACES.append(self)

    async def on_connect(self, sid: str, environ: Any, auth: Any = None) -> None:
        try:
            require_msgpack_v1_auth(auth)
        except FrontendRpcCodecError as error:
            raise ConnectionRefusedError(str(error)) from None
        try:
            identity = client_presentation_identity_from_environ(environ, required=True)
        except ValueError as error:
            raise ConnectionRefusedError(str(error)) from None
        shim = ExplorerRpcSocketShim(self, sid, identity["clientInstanceId"])
        dispatcher = self.dispatcher_factory(shim)
        await dispatcher.initialize()
        self.rpc_sockets[sid] = shim
        self.dispatchers[sid] = dispatcher
        logger.info("[ExplorerRPC] client connected sid=%s", sid)

    async def on_disconnect(self, sid: str, reason: str | None = None) -> None:
        shim = self.rpc_sockets.pop(sid, None)
        if shim is not None:
            shim.cancel_pending(f"Explorer RPC disconnected: {reason or 'disconnect'}")
        dispatcher = self.dispatchers.pop(sid, None)
        if dispatcher is not None:
            await dispatcher.cleanup()
        logger.info("[ExplorerRPC] client disconnected sid=%s reason=%s", sid, reason)

    async def on_rpc(self, sid: str, data: Any) -> dict[str, Any] | None:
        return await self._dispatch_rpc(sid, data)

    async def _dispatch_rpc(self, sid: str, data: Any) -> dict[str, Any] | None:
        dispatcher, shim = self.dispatchers.get(sid), self.rpc_sockets.get(sid)
        if dispatcher is None or shim is None:
            return build_jsonrpc_error(request_id=None, code=-32000, message=_SESSION_NOT_READY)
        try:
            request = parse_explorer_rpc_request(data)
            message_type = dispatcher_message_type_from_rpc_method(request["method"],
                                                                   request_id=request["request_id"])
        except ExplorerRpcProtocolError as error:
            return error.to_json()
        request_id = request["request_id"]
        if project_bound.project_changed(self.namespace, sid):
            return None if request_id is None else build_jsonrpc_error(
                request_id=request_id, code=project_bound.PROJECT_CHANGED_CODE, message=project_bound.PROJECT_CHANGED)
        pending = shim.open_request(request_id) if request_id is not None else None
        try:
            await dispatcher.dispatch_message(message_type, request["params"], request_id)
        except Exception as error:
            logger.exception("[ExplorerRPC] handler failure sid=%s method=%s", sid, request["method"])
            if request_id is None:
                return None
            shim.finish_request(request_id)
            return build_jsonrpc_error(request_id=request_id, code=-32603, message=error_sentence(error),
                                       data=_service_error_data(error))
        except BaseException:
            if request_id is not None:
                shim.finish_request(request_id)
            raise
        if pending is None:
            return None
        try:
            reply = await asyncio.wait_for(pending, _REPLY_WAIT_SECONDS)
        except asyncio.TimeoutError:
            shim.finish_request(request_id)
            return build_default_jsonrpc_success(request_id)
        except asyncio.CancelledError:
            shim.finish_request(request_id)
            raise
        except Exception as error:
            shim.finish_request(request_id)
            return build_jsonrpc_error(request_id=request_id, code=-32000, message=error_sentence(error))
        return _acknowledgement(request_id, reply)


def _dispatcher_snapshot() -> list[Any]:
    return [dispatcher for namespace in list(_ACTIVE_EXPLORER_NAMESPACES)
            for dispatcher in list(namespace.dispatchers.values())]


async def refresh_active_explorer_project(project_root: Any, project_generation: int) -> bool:
    if current_project_generation(project_root) != project_generation:
        return False
    for dispatcher in _dispatcher_snapshot():
        if dispatcher.project_root == project_root:
            await dispatcher.handle_explorer_refresh({}, None)
            return True
    return False
