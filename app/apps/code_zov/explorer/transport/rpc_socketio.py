"""The "/rpc/explorer" namespace, where browser explorers connect, and the per-socket shim through
which a socket's dispatcher answers its requests and notifies its browser."""

import asyncio
import dataclasses
import threading
import time
from typing import Any

from app.apps.code_zov.diagnostics_latency_metrics import (diagnostics_latency_metrics_enabled, elapsed_ms,
                                                           record_latency_event, sample_engineio_queues)
from app.apps.code_zov.explorer.transport.rpc_contract import EXPLORER_RPC_NOTIFICATION_EVENT
from app.apps.code_zov.native_socketio import NativeNamespace

_MEASURED_METHOD = "explorer.diagnostics.detail"


class ExplorerRpcSocketShim:
    """One admitted socket as the dispatcher's websocket: a message carrying a pending request's id is
    that request's reply, any other JSON-RPC message goes to the browser as "rpc.notify"."""

    def __init__(self, namespace: NativeNamespace, sid: str, client_instance_id: str) -> None:
        self.namespace = namespace
        self.sid = sid
        self.client_instance_id = client_instance_id
        self._pending_requests: dict[str, asyncio.Future[dict[str, Any]]] = {}

    async def accept(self) -> None:
        # The namespace admitted the socket before handing the shim out.
        return None

    def open_request(self, request_id: str) -> asyncio.Future[dict[str, Any]]:
        pending = asyncio.get_running_loop().create_future()
        self._pending_requests.pop(request_id, None)
        self._pending_requests[request_id] = pending
        return pending

    def finish_request(self, request_id: str) -> None:
        self._pending_requests.pop(request_id, None)

    def _settle(self, request_id: str, reply: dict[str, Any]) -> bool:
        pending = self._pending_requests.pop(request_id, None)
        if pending is None or pending.done():
            return False
        pending.set_result(reply)
        return True

    def complete_rpc_request(self, request_id: str, result: dict[str, Any]) -> bool:
        return self._settle(request_id, {"kind": "result", "result": result})

    def fail_rpc_request(self, request_id: str, message: str, data: dict[str, Any] | None = None) -> bool:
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
        if isinstance(request_id, str) and self._settle(request_id, payload):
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


_active_lock = threading.Lock()
_active_namespaces: list["ExplorerRpcSocketIONamespace"] = []


class ExplorerRpcSocketIONamespace(NativeNamespace):
    def __init__(self, namespace: str = "/rpc/explorer") -> None:
        super().__init__(namespace)
        self.dispatchers: dict[str, Any] = {}
        self.rpc_sockets: dict[str, Any] = {}
        with _active_lock:
            _active_namespaces.append(self)
