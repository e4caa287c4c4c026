"""Helpers of the app-worker library tests: envelopes, a domain loop on its own thread, and reply
writers over the real frame transport."""

import asyncio
import os
import threading
from collections.abc import Callable

import msgpack

from app.libs.pipe_protocol import PipeEnvelope, PipeIdentity
from app.libs.pipe_transport import StdioEnvelopeTransport

SERVER = PipeIdentity(1, "framework.tarnik")
WORKER = PipeIdentity(300, "code_zov.worker")
WAIT = 30  # seconds; only a hung test ever waits this long


class RecordingTransport:
    """A transport that keeps the envelopes written through it (install it with
    `pipe_runtime.configure_transport`)."""

    def __init__(self):
        self.envelopes = []
        self.changed = threading.Condition()

    def write(self, envelope, before_write=None):
        if before_write is not None:
            before_write()
        with self.changed:
            self.envelopes.append(envelope)
            self.changed.notify_all()

    def wait(self, count):
        with self.changed:
            assert self.changed.wait_for(lambda: len(self.envelopes) >= count, WAIT)
            return list(self.envelopes)


def request(method: str | None, *, id: str = "r-1", params=None, **fields) -> PipeEnvelope:
    return PipeEnvelope(kind="request", id=id, method=method, origin_nid=SERVER.nid, origin_name=SERVER.name,
                        correlation_id=fields.pop("correlation_id", id), params=params, **fields)


def unpack(frame: bytes) -> dict:
    return msgpack.unpackb(frame, raw=False)


class FrameLog:
    """A PipeWriter that keeps every written frame; waits for a number of them."""

    def __init__(self) -> None:
        self.frames: list[bytes] = []
        self._pending = b""
        self._changed = threading.Condition()

    def write(self, data: bytes) -> None:
        self._pending += data

    def flush(self) -> None:
        with self._changed:
            self.frames.append(self._pending)
            self._pending = b""
            self._changed.notify_all()

    def replies(self) -> list[dict]:
        with self._changed:
            return [unpack(frame) for frame in self.frames]

    def wait(self, count: int) -> list[dict]:
        with self._changed:
            assert self._changed.wait_for(lambda: len(self.frames) >= count, WAIT), self.frames
        return self.replies()


class LockedReplyWriter:
    """What the pipe runtime's envelope writer promises: one envelope, one frame, from any thread."""

    def __init__(self, writer) -> None:
        self._transport = StdioEnvelopeTransport(writer)
        self._lock = threading.Lock()

    def __call__(self, envelope: PipeEnvelope, before_write: Callable[[], None] | None = None) -> None:
        with self._lock:
            self._transport.write(envelope, before_write)


class DomainLoop:
    """An event loop running on its own thread, like the app's domain loop."""

    def __init__(self) -> None:
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, name="test-domain", daemon=True)
        self.thread.start()
        self.call(lambda: None)  # running from here on

    def call(self, function: Callable, *args):
        """Runs `function` on the loop's thread and gives its result."""
        async def run():
            return function(*args)

        return asyncio.run_coroutine_threadsafe(run(), self.loop).result(WAIT)

    def settle(self) -> None:
        """Returns once the callbacks already scheduled on the loop have run."""
        for _ in range(3):
            self.call(lambda: None)

    def stop(self) -> None:
        async def drain() -> None:
            # Replies already written may still have a last step to run on the loop.
            others = asyncio.all_tasks() - {asyncio.current_task()}
            await asyncio.gather(*others, return_exceptions=True)

        asyncio.run_coroutine_threadsafe(drain(), self.loop).result(WAIT)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(WAIT)
        self.loop.close()


def read_frames(fd: int) -> tuple[threading.Thread, list[dict]]:
    """Reads MessagePack values from `fd` on another thread until end of file."""
    values: list[dict] = []

    def run() -> None:
        unpacker = msgpack.Unpacker(raw=False)
        while chunk := os.read(fd, 65536):
            unpacker.feed(chunk)
            values.extend(unpacker)
        os.close(fd)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread, values
