"""The app's client of the velmor hub's /zez namespace over the worker's observer.

The socket, its reconnection and the acknowledgements live in the worker; this client turns the
observer's queue of items into handler calls on the loop. A thread of its own reads the items a
bounded number ahead, and the loop takes all that came meanwhile in one turn: a loop kept busy by
other work (editors saving) would otherwise take one item a turn, and a busy shell's output would
wait behind every item queued before it. Requests run on threads of their own too: the loop's
shared pool may be full of blocking work (saves waiting for a slow disk).

Every connection is a numbered generation (epoch): items of an older one are dropped and replies of
one refused. A failed handler or request forces a new connection, whose snapshot then rebuilds what
was lost. Notifications the observer had no room for are one "overflow" event (their count), after
which the handlers catch up on the same connection.
"""

import asyncio
import collections
import functools
import logging
import threading
from collections.abc import Awaitable, Callable, Mapping
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Protocol, final

logger = logging.getLogger(__name__)

# Items read and not yet taken by the loop (besides the batch it is handling); past that the
# observer's own bounded queue holds them, and joins a busy shell's chunks.
READ_AHEAD = 32
READER_THREAD_NAME = "native-zez-reader"
# Requests the handlers await at once.
CALL_THREADS = 4
CALL_THREAD_PREFIX = "native-zez-call"


class NativeZezBridge(Protocol):
    def zez_start(self, url: str, /) -> None: ...
    def zez_read(self) -> Any: ...
    def zez_call(self, epoch: int, request: Any, /) -> Any: ...
    def zez_reconnect(self, epoch: int, /) -> None: ...
    def zez_stop(self) -> None: ...


_bridge: NativeZezBridge | None = None


def configure_native(bridge: Any) -> None:
    global _bridge
    _bridge = bridge


def _is_int(value: Any) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


class _ReadAhead:
    """`read` (the bridge's zez_read) called over and over on a thread of its own until it answers
    None or fails; `take` gives everything read since the last take, in order, the None or the
    error last."""

    def __init__(self, read: Callable[[], Any]) -> None:
        self._read = read
        self._loop = asyncio.get_running_loop()
        self._items: collections.deque[Any] = collections.deque()
        self._room = threading.Condition()
        self._signalled = False  # the loop was told of items it has not taken yet
        self._closed = False
        self._ready = asyncio.Event()
        threading.Thread(target=self._run, name=READER_THREAD_NAME, daemon=True).start()

    def _run(self) -> None:
        while True:
            with self._room:
                self._room.wait_for(lambda: self._closed or len(self._items) < READ_AHEAD)
                if self._closed:
                    return
            try:
                value = self._read()
            except Exception as error:
                value = error
            with self._room:
                self._items.append(value)
                signal, self._signalled = not self._signalled, True
            if signal:
                try:
                    self._loop.call_soon_threadsafe(self._ready.set)
                except RuntimeError:
                    return  # the loop is closed
            if value is None or isinstance(value, Exception):
                return

    async def take(self) -> list[Any]:
        await self._ready.wait()
        with self._room:
            self._ready.clear()
            self._signalled = False
            taken = list(self._items)
            self._items.clear()
            self._room.notify_all()
        return taken

    def close(self) -> None:
        """The thread ends after the read it is in, if any."""
        with self._room:
            self._closed = True
            self._room.notify_all()


