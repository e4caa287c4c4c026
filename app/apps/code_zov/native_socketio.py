"""The app's socket.io layer over the worker's bridge. The worker owns the real socket.io server;
the app keeps the namespace objects and the per-connection sessions, receives each inbound socket
event through `NativeSocketServer.deliver`, and hands every outbound operation to the bridge's
`socket_op` as one operation map.

Everything here runs on the app's domain loop; nothing is locked.
"""

import asyncio
from collections.abc import Awaitable, Callable
from typing import Any, Protocol, final

from app.apps.code_zov import project_bound

SessionKey = tuple[str, str]
_NO_HANDLER = object()
_LIFECYCLE_EVENTS = frozenset({"connect", "disconnect"})


class NativeBridge(Protocol):
    """What the app needs of the worker's bridge object here and in the pipe transport."""

    def socket_op(self, operation: dict[str, Any]) -> dict[str, str] | None: ...

    def search_relay_open(self, op_id: str, namespace: str, room: str, event: str, method: str) -> None: ...

    def search_relay_close(self, op_id: str) -> None: ...

    def pipe_send(self, envelope: dict[str, Any]) -> None: ...


class Namespace(Protocol):
    """What the server requires of a registered namespace object."""

    namespace: str

    def _set_server(self, server: "NativeSocketServer") -> None: ...

    async def trigger_event(self, event: str, *args: Any) -> Any: ...


class EmitRefused(RuntimeError):
    """Sockets that could not take an emit (a full send buffer, a socket closing), while the others
    got it: `refused` holds why, by sid."""

    def __init__(self, refused: dict[str, str]) -> None:
        super().__init__(next(iter(refused.values())))
        self.refused = refused


class ConnectionRefusedError(Exception):
    """Raised by a connect handler to refuse the connection; the worker refuses it with the text.
    Not the operating system's error of the same name."""


def _namespace_or_root(namespace: Any) -> str:
    return namespace if isinstance(namespace, str) and namespace else "/"


@final
class NativeSocketServer:
    """The one socket.io facade of the app."""

    __slots__ = ("namespace_handlers", "_sessions", "_bridge", "_background_tasks")

    def __init__(self) -> None:
        self.namespace_handlers: dict[str, Namespace] = {}
        self._sessions: dict[SessionKey, dict[str, Any]] = {}
        self._bridge: NativeBridge | None = None
        # The loop holds tasks only weakly: without this a running background task could be
        # collected before it ends.
        self._background_tasks: set[asyncio.Task] = set()

    def attach(self, bridge: NativeBridge) -> None:
        self._bridge = bridge

    def register_namespace(self, namespace: Namespace) -> None:
        namespace._set_server(self)
        name = namespace.namespace
        if not isinstance(name, str):
            raise TypeError(f"namespace name must be a string, not {type(name).__name__}")
        self.namespace_handlers[name] = namespace

    def _attached(self) -> NativeBridge:
        bridge = self._bridge
        if bridge is None:
            raise RuntimeError("native Socket.IO bridge is not attached")
        return bridge

    def _send(self, payload: dict[str, Any]) -> None:
        if refused := self._attached().socket_op(payload):
            raise EmitRefused(refused)

    def relay_search_job(self, op_id: str, *, event: str, room: str, namespace: str | None, method: str) -> None:
        """The notifications of the search job `op_id` go from the pipe to `room` without passing
        through the app: `event` carrying `method` notifications of batched events, until the job
        ends or end_search_relay."""
        self._attached().search_relay_open(op_id, _namespace_or_root(namespace), room, event, method)

    def end_search_relay(self, op_id: str) -> None:
        self._attached().search_relay_close(op_id)

    async def emit(
        self,
        event: str,
        data: Any = None,
        *,
        to: str | None = None,
        room: str | None = None,
        skip_sid: str | None = None,
        namespace: str | None = None,
        callback: Any = None,
        ignore_queue: bool = False,
    ) -> None:
        if callback is not None:
            raise RuntimeError("native emit callbacks require explicit ack support")
        self._send({
            "op": "emit",
            "event": event,
            "data": data,
            "room": to if isinstance(to, str) and to else room,
            "skipSid": skip_sid,
            "namespace": _namespace_or_root(namespace),
        })

    async def enter_room(self, sid: str, room: str, namespace: str | None = None) -> None:
        self._send({"op": "join", "sid": sid, "room": room, "namespace": _namespace_or_root(namespace)})

    async def leave_room(self, sid: str, room: str, namespace: str | None = None) -> None:
        self._send({"op": "leave", "sid": sid, "room": room, "namespace": _namespace_or_root(namespace)})

    async def disconnect(self, sid: str, namespace: str | None = None) -> None:
        # The session goes when the worker delivers the socket's disconnect event.
        self._send({"op": "disconnect", "sid": sid, "namespace": _namespace_or_root(namespace)})

    async def save_session(self, sid: str, session: dict[str, Any], namespace: str | None = None) -> None:
        self._sessions[(_namespace_or_root(namespace), sid)] = session

    async def get_session(self, sid: str, namespace: str | None = None) -> dict[str, Any]:
        return self._sessions.setdefault((_namespace_or_root(namespace), sid), {})

    def start_background_task(self, target: Callable[..., Awaitable[Any]], *args: Any) -> asyncio.Task:
        loop = asyncio.get_running_loop()

        async def run() -> Any:
            return await target(*args)

        task = loop.create_task(run())
        self._background_tasks.add(task)
        task.add_done_callback(self._background_tasks.discard)
        return task

    async def deliver(self, event: dict[str, Any]) -> Any:
        """Runs the registered namespace's handler of one socket event; its result goes back to
        the worker. A disconnect removes the socket's session however its handler ends."""
        namespace = str(event["namespace"])
        sid = str(event["sid"])
        kind = str(event["event"])
        handler = self.namespace_handlers[namespace]
        if kind == "connect":
            project_bound.bind(namespace, sid, event.get("auth"))
            args: tuple[Any, ...] = (sid, event["environ"] if "environ" in event else {})
            if namespace != "/terminal":
                args += (event.get("auth"),)
        elif kind == "disconnect":
            args = (sid, event["reason"] if "reason" in event else "transport close")
        else:
            args = (sid, event.get("data"))
        try:
            return await handler.trigger_event(kind, *args)
        except BaseException:
            # A refused connection gets no disconnect event.
            if kind == "connect":
                project_bound.forget(namespace, sid)
            raise
        finally:
            if kind == "disconnect":
                self._sessions.pop((namespace, sid), None)
                project_bound.forget(namespace, sid)


