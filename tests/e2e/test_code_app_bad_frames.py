"""Frames socket.io cannot read, sent to the code app's namespaces through the server: a binary event
whose attachment never comes, a placeholder past the attachments that came, an event named by no
text. Each ends the client's connection as a protocol error, and the worker serves the next client."""

import json
import time

import pytest
import websocket

from apps_support import Api
# The fixture is used by name.
from code_app_support import code_server  # noqa: F401
from code_app_support import NAMESPACES, requires_worker, start_code_app

pytestmark = requires_worker

SIO_PATH = "/api/app/code_zov/socket.io/"
# The worker's deadline for the rest of a binary event is a few seconds; this is only the test's patience.
PATIENCE = 30


def connect(server, namespace):
    """A raw WebSocket through the server, with the namespace connected."""
    ws = websocket.create_connection(
        f"ws://127.0.0.1:{server.port}{SIO_PATH}?EIO=4&transport=websocket&client_instance_id=client_badframes001",
        timeout=PATIENCE)
    assert ws.recv().startswith("0{")
    auth = NAMESPACES[namespace]
    ws.send(f"40{namespace}," + (json.dumps(auth) if auth else ""))
    answer = ws.recv()
    assert answer.startswith(f'40{namespace},{{"sid":'), answer
    return ws


def closed_within_patience(ws):
    """Answers the server's pings until the connection ends; False when it is still open at the end."""
    deadline = time.monotonic() + PATIENCE
    while time.monotonic() < deadline:
        try:
            frame = ws.recv()
        except (websocket.WebSocketConnectionClosedException, ConnectionError):
            return True
        except websocket.WebSocketTimeoutException:
            return False
        if frame == "2":
            ws.send("3")
        elif not frame:
            return True
    return False


def dangling(namespace):
    return [f'451-{namespace},["rpc",{{"_placeholder":true,"num":0}}]']


CASES = [
    *[(f"dangling attachment {nsp}", nsp, dangling(nsp)) for nsp in NAMESPACES],
    ("placeholder past the attachments", "/rpc/editor",
     ['451-/rpc/editor,["rpc",{"_placeholder":true,"num":3}]', b"\x00"]),
    ("placeholder without a number", "/ui_ipc", ['451-/ui_ipc,["rpc",{"_placeholder":true}]', b"\x00"]),
    ("number as the event name", "/terminal", ["42/terminal,1[7,{}]"]),
    ("null as the event name", "/terminal", ["42/terminal,2[null]"]),
    ("object as the event name", "/rpc/explorer", ['42/rpc/explorer,[{"name":"rpc"}]']),
]


def test_unreadable_frames_end_the_connection_on_every_namespace(code_server):
    start_code_app(Api(code_server))
    for name, namespace, frames in CASES:
        ws = connect(code_server, namespace)
        try:
            for frame in frames:
                if isinstance(frame, bytes):
                    ws.send_binary(frame)
                else:
                    ws.send(frame)
            assert closed_within_patience(ws), name
        finally:
            ws.close()
        # The worker lives on and serves the next client on that namespace.
        well = connect(code_server, namespace)
        well.close()
