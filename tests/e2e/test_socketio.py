"""The socket.io server library against the official clients: node socket.io-client and python-socketio."""

import base64
import http.client
import json
import socket
import threading
import time

import pytest
import socketio
from sio_client import OrderedClient
import websocket

from socketio_peers import TRANSPORTS, SioTestServer, node_scenario


@pytest.fixture(scope="module")
def sio_server():
    server = SioTestServer("--max-payload", "100000")
    yield server
    assert server.stop() == 0


@pytest.fixture(scope="module")
def ws_only_server():
    server = SioTestServer("--websocket-only")
    yield server
    server.stop()


# ---- node socket.io-client ----

@pytest.mark.parametrize("transport", TRANSPORTS)
def test_node_client_events_acks_and_binary(sio_server, transport):
    out = node_scenario("basic", sio_server.url, TRANSPORTS[transport])
    assert out["transport"] == ("polling" if transport == "polling" else "websocket")
    assert out["auth"] == {"token": "t1"}
    assert out["query"]["who"] == "node client"
    assert out["nsp"] == "/"
    assert out["echo"] == [1, "two", {"three": [3]}]
    assert out["answered"] == {"ok": True, "args": ["reply to q1", 42]}
    assert out["binary"] == [[0, 1, 2, 255], "hi"]


def test_server_ack_times_out_when_the_client_never_answers(sio_server):
    out = node_scenario("ack_timeout", sio_server.url, ["websocket"])
    assert out == {"ok": False, "error": "operation has timed out"}


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_node_client_refusals(sio_server, transport):
    refused = node_scenario("refused", sio_server.url, TRANSPORTS[transport])
    assert refused == {"message": "not allowed", "data": {"reason": "bad token"}}
    unknown = node_scenario("unknown_namespace", sio_server.url, TRANSPORTS[transport])
    assert unknown == {"message": "Invalid namespace"}


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_node_client_rooms_and_broadcast_except_sender(sio_server, transport):
    seen = node_scenario("rooms", sio_server.url, TRANSPORTS[transport])
    assert seen == {"a": [], "b": ["room:hello", "all:everyone"], "c": ["all:everyone"]}


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_node_client_burst_of_every_size_arrives_in_order(sio_server, transport):
    seen = node_scenario("burst", sio_server.url, TRANSPORTS[transport])
    def flood(count, size):
        return [["flood", i, size] for i in range(count)]
    assert seen == (flood(20, 10) + [["broadcast", [1, 2, 3]]] + flood(2, 20000)
                    + [["broadcast", "text", [255, 0]]] + flood(20, 300) + flood(1, 70000))


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_node_client_over_limit_payload_is_refused(sio_server, transport):
    out = node_scenario("oversize", sio_server.url, TRANSPORTS[transport], env={"PAYLOAD_BYTES": "200000"})
    assert out["reason"] in ("transport close", "transport error")
    # The server keeps serving.
    assert node_scenario("basic", sio_server.url, ["websocket"])["echo"] == [1, "two", {"three": [3]}]


def test_websocket_only_server_refuses_polling(ws_only_server):
    status, body = http_get(ws_only_server.port, "/socket.io/?EIO=4&transport=polling")
    assert status == 400
    assert json.loads(body) == {"code": 0, "message": "Transport unknown"}
    out = node_scenario("basic", ws_only_server.url, ["websocket"])
    assert out["transport"] == "websocket"


# ---- python-socketio ----