async def handler_result(awaitable: Awaitable[Any]) -> Any:
    """What an event handler answers. A handler cancelled from elsewhere ends with no result; a
    cancellation of the task that runs this delivery goes on."""
    try:
        return await awaitable
    except asyncio.CancelledError:
        task = asyncio.current_task()
        if task is not None and task.cancelling():
            raise
        return None


def _own_namespace(owner: "NativeNamespace", namespace: str | None) -> str:
    return namespace if isinstance(namespace, str) and namespace else owner.namespace


class NativeNamespace:
    """Base of the app's namespace objects: each event goes to the handler named "on_" followed by
    the event's name, and outbound operations carry the object's own namespace."""

    def __init__(self, namespace: str = "/") -> None:
        self.namespace = namespace
        self.server: NativeSocketServer | None = None

    def _set_server(self, server: NativeSocketServer) -> None:
        if not isinstance(server, NativeSocketServer):
            raise TypeError(f"server must be a NativeSocketServer, not {type(server).__name__}")
        self.server = server

    def _server(self) -> NativeSocketServer:
        if self.server is None:
            raise RuntimeError("native namespace is not registered")
        return self.server

    async def trigger_event(self, event: str, *args: Any) -> Any:
        """The handler's answer. An event without one answers NotImplemented, which the worker
        acknowledges with null where the client asked for an acknowledgement and logs once per
        connection; a connect or disconnect without one answers None."""
        handler = getattr(self, "on_" + event, _NO_HANDLER)
        if handler is _NO_HANDLER:
            return None if event in _LIFECYCLE_EVENTS else NotImplemented
        return await handler_result(handler(*args))

    async def emit(
        self,
        event: str,
        data: Any = None,
        *,
        to: str | None = None,
        room: str | None = None,
        skip_sid: str | None = None,
        namespace: str | None = None,
    ) -> None:
        server = self._server()
        await server.emit(event, data, to=to, room=room, skip_sid=skip_sid, namespace=_own_namespace(self, namespace))

    async def enter_room(self, sid: str, room: str, namespace: str | None = None) -> None:
        server = self._server()
        await server.enter_room(sid, room, namespace=_own_namespace(self, namespace))

    def relay_search_job(self, op_id: str, *, event: str, room: str, method: str) -> None:
        self._server().relay_search_job(op_id, event=event, room=room, namespace=self.namespace, method=method)

    def end_search_relay(self, op_id: str) -> None:
        self._server().end_search_relay(op_id)

    async def leave_room(self, sid: str, room: str, namespace: str | None = None) -> None:
        server = self._server()
        await server.leave_room(sid, room, namespace=_own_namespace(self, namespace))

    async def save_session(self, sid: str, session: dict[str, Any], namespace: str | None = None) -> None:
        server = self._server()
        await server.save_session(sid, session, namespace=_own_namespace(self, namespace))

    async def get_session(self, sid: str, namespace: str | None = None) -> dict[str, Any]:
        server = self._server()
        return await server.get_session(sid, namespace=_own_namespace(self, namespace))
