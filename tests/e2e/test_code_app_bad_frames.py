"""Frames socket.io cannot read, sent to the code app's namespaces through the server: a binary event
whose attachment never comes, a placeholder past the attachments that came, an event named by no
text. Each ends the client's connection as a protocol error, and the worker serves the next client.
An event without a handler is acknowledged with null where the client asked for an acknowledgement;
sent without one, it is dropped, as is a payload no lane reads with no acknowledgement to carry the
error. The worker says so once per connection."""

import json
import time

import msgpack
import pytest
import websocket

from sio_client import OrderedClient

from apps_support import Api, worker_log_text
# The fixture is used by name.
from code_app_support import code_server  # noqa: F401
from code_app_support import NAMESPACES, requires_worker, start_code_app

pytestmark = requires_worker

SIO_PATH = "/api/app/code_zov/socket.io/"
# The worker's deadline for the rest of a binary event is a few seconds; this is only the test's patience.
PATIENCE = 30


def connect(server, namespace):
    """A raw WebSocket through the server, with the namespace connected; its socket id as `sid`."""
    ws = websocket.create_connection(
        f"ws://127.0.0.1:{server.port}{SIO_PATH}?EIO=4&transport=websocket&client_instance_id=client_badframes001",
        timeout=PATIENCE)
    assert ws.recv().startswith("0{")
    auth = NAMESPACES[namespace]
    ws.send(f"40{namespace}," + (json.dumps(auth) if auth else ""))
    answer = ws.recv()
    assert answer.startswith(f'40{namespace},{{"sid":'), answer
    ws.sid = json.loads(answer.split(",", 1)[1])["sid"]
    return ws


def send(ws, frames):
    for frame in frames:
        if isinstance(frame, bytes):
            ws.send_binary(frame)
        else:
            ws.send(frame)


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
            send(ws, frames)
            assert closed_within_patience(ws), name
        finally:
            ws.close()
        # The worker lives on and serves the next client on that namespace.
        well = connect(code_server, namespace)
        well.close()


def test_a_packet_in_place_of_an_attachment_ends_the_connection_at_once(code_server):
    """A pong where the attachment should be: the connection ends then, not at the deadline."""
    start_code_app(Api(code_server))
    for namespace in NAMESPACES:
        ws = connect(code_server, namespace)
        try:
            started = time.monotonic()
            send(ws, [*dangling(namespace), "3"])
            assert closed_within_patience(ws), namespace
            # Well inside the deadline of the attachments (5 s), which is not what ended it.
            assert time.monotonic() - started < 2.5, namespace
        finally:
            ws.close()


def unknown(namespace, ack=""):
    return [f'42{namespace},{ack}["no_such_event",{{"x":1}}]']


# What nobody answers and asks for no acknowledgement: dropped, however often it comes, and the
# connection stays.
DROPPED = [
    *[(f"unknown event {nsp}", nsp, unknown(nsp)) for nsp in NAMESPACES],
    ("rpc without an acknowledgement, which the terminal has no handler for", "/terminal",
     ['42/terminal,["rpc","hello"]']),
    ("text rpc without an acknowledgement", "/ui_ipc", ['42/ui_ipc,["rpc","hello"]']),
    ("text rpc without an acknowledgement", "/rpc/explorer", ['42/rpc/explorer,["rpc","hello"]']),
    ("text rpc without an acknowledgement", "/sidebar_ipc", ['42/sidebar_ipc,["rpc","hello"]']),
]


def server_frames(ws, seconds):
    """What the server sends within `seconds`, pings answered and left out; "closed" ends it."""
    ws.settimeout(0.2)
    frames = []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            frame = ws.recv()
        except websocket.WebSocketTimeoutException:
            continue
        except (websocket.WebSocketConnectionClosedException, ConnectionError):
            return [*frames, "closed"]
        if frame == "2":
            ws.send("3")
        elif not frame:
            return [*frames, "closed"]
        else:
            frames.append(frame)
    return frames


def answers(frames, namespace):
    """The frames that answer the client: acknowledgements, a disconnect, the end of the connection."""
    return [f for f in frames if f == "closed" or (isinstance(f, str) and f.startswith((
        f"43{namespace},", "46", f"41{namespace},", f"44{namespace},")))]


def unserved_lines(home, sid, outcome):
    return [line for line in worker_log_text(home).splitlines() if f" {outcome} (sid={sid})" in line]


def said_once(home, namespace, sid, outcome):
    """The one line that says what became of this connection's unserved events."""
    deadline = time.monotonic() + PATIENCE
    while not unserved_lines(home, sid, outcome):
        assert time.monotonic() < deadline, f"no line says the event was {outcome}"
        time.sleep(0.1)
    [line] = [line for line in worker_log_text(home).splitlines() if f"(sid={sid})" in line]
    assert line.startswith(f"[native-socket] {namespace}/"), line
    return line


