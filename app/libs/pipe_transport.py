"""How an outbound envelope reaches the pipe: the transport interface, the byte-sink interface, and
a transport that writes each envelope as one frame to a byte sink such as standard output."""

from collections.abc import Callable
from typing import Protocol, final

from app.libs import pipe_protocol
from app.libs.pipe_protocol import PipeEnvelope


class PipeWriter(Protocol):
    """A byte sink."""

    def write(self, data: bytes) -> None: ...

    def flush(self) -> None: ...


class EnvelopeTransport(Protocol):
    """Sends one envelope as one frame; `before_write` runs once, just before the frame goes out."""

    def write(self, envelope: PipeEnvelope, before_write: Callable[[], None] | None = None) -> None: ...


@final
class StdioEnvelopeTransport:
    """Writes each envelope's frame to a byte sink in one write and one flush. Takes no lock:
    callers on several threads serialise their calls so that frames cannot interleave."""

    __slots__ = ("_writer",)

    def __init__(self, writer: PipeWriter) -> None:
        self._writer = writer

    def write(self, envelope: PipeEnvelope, before_write: Callable[[], None] | None = None) -> None:
        # Encoding comes first so that an envelope that cannot be sent releases nothing and
        # writes nothing.
        frame = pipe_protocol.encode_frame(envelope)
        if not isinstance(frame, bytes):
            raise TypeError(f"encode_frame must give bytes, not {type(frame).__name__}")
        if before_write is not None:
            before_write()
        self._writer.write(frame)
        self._writer.flush()