@pytest.mark.parametrize("transport", TRANSPORTS)
def test_python_client_events_acks_binary(sio_server, transport):
    client = OrderedClient(reconnection=False)
    questions = []
    answers = []
    got_answer = threading.Event()

    @client.on("question")
    def on_question(value):
        questions.append(value)
        return "python says " + value

    @client.on("answer")
    def on_answer(value):
        answers.append(value)
        got_answer.set()

    client.connect(sio_server.url, auth={"token": "py"}, transports=TRANSPORTS[transport], wait_timeout=10)
    try:
        assert client.call("whoami", timeout=10)["auth"] == {"token": "py"}
        assert client.call("echo", ["a", 1], timeout=10) == ["a", 1]
        assert client.call("echo", b"\x00\x01binary", timeout=10) == b"\x00\x01binary"
        assert client.call("ask", "q", timeout=10) == "asked"
        assert got_answer.wait(10)
        assert questions == ["q"]
        assert answers == [{"ok": True, "args": ["python says q"]}]
        if transport == "upgrade":
            deadline = time.monotonic() + 5
            while client.transport() != "websocket" and time.monotonic() < deadline:
                time.sleep(0.05)
        assert client.transport() == ("polling" if transport == "polling" else "websocket")
    finally:
        client.disconnect()


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_python_client_over_limit_payload_is_refused(sio_server, transport):
    client = OrderedClient(reconnection=False)
    client.connect(sio_server.url, transports=TRANSPORTS[transport], wait_timeout=10)
    assert client.call("echo", "x" * 50000, timeout=10) == "x" * 50000
    sid = client.eio.sid
    client.emit("echo", "x" * 200000)
    # python-engineio drops a session whose POST was refused without a disconnect event: watch the
    # engine's state instead.
    deadline = time.monotonic() + 15
    while client.eio.state == "connected" and time.monotonic() < deadline:
        time.sleep(0.05)
    assert client.eio.state == "disconnected"
    status, body = http_get(sio_server.port, f"/socket.io/?EIO=4&transport=polling&sid={sid}")
    assert (status, json.loads(body)) == (400, {"code": 1, "message": "Session ID unknown"})
    # The server keeps serving.
    other = OrderedClient(reconnection=False)
    other.connect(sio_server.url, transports=TRANSPORTS[transport], wait_timeout=10)
    assert other.call("echo", "after", timeout=10) == "after"
    other.disconnect()


def test_python_client_refused_with_data(sio_server):
    client = OrderedClient(reconnection=False)
    errors = []
    client.on("connect_error", lambda data: errors.append(data))
    with pytest.raises(socketio.exceptions.ConnectionError):
        client.connect(sio_server.url, auth={"token": "refuse"}, transports=["websocket"], wait_timeout=10)
    assert errors == [{"message": "not allowed", "data": {"reason": "bad token"}}]


def test_python_clients_rooms(sio_server):
    clients = [OrderedClient(reconnection=False) for _ in range(3)]
    seen = [[] for _ in clients]
    for index, client in enumerate(clients):
        client.on("room_message", lambda text, sender, i=index: seen[i].append(("room", text)))
        client.on("broadcast", lambda text, i=index: seen[i].append(("all", text)))
        client.connect(sio_server.url, transports=["websocket"], wait_timeout=10)
    try:
        a, b, c = clients
        a.call("join", "r", timeout=10)
        b.call("join", "r", timeout=10)
        a.call("to_room", ("r", "hi"), timeout=10)
        a.call("broadcast", "all", timeout=10)
        for client in clients:
            client.call("echo", "sync", timeout=10)
        assert seen == [[], [("room", "hi"), ("all", "all")], [("all", "all")]]
    finally:
        for client in clients:
            client.disconnect()


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_rooms_joined_while_connecting_and_seen_on_disconnect(sio_server, transport):
    watcher, early, sender = (OrderedClient(reconnection=False) for _ in range(3))
    left, room_messages = [], []
    got_left = threading.Event()
    watcher.on("left", lambda sid, rooms, reason: (left.append((sid, rooms, reason)), got_left.set()))
    early.on("room_message", lambda text, sender_id: room_messages.append(text))
    watcher.connect(sio_server.url, auth={"rooms": ["watchers"]}, transports=TRANSPORTS[transport], wait_timeout=10)
    early.connect(sio_server.url, auth={"rooms": ["early"]}, transports=TRANSPORTS[transport], wait_timeout=10)
    sender.connect(sio_server.url, transports=TRANSPORTS[transport], wait_timeout=10)
    try:
        early_id = early.call("whoami", timeout=10)["id"]
        early.call("join", "later", timeout=10)
        sender.call("to_room", ("early", "joined in connect"), timeout=10)
        sender.call("to_room", ("later", "joined afterwards"), timeout=10)
        early.call("echo", "sync", timeout=10)
        assert room_messages == ["joined in connect", "joined afterwards"]
        early.disconnect()
        assert got_left.wait(10)
        # The reason depends on how fast the client drops its transport after its disconnect packet.
        assert [(sid, rooms) for sid, rooms, reason in left] == [(early_id, sorted(["early", "later", early_id]))]
    finally:
        for client in (watcher, sender):
            client.disconnect()