@pytest.mark.parametrize("name,namespace,frames", DROPPED, ids=[f"{c[0]} {c[1]}" for c in DROPPED])
def test_what_nobody_answers_is_dropped_and_said_once_per_connection(code_server, workdir, name, namespace,
                                                                    frames):
    start_code_app(Api(code_server))
    home = workdir / "home"
    ws = connect(code_server, namespace)
    try:
        for _ in range(3):
            send(ws, frames)
        said_once(home, namespace, ws.sid, "dropped")
        # No acknowledgement, and the connection stays (the pings answered all along).
        assert answers(server_frames(ws, 1.5), namespace) == []
        said_once(home, namespace, ws.sid, "dropped")
    finally:
        ws.close()
    # A second connection says it once more.
    again = connect(code_server, namespace)
    try:
        send(again, frames)
        said_once(home, namespace, again.sid, "dropped")
    finally:
        again.close()


# Events without a handler that ask for an acknowledgement (id 5): each gets null.
ACKNOWLEDGED = [
    *[(f"unknown event {nsp}", nsp, unknown(nsp, "5")) for nsp in NAMESPACES],
    ("binary unknown event", "/rpc/editor",
     ['451-/rpc/editor,5["no_such_event",{"_placeholder":true,"num":0}]', b"\x00"]),
    ("rpc, which the terminal has no handler for", "/terminal", ['42/terminal,5["rpc","hello"]']),
]


@pytest.mark.parametrize("name,namespace,frames", ACKNOWLEDGED, ids=[f"{c[0]} {c[1]}" for c in ACKNOWLEDGED])
def test_an_event_without_a_handler_is_acknowledged_with_null_and_said_once_per_connection(
        code_server, workdir, name, namespace, frames):
    start_code_app(Api(code_server))
    home = workdir / "home"
    ws = connect(code_server, namespace)
    try:
        for _ in range(3):
            send(ws, frames)
        said_once(home, namespace, ws.sid, "acknowledged with null")
        # Each asked for its acknowledgement and gets null, and the connection stays.
        deadline = time.monotonic() + PATIENCE
        got = []
        while len(got) < 3:
            assert time.monotonic() < deadline, got
            got += answers(server_frames(ws, 0.5), namespace)
        assert got == [f"43{namespace},5[null]"] * 3
        assert answers(server_frames(ws, 1), namespace) == []
        said_once(home, namespace, ws.sid, "acknowledged with null")
    finally:
        ws.close()


@pytest.mark.parametrize("transport", ["websocket", "polling"])
def test_a_socketio_client_gets_null_for_every_event_no_handler_takes(code_server, transport):
    """python3-socketio's own calls, on each of the five namespaces, with text, binary and no data."""
    start_code_app(Api(code_server))
    for namespace, auth in NAMESPACES.items():
        client = OrderedClient(reconnection=False)
        client.connect(code_server.url + "?client_instance_id=client_badframes001", namespaces=[namespace],
                       socketio_path=SIO_PATH, transports=[transport], auth=auth, wait_timeout=20)
        try:
            for data in ({"x": 1}, b"\x00\x01", None):
                assert client.call("no_such_event", data, namespace=namespace, timeout=PATIENCE) is None, (
                    namespace, data)
            # Sent without a callback it is dropped; the connection serves the next call.
            client.emit("no_such_event", {"x": 2}, namespace=namespace)
            assert client.call("no:such:event", {"x": 3}, namespace=namespace, timeout=PATIENCE) is None
            assert client.connected and client.get_sid(namespace)
        finally:
            client.disconnect()


def unpacked(frame):
    return msgpack.unpackb(frame[12:] if frame[:4] == b"ZOVC" else frame, raw=False)


# What a Part answers stays answered: the error as the acknowledgement asked for, or on the editor's
# channel as an "rpc" event.
ANSWERED = [
    ("/ui_ipc", '42/ui_ipc,6["rpc","hello"]', -32700, "binary_rpc_payload_required"),
    ("/rpc/explorer", '42/rpc/explorer,6["rpc","hello"]', -32700, "binary_rpc_payload_required"),
    ("/sidebar_ipc", '42/sidebar_ipc,6["rpc","hello"]', -32600, "Invalid Request: expected a JSON object"),
    ("/rpc/editor", '42/rpc/editor,["rpc","hello"]', -32700, "binary_rpc_payload_required"),
]


@pytest.mark.parametrize("namespace,frame,code,message", ANSWERED, ids=[c[0] for c in ANSWERED])
def test_a_payload_no_lane_reads_is_answered_with_its_error(code_server, namespace, frame, code, message):
    start_code_app(Api(code_server))
    ws = connect(code_server, namespace)
    try:
        ws.send(frame)
        deadline = time.monotonic() + PATIENCE
        error = None
        while error is None:
            assert time.monotonic() < deadline, "no error came"
            got = ws.recv()
            if got == "2":
                ws.send("3")
            elif isinstance(got, str) and got.startswith(f"43{namespace},6["):
                error = json.loads(got[len(f"43{namespace},6"):])[0]["error"]
            elif isinstance(got, bytes):
                value = unpacked(got)
                if isinstance(value, dict) and value.get("id") is None and "error" in value:
                    error = value["error"]
        assert (error["code"], error["message"]) == (code, message)
    finally:
        ws.close()
