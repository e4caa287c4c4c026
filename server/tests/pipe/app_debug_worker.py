"""An app worker's end of the pipe built from the app-worker library (the repository root on
PYTHONPATH): the inbound router with the runtime-debug admission, a domain loop on its own thread,
and the frame transport on standard output. Only reading standard input uses python3-msgpack, in
place of the worker host's reader."""

import asyncio
import os
import sys
import threading

import msgpack

from app.libs.pipe_inbound import InboundEnvelopeRouter
from app.libs.pipe_protocol import PipeEnvelope, PipeError, PipeIdentity, error_response
from app.libs.pipe_transport import StdioEnvelopeTransport
from app.libs.runtime_debug_pipe import RuntimeDebugPipe

IDENTITY = PipeIdentity(300, "code_zov.worker")
transport = StdioEnvelopeTransport(sys.stdout.buffer)
write_lock = threading.Lock()


def write_envelope(envelope, before_write=None):
    with write_lock:
        transport.write(envelope, before_write)


async def released(path):
    """Returns once `path` exists, so that the test holds a diagnostic as long as it needs."""
    while not os.path.exists(path):
        await asyncio.sleep(0.02)
    return "released"


def envelope_of(value):
    fields = {
        name: value[wire]
        for name, wire in zip(PipeEnvelope.__struct_fields__, PipeEnvelope.__struct_encode_fields__)
        if value.get(wire) is not None
    }
    if "error" in fields:
        fields["error"] = PipeError(**fields["error"])
    return PipeEnvelope(**fields)


def dispatch(request):
    return error_response(request, IDENTITY, PipeError("protocol.methodNotFound", request.method, False))


loop = asyncio.new_event_loop()
threading.Thread(target=loop.run_forever, name="domain", daemon=True).start()
debug = RuntimeDebugPipe(
    enabled=os.environ.get("ZOV_RUNTIME_DEBUG", "").lower() in ("1", "true", "yes"),
    identity=IDENTITY,
    reply=write_envelope,
    backend=sys.modules[__name__],
)


async def bind():
    debug.bind(asyncio.get_running_loop())


asyncio.run_coroutine_threadsafe(bind(), loop).result()
router = InboundEnvelopeRouter(
    identity=IDENTITY,
    accept_response=lambda envelope: False,
    accept_notification=lambda envelope: False,
    dispatch=dispatch,
    reply=write_envelope,
    report=lambda text: print(text, file=sys.stderr, flush=True),
    debug=debug,
)

unpacker = msgpack.Unpacker(raw=False)
while chunk := sys.stdin.buffer.raw.read(65536):
    unpacker.feed(chunk)
    for value in unpacker:
        router.deliver(envelope_of(value))