@final
class ObserverClient:
    """The surface of an async socket.io client (`on`, `connect`, `call`, `shutdown`, `connected`)
    over the worker's one observer."""

    __slots__ = ("bridge", "connected", "epoch", "handlers", "reader", "stopped", "threads")

    def __init__(self) -> None:
        if _bridge is None:
            raise RuntimeError("native ZEZ observer is not configured")
        self.bridge = _bridge
        self.connected = False
        self.epoch = 0
        self.handlers: dict[str, Callable[..., Awaitable[Any]]] = {}
        self.reader: asyncio.Task[None] | None = None
        self.stopped = False
        self.threads = ThreadPoolExecutor(max_workers=CALL_THREADS, thread_name_prefix=CALL_THREAD_PREFIX)

    def on(self, event: str, handler: Callable[..., Awaitable[Any]], *, namespace: str) -> None:
        if namespace != "/zez":
            raise ValueError("native observer only supports /zez")
        self.handlers[event] = handler

    async def connect(self, url: str, *, namespaces: list[str], socketio_path: str, transports: list[str],
                      wait: bool, wait_timeout: int, retry: bool) -> None:
        if namespaces != ["/zez"] or socketio_path != "zez_ws/socket.io" or transports != ["websocket"]:
            raise ValueError("unsupported native observer transport")
        # The observer's own policy: 5 s for the handshake, reconnecting by itself.
        if wait is not True or wait_timeout != 5 or retry is not True:
            raise ValueError("unsupported native observer reconnect policy")
        if self.reader is not None or self.stopped:
            raise RuntimeError("observer already started/stopped")
        self.bridge.zez_start(url)
        self.reader = asyncio.get_running_loop().create_task(self._read(), name="native_zez_events")

    async def _read(self) -> None:
        ahead = _ReadAhead(self.bridge.zez_read)
        try:
            while not self.stopped:
                for value in await ahead.take():
                    if isinstance(value, Exception):
                        raise value
                    if value is None or self.stopped:
                        return
                    await self._handle(value)
        finally:
            self.connected = False
            ahead.close()

    async def _handle(self, value: Any) -> None:
        if not isinstance(value, Mapping):
            raise TypeError("invalid native ZEZ event")
        name, epoch = value.get("event"), value.get("epoch")
        if not isinstance(name, str) or not _is_int(epoch):
            raise TypeError("invalid native ZEZ event identity")
        if epoch < self.epoch:
            return
        self.epoch = epoch
        try:
            await self._dispatch(name, value)
        except Exception:
            logger.exception("Native ZEZ event failed; reconnecting for fresh state")
            self.reconnect()

    async def _dispatch(self, name: str, item: Mapping[str, Any]) -> None:
        if name == "connect":
            self.connected = True
            if (handler := self.handlers.get("connect")) is not None:
                await handler()
        elif name == "disconnect":
            self.connected = False
            if (handler := self.handlers.get("disconnect")) is not None:
                await handler()
        elif name in ("notification", "overflow") and self.connected:
            if (handler := self.handlers.get("zez_notification" if name == "notification" else name)) is not None:
                await handler(item.get("data"))

    def reconnect(self) -> None:
        """Ends the current connection: the next one's snapshot rebuilds what was lost."""
        self.connected = False
        if not self.stopped:
            self.bridge.zez_reconnect(self.epoch)

    async def call(self, event: str, data: Any, *, namespace: str, timeout: int) -> Any:
        if not self.connected or self.stopped:
            raise RuntimeError("ZEZ observer disconnected")
        if event != "zez_request" or namespace != "/zez" or timeout != 10:
            raise ValueError("unsupported native observer request")
        epoch = self.epoch
        try:
            response = await asyncio.get_running_loop().run_in_executor(
                self.threads, functools.partial(self.bridge.zez_call, epoch, data))
        except Exception:
            self.bridge.zez_reconnect(epoch)
            raise
        if self.stopped or not self.connected or self.epoch != epoch:
            raise RuntimeError("ZEZ response belongs to an old connection")
        if isinstance(response, Mapping) and response.get("error") is not None:
            self.bridge.zez_reconnect(epoch)
        return response

    async def shutdown(self) -> None:
        self.stopped = True
        self.connected = False
        self.bridge.zez_stop()
        if self.reader is not None:
            await asyncio.gather(self.reader, return_exceptions=True)
            self.reader = None
        self.threads.shutdown(wait=False)