def test_full_send_buffer_drops_only_that_client():
    server = SioTestServer("--send-buffer", "2000000")
    try:
        # A peer that never reads: its kernel buffers fill, then its send buffer overflows.
        stalled = websocket.create_connection(
            f"ws://127.0.0.1:{server.port}/socket.io/?EIO=4&transport=websocket", timeout=10)
        assert stalled.recv().startswith("0")
        stalled.send("40")
        assert stalled.recv().startswith("40")

        receiver = OrderedClient(reconnection=False)
        received = []
        receiver.on("flood", lambda index, blob: received.append(len(blob)))
        receiver.connect(server.url, transports=["websocket"], wait_timeout=10)
        sender = OrderedClient(reconnection=False)
        sender.connect(server.url, transports=["websocket"], wait_timeout=10)
        # 20 rounds of 1 MB, each within the buffer of a client that keeps up.
        for round_number in range(1, 21):
            assert sender.call("flood", (20, 50000), timeout=30) == 20
            deadline = time.monotonic() + 30
            while len(received) < 20 * round_number and time.monotonic() < deadline:
                time.sleep(0.01)
        assert received == [50000] * 400

        frames = 0
        with pytest.raises((websocket.WebSocketConnectionClosedException, ConnectionError)):
            while True:
                stalled.recv()
                frames += 1
        assert frames < 400
        sender.disconnect()
        receiver.disconnect()
    finally:
        server.stop()


# ---- heartbeats ----

