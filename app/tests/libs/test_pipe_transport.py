"""The frame transport over a real pipe, read by a streaming MessagePack reader."""

import os

import pytest

from app.libs import pipe_protocol
from app.libs.pipe_protocol import PipeEnvelope, PipeError, PipeProtocolError, encode_frame
from app.libs.pipe_transport import PipeWriter, StdioEnvelopeTransport
from app.tests.libs.pipe_support import WAIT, read_frames, request, unpack


class RecordingWriter:
    """A buffered writer over the pipe's write end that records each call."""

    def __init__(self, fd, calls):
        self.file = os.fdopen(fd, "wb")
        self.calls = calls

    def write(self, data):
        self.calls.append(("write", unpack(data)))
        self.file.write(data)

    def flush(self):
        self.calls.append(("flush",))
        self.file.flush()


@pytest.fixture
def encodes(monkeypatch):
    """Records each encoding into the same call list as the writer."""
    calls: list = []

    def recorded(envelope):
        calls.append(("encode", envelope.id))
        return encode_frame(envelope)

    monkeypatch.setattr(pipe_protocol, "encode_frame", recorded)
    return calls


def test_one_write_and_one_flush_per_envelope_after_before_write(encodes):
    read_end, write_end = os.pipe()
    reader, received = read_frames(read_end)
    writer = RecordingWriter(write_end, encodes)
    transport = StdioEnvelopeTransport(writer)
    envelopes = [request("fs.list", id="a", params={"path": "/"}), request("git.status", id="b", params=[1] * 70000),
                 PipeEnvelope(kind="notification", id="c", method="n", origin_nid=300, origin_name="w")]
    transport.write(envelopes[0])
    transport.write(envelopes[1], lambda: encodes.append(("before_write",)))
    transport.write(envelopes[2])
    writer.file.close()
    reader.join(WAIT)
    wire = [unpack(encode_frame(envelope)) for envelope in envelopes]
    assert received == wire
    assert encodes == [
        ("encode", "a"), ("write", wire[0]), ("flush",),
        ("encode", "b"), ("before_write",), ("write", wire[1]), ("flush",),
        ("encode", "c"), ("write", wire[2]), ("flush",),
    ]


def test_an_envelope_that_does_not_encode_writes_nothing(encodes):
    read_end, write_end = os.pipe()
    reader, received = read_frames(read_end)
    writer = RecordingWriter(write_end, encodes)
    transport = StdioEnvelopeTransport(writer)
    bad = PipeEnvelope(kind="error", id="x", origin_nid=1, origin_name="w", error=PipeError("a", "b", False, b"\0"))
    with pytest.raises(PipeProtocolError):
        transport.write(bad, lambda: encodes.append(("before_write",)))
    # The next envelope starts afresh.
    transport.write(request("fs.list", id="y"))
    writer.file.close()
    reader.join(WAIT)
    assert [call[0] for call in encodes] == ["encode", "encode", "write", "flush"]
    assert [value["id"] for value in received] == ["y"]


class ListWriter:
    def __init__(self, fail_write=None):
        self.calls: list = []
        self.fail_write = fail_write

    def write(self, data):
        self.calls.append("write")
        if self.fail_write is not None:
            raise self.fail_write

    def flush(self):
        self.calls.append("flush")


def test_a_frame_that_is_not_bytes_is_a_type_error(monkeypatch):
    writer = ListWriter()
    monkeypatch.setattr(pipe_protocol, "encode_frame", lambda envelope: bytearray(b"\x80"))
    with pytest.raises(TypeError, match="bytes"):
        StdioEnvelopeTransport(writer).write(request("fs.list"), lambda: writer.calls.append("before_write"))
    assert writer.calls == []


def test_failures_of_before_write_and_of_the_writer_propagate():
    failure = OSError("gone")

    def fail():
        raise failure

    writer = ListWriter()
    with pytest.raises(OSError) as raised:
        StdioEnvelopeTransport(writer).write(request("fs.list"), fail)
    assert raised.value is failure and writer.calls == []

    writer = ListWriter(fail_write=failure)
    with pytest.raises(OSError) as raised:
        StdioEnvelopeTransport(writer).write(request("fs.list"))
    assert raised.value is failure and writer.calls == ["write"]


def test_writer_is_an_interface():
    with pytest.raises(TypeError):
        PipeWriter()