def http_get(port, path, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request("GET", path, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, resp.read().decode()
    finally:
        conn.close()


def handshake(port):
    status, body = http_get(port, "/socket.io/?EIO=4&transport=polling")
    assert status == 200 and body.startswith("0")
    return json.loads(body[1:])


def test_open_packet_carries_server_settings():
    server = SioTestServer("--ping-interval", "1234", "--ping-timeout", "567", "--max-payload", "4321")
    try:
        opened = handshake(server.port)
        assert opened["upgrades"] == ["websocket"]
        assert (opened["pingInterval"], opened["pingTimeout"], opened["maxPayload"]) == (1234, 567, 4321)
        assert len(opened["sid"]) == 20
    finally:
        server.stop()


def test_silent_client_times_out():
    server = SioTestServer("--ping-interval", "200", "--ping-timeout", "200")
    try:
        sid = handshake(server.port)["sid"]
        # A polling client that never answers the ping is dropped after interval + timeout.
        status, body = http_get(server.port, f"/socket.io/?EIO=4&transport=polling&sid={sid}")
        assert (status, body) == (200, "2")
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            status, body = http_get(server.port, f"/socket.io/?EIO=4&transport=polling&sid={sid}")
            if status == 400:
                break
            time.sleep(0.1)
        assert json.loads(body) == {"code": 1, "message": "Session ID unknown"}

        ws = websocket.create_connection(f"ws://127.0.0.1:{server.port}/socket.io/?EIO=4&transport=websocket",
                                         timeout=5)
        assert ws.recv().startswith("0")
        assert ws.recv() == "2"
        with pytest.raises((websocket.WebSocketConnectionClosedException, ConnectionError)):
            ws.recv()
            ws.recv()
    finally:
        server.stop()


# ---- malformed input ----

CLOSED = "closed"
IGNORED = "ignored"
CONNECTED = "connected first"  # the namespace is connected before the frames that follow
MALFORMED = [
    ("unknown engine type", "9", CLOSED),
    ("empty frame", "", CLOSED),
    ("unknown socket type", "49", CLOSED),
    ("event before connect", "42[\"echo\",1]", IGNORED),
    ("client sends connect_error", "44{}", IGNORED),
    ("unknown namespace", "40/nope,", '44/nope,{"message":"Invalid namespace"}'),
    ("broken json", "42[\"echo\"", CLOSED),
    ("event without name", "42[]", CLOSED),
    ("reserved event", "42[\"disconnect\"]", CLOSED),
    ("connect payload not an object", "40[1]", CLOSED),
    ("ack id too large", "4299999999999999999999999[\"echo\"]", CLOSED),
    ("attachment count not a number", "45x-[\"echo\"]", CLOSED),
    ("too many attachments", "4599-[\"echo\"]", CLOSED),
    ("deep nesting", "42[\"echo\"," + "[" * 100 + "]" * 100 + "]", CLOSED),
    ("disconnect with payload", "41[1]", CLOSED),
    ("binary frame without a header", b"\x01\x02", CLOSED),
    ("placeholder out of range", ("451-[\"echo\",{\"_placeholder\":true,\"num\":5}]", b"\x00"), CLOSED),
    ("number as the event name", (CONNECTED, "421[7,\"x\"]"), CLOSED),
    ("null as the event name", (CONNECTED, "42[null]"), CLOSED),
    ("object as the event name", (CONNECTED, "42[{\"name\":\"echo\"}]"), CLOSED),
    ("text instead of an attachment", ("451-[\"echo\",{\"_placeholder\":true,\"num\":0}]", "40"), CLOSED),
    ("pong instead of an attachment", ("451-[\"echo\",{\"_placeholder\":true,\"num\":0}]", "3"), CLOSED),
    ("truncated attachments",
     ("452-[\"echo\",{\"_placeholder\":true,\"num\":0},{\"_placeholder\":true,\"num\":1}]", b"\x00", "40"),
     CLOSED),
    ("no attachments counted", (CONNECTED, '450-["echo"]'), CLOSED),
    ("event without payload", (CONNECTED, "42"), CLOSED),
    ("event with id and no payload", (CONNECTED, "421"), CLOSED),
    ("binary event without payload", (CONNECTED, "451-"), CLOSED),
    ("ack without payload", (CONNECTED, "431"), IGNORED),
]


def send_frames(ws, frames):
    for frame in frames if isinstance(frames, tuple) else (frames,):
        if frame == CONNECTED:
            ws.send("40")
            assert ws.recv().startswith('40{"sid":')
        elif isinstance(frame, bytes):
            ws.send_binary(frame)
        else:
            ws.send(frame)


def outcome(ws):
    try:
        return ws.recv() or CLOSED
    except websocket.WebSocketTimeoutException:
        return IGNORED
    except (websocket.WebSocketConnectionClosedException, ConnectionError):
        return CLOSED


@pytest.mark.parametrize("name,frames,expected", MALFORMED, ids=[m[0] for m in MALFORMED])
def test_malformed_websocket_input_is_answered_or_closed(sio_server, name, frames, expected):
    bystander = OrderedClient(reconnection=False)
    bystander.connect(sio_server.url, transports=["websocket"], wait_timeout=10)
    ws = websocket.create_connection(f"ws://127.0.0.1:{sio_server.port}/socket.io/?EIO=4&transport=websocket",
                                     timeout=5)
    try:
        assert ws.recv().startswith("0")
        send_frames(ws, frames)
        ws.settimeout(0.5)
        assert outcome(ws) == expected
        if expected != CLOSED:
            # The connection still works.
            ws.settimeout(5)
            if isinstance(frames, tuple) and frames[0] == CONNECTED:
                ws.send('421["echo","still"]')
                assert ws.recv() == '431["still"]'
            else:
                ws.send("40")
                assert ws.recv().startswith('40{"sid":')
    finally:
        ws.close()
    assert sio_server.alive()
    assert bystander.call("echo", "still here", timeout=10) == "still here"
    bystander.disconnect()


def test_an_attachment_that_never_comes_closes_the_connection_at_its_deadline(sio_server):
    """The header of a binary event, and then nothing: the pings are answered, yet the connection
    closes once the attachment's deadline (a few seconds) has passed."""
    ws = websocket.create_connection(f"ws://127.0.0.1:{sio_server.port}/socket.io/?EIO=4&transport=websocket",
                                     timeout=30)
    try:
        assert ws.recv().startswith("0")
        send_frames(ws, (CONNECTED, '451-["echo",{"_placeholder":true,"num":0}]'))
        deadline = time.monotonic() + 30  # the test's patience, not the deadline
        closed = False
        while not closed and time.monotonic() < deadline:
            frame = outcome(ws)
            if frame == "2":
                ws.send("3")
            closed = frame == CLOSED
        assert closed
    finally:
        ws.close()
    assert sio_server.alive()


def test_a_polling_attachment_that_never_comes_ends_the_session(sio_server):
    sid = handshake(sio_server.port)["sid"]
    url = f"/socket.io/?EIO=4&transport=polling&sid={sid}"
    for body in (b"40", b'451-["echo",{"_placeholder":true,"num":0}]'):
        conn = http.client.HTTPConnection("127.0.0.1", sio_server.port, timeout=10)
        conn.request("POST", url, body=body)
        assert conn.getresponse().read() == b"ok"
        conn.close()
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        status, body = http_get(sio_server.port, url)
        if status == 400 or "\x1e1" in body or body == "1":
            break
    assert status == 400 or body.endswith("1"), (status, body)
    status, body = http_get(sio_server.port, url)
    assert (status, json.loads(body)) == (400, {"code": 1, "message": "Session ID unknown"})


BAD_REQUEST = (400, b'{"code":3,"message":"Bad request"}')
TAKEN = (200, b"ok")
# Bodies the engine refuses, and packets it reads but socket.io cannot: either way the session ends.
POLLING_MALFORMED = [
    ("empty body", b"", BAD_REQUEST),
    ("unknown type", b"9", BAD_REQUEST),
    ("bad base64", b"b!!!", BAD_REQUEST),
    ("too many packets", b"\x1e".join([b"6"] * 1000), BAD_REQUEST),
    ("event without payload", b"40\x1e42", TAKEN),
    ("event with id and no payload", b"40\x1e421", TAKEN),
    ("binary event without payload", b"40\x1e451-\x1eb" + base64.b64encode(b"\x00"), TAKEN),
    ("reserved event", b'40\x1e42["connect"]', TAKEN),
]


@pytest.mark.parametrize("name,body,answer", POLLING_MALFORMED, ids=[m[0] for m in POLLING_MALFORMED])
def test_malformed_polling_input_closes_the_session(sio_server, name, body, answer):
    sid = handshake(sio_server.port)["sid"]
    conn = http.client.HTTPConnection("127.0.0.1", sio_server.port, timeout=10)
    conn.request("POST", f"/socket.io/?EIO=4&transport=polling&sid={sid}", body=body)
    resp = conn.getresponse()
    assert (resp.status, resp.read()) == answer
    conn.close()
    status, body = http_get(sio_server.port, f"/socket.io/?EIO=4&transport=polling&sid={sid}")
    assert (status, json.loads(body)) == (400, {"code": 1, "message": "Session ID unknown"})
    assert sio_server.alive()


def test_a_waiting_poll_ends_with_a_noop_at_the_clients_close_and_a_close_at_the_servers(sio_server):
    base = "/socket.io/?EIO=4&transport=polling&sid="
    sid = handshake(sio_server.port)["sid"]
    polled = {}
    poller = threading.Thread(target=lambda: polled.update(answer=http_get(sio_server.port, base + sid)))
    poller.start()
    time.sleep(0.3)
    conn = http.client.HTTPConnection("127.0.0.1", sio_server.port, timeout=10)
    conn.request("POST", base + sid, body="1")
    assert conn.getresponse().read() == b"ok"
    conn.close()
    poller.join(10)
    assert polled.get("answer") == (200, "6")
    status, body = http_get(sio_server.port, base + sid)
    assert (status, json.loads(body)) == (400, {"code": 1, "message": "Session ID unknown"})

    # The server's own close (an unanswered ping) is a close.
    server = SioTestServer("--ping-interval", "200", "--ping-timeout", "200")
    try:
        sid = handshake(server.port)["sid"]
        assert http_get(server.port, base + sid) == (200, "2")
        assert http_get(server.port, base + sid) == (200, "1")
    finally:
        server.stop()


def test_a_second_post_while_one_is_in_flight_closes_the_session(sio_server):
    """The client sends one POST at a time, so that its packets come in order: one whose body is
    still coming is in flight."""
    path = "/socket.io/?EIO=4&transport=polling&sid=" + handshake(sio_server.port)["sid"]
    first = socket.create_connection(("127.0.0.1", sio_server.port), timeout=10)
    try:
        first.sendall(f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n4".encode())
        time.sleep(0.3)
        second = http.client.HTTPConnection("127.0.0.1", sio_server.port, timeout=10)
        second.request("POST", path, body="40")
        answer = second.getresponse()
        assert answer.status == 400, answer.read()
        second.close()
        first.sendall(b"0")
        assert first.recv(65536).startswith(b"HTTP/1.1 400 ")
    finally:
        first.close()
    status, body = http_get(sio_server.port, path)
    assert (status, json.loads(body)) == (400, {"code": 1, "message": "Session ID unknown"})


def test_poll_open_at_upgrade_is_answered_with_a_noop(sio_server):
    base = "/socket.io/?EIO=4&transport=polling&sid="
    sid = handshake(sio_server.port)["sid"]
    conn = http.client.HTTPConnection("127.0.0.1", sio_server.port, timeout=10)
    conn.request("POST", base + sid, body="40")
    assert conn.getresponse().read() == b"ok"
    assert http_get(sio_server.port, base + sid)[1].startswith('40{"sid":')
    ws = websocket.create_connection(
        f"ws://127.0.0.1:{sio_server.port}/socket.io/?EIO=4&transport=websocket&sid={sid}", timeout=10)
    try:
        ws.send("2probe")
        assert ws.recv() == "3probe"
        assert http_get(sio_server.port, base + sid) == (200, "6")  # the probe's noop
        # A poll still waiting when the upgrade completes (python-engineio's client leaves one).
        polled = {}
        poller = threading.Thread(target=lambda: polled.update(answer=http_get(sio_server.port, base + sid)))
        poller.start()
        time.sleep(0.3)
        ws.send("5")
        poller.join(10)
        assert polled.get("answer") == (200, "6")
        # Everything after the upgrade travels on the WebSocket.
        ws.send('421["echo","upgraded"]')
        assert ws.recv() == '431["upgraded"]'
    finally:
        ws.close()


BAD_REQUESTS = [
    ("/socket.io/?EIO=3&transport=polling", 400, {"code": 5, "message": "Unsupported protocol version"}),
    ("/socket.io/?EIO=4&transport=carrier-pigeon", 400, {"code": 0, "message": "Transport unknown"}),
    ("/socket.io/?EIO=4&transport=polling&sid=nope", 400, {"code": 1, "message": "Session ID unknown"}),
    ("/socket.io/?EIO=4&transport=websocket", 400, {"code": 3, "message": "Bad request"}),
]


@pytest.mark.parametrize("path,status,body", BAD_REQUESTS)
def test_bad_handshakes(sio_server, path, status, body):
    got_status, got_body = http_get(sio_server.port, path)
    assert (got_status, json.loads(got_body)) == (status, body)


def test_polling_binary_is_base64(sio_server):
    sid = handshake(sio_server.port)["sid"]
    conn = http.client.HTTPConnection("127.0.0.1", sio_server.port, timeout=10)
    packets = ["40", '451-1["echo",{"_placeholder":true,"num":0}]', "b" + base64.b64encode(b"\x00\xffok").decode()]
    conn.request("POST", f"/socket.io/?EIO=4&transport=polling&sid={sid}", body="\x1e".join(packets))
    assert conn.getresponse().read() == b"ok"
    conn.close()
    received = []
    deadline = time.monotonic() + 5
    while len(received) < 3 and time.monotonic() < deadline:
        status, body = http_get(sio_server.port, f"/socket.io/?EIO=4&transport=polling&sid={sid}")
        received += body.split("\x1e")
    assert received[0].startswith('40{"sid":')
    assert received[1] == '461-1[{"_placeholder":true,"num":0}]'
    assert received[2] == "b" + base64.b64encode(b"\x00\xffok").decode()
