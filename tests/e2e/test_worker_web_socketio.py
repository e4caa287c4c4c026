"""code-zov-worker's socket.io namespaces, driven by python-socketio clients (and raw engine.io
requests) against the real worker and its test app."""

import gzip
import http.client
import json
import socket
import struct
import threading
import time

import msgpack
import pytest
from sio_client import NO_AUTH, OrderedClient

from worker_support import Worker, worker_env, workdir

NAMESPACES = ["/rpc/editor", "/rpc/explorer", "/ui_ipc", "/sidebar_ipc", "/terminal"]
PATHS = ["/editor_ws/socket.io", "/explorer_ws/socket.io", "/ui_ipc_ws/socket.io", "/terminal_ws/socket.io",
         "/socket.io"]
LISTED = "http://localhost:47002"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="module")
def served():
    with workdir() as base:
        port = free_port()
        worker = Worker(worker_env(base, ZV_FRAMEWORK_URL="http://127.0.0.1:47002"), port=port)
        assert worker.wait_ready() == port
        yield worker, port
        assert worker.stop() == 0


def client(port, namespaces, auth=None, path="/terminal_ws/socket.io", transports=("websocket",)):
    sio = OrderedClient(reconnection=False)
    sio.connect(f"http://127.0.0.1:{port}", namespaces=namespaces, auth=auth, socketio_path=path,
                transports=list(transports), wait_timeout=20)
    return sio


def app_events(worker, sid):
    return worker.run("import app.apps.code_zov.native_worker as n\n"
                      "result = [e for e in n.socket_events if e['sid'] == frame['sid']]", sid=sid)


def frame_of(payload, flags=0):
    return b"ZOVC" + bytes([1, flags, 0, 0]) + struct.pack(">I", len(payload)) + payload


def test_the_open_packet_announces_the_settings(served):
    _, port = served
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request("GET", "/editor_ws/socket.io/?EIO=4&transport=polling")
    body = conn.getresponse().read().decode()
    assert body.startswith("0")
    opened = json.loads(body[1:])
    assert (opened["pingInterval"], opened["pingTimeout"], opened["maxPayload"]) == (25000, 20000, 8388608)


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("transports", [("polling",), ("websocket",), ("polling", "websocket")])
def test_every_namespace_through_every_path(served, path, transports):
    _, port = served
    sio = client(port, NAMESPACES, {"rpcCodec": "msgpack-v1"}, path, transports)
    try:
        for nsp in NAMESPACES:
            assert sio.call("hello", {"n": nsp}, namespace=nsp, timeout=20) == {"echo": {"n": nsp}}
    finally:
        sio.disconnect()


def connect_error(port, nsp, auth):
    sio = OrderedClient(reconnection=False)
    errors = []
    sio.on("connect_error", lambda data: errors.append(data), namespace=nsp)
    sio.connect(f"http://127.0.0.1:{port}", namespaces=[nsp], auth=auth, transports=["websocket"], wait=False)
    deadline = time.monotonic() + 10
    while not errors and time.monotonic() < deadline:
        time.sleep(0.05)
    sio.disconnect()
    return errors


@pytest.mark.parametrize("nsp, auth, message", [
    ("/nope", None, "Invalid namespace"),
    ("/rpc/editor", None, "unsupported_rpc_codec"),  # python3-socketio sends {}
    ("/rpc/editor", NO_AUTH, "missing_rpc_codec"),
    ("/rpc/explorer", "msgpack-v1", "missing_rpc_codec"),
    ("/rpc/explorer", {"rpcCodec": "msgpack-gzip-v1"}, "unsupported_rpc_codec"),
    ("/ui_ipc", {"rpcCodec": 1}, "unsupported_rpc_codec"),
    ("/terminal", {"refuse": "no entry"}, "PermissionError: no entry"),
])
def test_refused_connects(served, nsp, auth, message):
    _, port = served
    errors = connect_error(port, nsp, auth)
    assert errors == [{"message": message}]


def test_an_app_refusal_is_followed_by_a_reasonless_disconnect(served):
    worker, port = served
    find = ("import app.apps.code_zov.native_worker as n\n"
            "result = [e for e in n.socket_events if (e.get('auth') or {}).get('refuse')]")
    if not worker.run(find):  # no earlier test of this worker was refused: one of its own
        assert connect_error(port, "/terminal", {"refuse": "no entry"}) == [{"message": "PermissionError: no entry"}]
    time.sleep(0.5)
    refused = worker.run(find)
    assert refused
    later = app_events(worker, refused[-1]["sid"])
    assert [e["event"] for e in later] == ["connect", "disconnect"]
    assert "reason" not in later[1]
    assert list(later[0]) == ["namespace", "sid", "event", "data", "auth", "environ"]
    assert list(later[0]["environ"]) == ["QUERY_STRING", "HTTP_ORIGIN"]
    assert "EIO=4" in later[0]["environ"]["QUERY_STRING"]


def test_gzip_codec_outside_the_rpc_lanes_is_accepted(served):
    _, port = served
    sio = client(port, ["/sidebar_ipc"], {"rpcCodec": "msgpack-gzip-v1"})
    assert sio.call("rpc", {"plain": True}, namespace="/sidebar_ipc", timeout=10) == {"echo": {"plain": True}}
    sio.disconnect()


def test_binary_rpc_both_ways(served):
    _, port = served
    message = {"jsonrpc": "2.0", "id": 7, "method": "m", "params": [1, b"\x00\x01"]}
    sio = client(port, ["/rpc/explorer"], {"rpcCodec": "msgpack-v1"})
    ack = sio.call("rpc", msgpack.packb(message, use_bin_type=True), namespace="/rpc/explorer", timeout=10)
    assert msgpack.unpackb(ack, raw=False) == {"echo": message}
    sio.disconnect()

    sio = client(port, ["/rpc/editor"], {"rpcCodec": "msgpack-gzip-v1"})
    big = {"jsonrpc": "2.0", "id": 8, "answer": "x" * 5000}
    ack = sio.call("rpc", frame_of(msgpack.packb(big)), namespace="/rpc/editor", timeout=10)
    assert ack[:4] == b"ZOVC" and ack[4] == 1 and ack[5] == 1  # compressed
    assert struct.unpack(">I", ack[8:12])[0] == len(msgpack.packb("x" * 5000))
    assert msgpack.unpackb(gzip.decompress(ack[12:])) == "x" * 5000
    small = {"jsonrpc": "2.0", "id": 9, "answer": "ok"}
    ack = sio.call("rpc", frame_of(msgpack.packb(small)), namespace="/rpc/editor", timeout=10)
    assert ack == frame_of(msgpack.packb("ok"))
    notification = {"jsonrpc": "2.0", "method": "n", "answer": None}
    assert sio.call("rpc", frame_of(msgpack.packb(notification)), namespace="/rpc/editor", timeout=10) is None
    sio.disconnect()


def test_undecodable_rpc_answers_a_parse_error(served):
    _, port = served
    expected = {"jsonrpc": "2.0", "id": None, "error": {"code": -32700, "message": "binary_rpc_payload_required"}}
    sio = client(port, ["/rpc/explorer"], {"rpcCodec": "msgpack-v1"})
    ack = sio.call("rpc", "text", namespace="/rpc/explorer", timeout=10)
    assert msgpack.unpackb(ack) == expected
    ack = sio.call("rpc", frame_of(msgpack.packb(1)), namespace="/rpc/explorer", timeout=10)
    assert msgpack.unpackb(ack)["error"]["message"] == "invalid_msgpack_payload"
    sio.disconnect()

    sio = client(port, ["/rpc/editor"], {"rpcCodec": "msgpack-gzip-v1"})
    got = []
    sio.on("rpc", lambda data: got.append(data), namespace="/rpc/editor")
    acked = []
    sio.emit("rpc", b"ZOVC\x01\x01\x00\x00\x00\x00\x00\x01\x01", namespace="/rpc/editor", callback=acked.append)
    deadline = time.monotonic() + 10
    while not got and time.monotonic() < deadline:
        time.sleep(0.05)
    assert got and got[0][:4] == b"ZOVC"
    assert msgpack.unpackb(got[0][12:])["error"] == {"code": -32700, "message": "invalid_rpc_frame"}
    time.sleep(0.3)
    assert acked == []
    sio.disconnect()


def test_an_event_without_argument_reaches_the_app_with_none_and_keeps_the_socket(served):
    worker, port = served
    sio = client(port, ["/terminal", "/rpc/explorer"], {"rpcCodec": "msgpack-v1"})
    sid = sio.get_sid("/terminal")
    assert sio.call("bare", namespace="/terminal", timeout=10) == {"echo": None}
    event = app_events(worker, sid)[-1]
    assert (event["event"], event["data"]) == ("bare", None)
    # on an RPC lane the absent argument is no binary payload
    ack = sio.call("rpc", namespace="/rpc/explorer", timeout=10)
    assert msgpack.unpackb(ack)["error"] == {"code": -32700, "message": "binary_rpc_payload_required"}
    assert sio.call("hello", 1, namespace="/terminal", timeout=10) == {"echo": 1}
    assert [e["event"] for e in app_events(worker, sid)] == ["connect", "bare", "hello"]
    sio.disconnect()


def test_a_connect_without_auth_reaches_the_app_with_none(served):
    worker, port = served
    sio = client(port, ["/terminal"], NO_AUTH)
    sid = sio.get_sid("/terminal")
    connect = app_events(worker, sid)[0]
    assert connect["event"] == "connect" and connect["auth"] is None
    sio.disconnect()


def test_emits_by_room_and_skip_sid_reach_framed_and_bare_clients(served):
    _, port = served
    bare = client(port, ["/rpc/editor"], {"rpcCodec": "msgpack-v1"})
    framed = client(port, ["/rpc/editor"], {"rpcCodec": "msgpack-gzip-v1"})
    got = {"bare": [], "framed": []}
    for name, sio in (("bare", bare), ("framed", framed)):
        sio.on("rpc", lambda data, name=name: got[name].append(data), namespace="/rpc/editor")
        sio.on("rpc.notify", lambda data, name=name: got[name].append(("notify", data)), namespace="/rpc/editor")

    def op(event, data, room=None, skip=None):
        emit = {"op": "emit", "namespace": "/rpc/editor", "event": event, "data": data, "room": room, "skipSid": skip}
        bare.call("do", {"emit": emit}, namespace="/rpc/editor", timeout=10)

    def settle(count):
        deadline = time.monotonic() + 10
        while sum(map(len, got.values())) < count and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.2)

    op("rpc", {"jsonrpc": "2.0", "method": "x"})
    settle(2)
    payload = msgpack.packb({"jsonrpc": "2.0", "method": "x"})
    assert got == {"bare": [payload], "framed": [frame_of(payload)]}
    got["bare"].clear(), got["framed"].clear()
    op("rpc.notify", {"k": 1})
    settle(2)
    assert got == {"bare": [("notify", {"k": 1})], "framed": [("notify", {"k": 1})]}
    got["bare"].clear(), got["framed"].clear()
    op("rpc.notify", 1, skip=bare.get_sid("/rpc/editor"))
    op("rpc.notify", 2, room=bare.get_sid("/rpc/editor"))
    settle(2)
    assert got == {"bare": [("notify", 2)], "framed": [("notify", 1)]}
    bare.disconnect()
    framed.disconnect()


def test_emits_during_a_connect_are_queued_in_order_and_bounded(served):
    _, port = served
    sio = OrderedClient(reconnection=False)
    got = []
    sio.on("queued", got.append, namespace="/terminal")
    sio.connect(f"http://127.0.0.1:{port}", namespaces=["/terminal"], auth={"emit": 64}, transports=["websocket"],
                wait_timeout=20)
    deadline = time.monotonic() + 10
    while len(got) < 64 and time.monotonic() < deadline:
        time.sleep(0.05)
    assert got == list(range(64))
    sio.disconnect()
    errors = connect_error(port, "/terminal", {"emit": 65})
    assert errors[0]["message"] == "RuntimeError: pending-connect emit queue full"


@pytest.mark.parametrize("sizes, refused", [
    ([4 * 1024 * 1024 - 40, 4 * 1024 * 1024 - 40], False),
    ([4 * 1024 * 1024, 4 * 1024 * 1024], True),
])
def test_queued_frames_are_bounded_in_bytes(served, sizes, refused):
    _, port = served
    auth = {"rpcCodec": "msgpack-gzip-v1", "emit_sizes": sizes}
    if refused:
        errors = connect_error(port, "/rpc/editor", auth)
        assert errors == [{"message": "RuntimeError: pending-connect emit byte queue full"}]
        return
    sio = OrderedClient(reconnection=False)
    got = []
    sio.on("rpc", got.append, namespace="/rpc/editor")
    sio.connect(f"http://127.0.0.1:{port}", namespaces=["/rpc/editor"], auth=auth, transports=["websocket"],
                wait_timeout=20)
    deadline = time.monotonic() + 60
    while len(got) < 2 and time.monotonic() < deadline:
        time.sleep(0.05)
    assert [len(msgpack.unpackb(frame[12:])) for frame in got] == sizes
    sio.disconnect()


def test_a_peer_that_stops_reading_misses_emits_while_the_others_get_each(served):
    import websocket

    worker, port = served
    stalled = websocket.create_connection(
        f"ws://127.0.0.1:{port}/terminal_ws/socket.io/?EIO=4&transport=websocket", timeout=10,
        sockopt=((socket.SOL_SOCKET, socket.SO_RCVBUF, 4096),))  # little room in the kernel for it
    assert stalled.recv().startswith("0")
    stalled.send("40/terminal,")
    while not (opened := stalled.recv()).startswith("40/terminal,"):
        pass
    stalled_sid = json.loads(opened.removeprefix("40/terminal,"))["sid"]
    reader = client(port, ["/terminal"])
    got = []
    reader.on("wide", lambda data: got.append(len(data)), namespace="/terminal")
    failures = worker.run(
        "import time\n"
        "failures = set()\n"
        "for index in range(400):\n"
        "    if index % 20 == 0: time.sleep(0.3)  # the reader keeps up\n"
        "    refused = bridge.socket_op({'op': 'emit', 'namespace': '/terminal', 'event': 'wide',\n"
        "                                'data': 'w' * 32768, 'room': None, 'skipSid': None})\n"
        "    failures.update((refused or {}).items())\n"
        "result = sorted(failures)", timeout=120)
    deadline = time.monotonic() + 60
    while len(got) < 400 and time.monotonic() < deadline:
        time.sleep(0.05)
    assert len(got) == 400
    # Only the stalled socket refused, and the answer names it.
    assert failures == [[stalled_sid, "send buffer full"]]
    stalled.close()
    reader.disconnect()


def test_unknown_sids_and_operations(served):
    worker, _ = served
    code = ("ops = [{'op': 'join', 'namespace': '/terminal', 'sid': 'nobody', 'room': 'r'},\n"
            "       {'op': 'disconnect', 'namespace': '/terminal', 'sid': 'nobody'},\n"
            "       {'op': 'emit', 'namespace': '/empty', 'event': 'e', 'data': None, 'room': None, 'skipSid': None}]\n"
            "for op in ops: bridge.socket_op(op)\n"
            "errors = []\n"
            "for op in [5, {'op': 5}, {'op': 'emit'}]:\n"
            "    try: bridge.socket_op(op)\n"
            "    except RuntimeError as e: errors.append(str(e))\n"
            "result = errors")
    assert worker.run(code) == ["unknown native socket operation", "unknown native socket operation",
                                "missing event"]


def test_a_payload_over_8_mib_is_refused(served):
    worker, port = served
    sio = client(port, ["/terminal"])
    sid = sio.get_sid("/terminal")
    sio.emit("big", "x" * (8 * 1024 * 1024 + 10), namespace="/terminal")
    deadline = time.monotonic() + 10
    while sio.connected and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not sio.connected
    time.sleep(0.3)
    assert [e["event"] for e in app_events(worker, sid)] == ["connect", "disconnect"]


def test_an_answer_after_the_socket_left_sends_nothing(served):
    worker, port = served
    sio = client(port, ["/terminal"])
    sio.emit("slow", {"sleep": 0.5}, namespace="/terminal", callback=lambda *a: None)
    sio.disconnect()
    lines = len(worker.stderr_lines)
    time.sleep(1)
    assert not [line for line in worker.stderr_lines[lines:] if "[native-socket]" in line]


@pytest.mark.parametrize("origin, status", [
    (None, 200), ("http://127.0.0.1:{port}", 200), ("http://localhost:{port}", 200), (LISTED, 200),
    ("http://127.0.0.1:1", 403), ("http://evil.example", 403),
])
def test_socketio_origins(served, origin, status):
    _, port = served
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    headers = {"Origin": origin.format(port=port)} if origin else {}
    conn.request("GET", "/terminal_ws/socket.io/?EIO=4&transport=polling", headers=headers)
    assert conn.getresponse().status == status


def test_sixty_five_concurrent_events_disconnect_only_the_last(served):
    worker, port = served
    clients = [client(port, ["/terminal"]) for _ in range(65)]
    answers = []
    lock = threading.Lock()

    def done(*args):
        with lock:
            answers.append(args)

    for sio in clients[:64]:
        sio.emit("slow", {"sleep": 3}, namespace="/terminal", callback=done)
    time.sleep(1.5)
    clients[64].emit("slow", {"sleep": 0}, namespace="/terminal", callback=done)
    deadline = time.monotonic() + 20
    while len(answers) < 64 and time.monotonic() < deadline:
        time.sleep(0.1)
    assert len(answers) == 64
    assert "native domain admission full" in worker.wait_line("[native-socket] /terminal/slow:")
    assert not clients[64].connected and all(sio.connected for sio in clients[:64])
    for sio in clients:
        sio.disconnect()


def test_full_lanes_answer_queries_at_once(served):
    worker, port = served

    def status(path):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        conn.request("GET", path)
        response = conn.getresponse()
        return response.status, response.read()

    assert status("/textmate/grammar?id=binary&revision=1") == (
        409, b'{"detail":"Grammar resource unavailable or superseded"}')  # no JSON form; the worker goes on
    clients = [client(port, ["/terminal"]) for _ in range(64)]
    answered = []
    for sio in clients:
        sio.emit("slow", {"sleep": 3}, namespace="/terminal", callback=lambda *a: answered.append(a))
    time.sleep(1)
    assert status("/textmate/grammar?id=a&revision=1")[0] == 409
    assert status("/extensions/icon?id=a&version=1") == (404, b'{"detail":"Icon unavailable"}')
    assert answered == []  # refused at once, while the lane's events still run
    code, body = status("/__zov/runtime/loop")  # the lifecycle lane still serves
    assert code == 200 and json.loads(body)["process_kind"] == "app_worker"
    deadline = time.monotonic() + 30
    while len(answered) < 64 and time.monotonic() < deadline:  # the lane is free again for later tests
        time.sleep(0.1)
    assert len(answered) == 64
    for sio in clients:
        sio.disconnect()


def test_the_stop_delivers_every_closing_disconnect():
    with workdir() as base:
        port = free_port()
        worker = Worker(worker_env(base), port=port)
        assert worker.wait_ready() == port
        clients = [client(port, ["/terminal"]) for _ in range(40)]
        assert worker.stop() == 0
        closing = [line for line in worker.stderr_lines if line == "[worker-app] socket disconnect /terminal ClosingServer"]
        assert len(closing) == 40
        for sio in clients:
            sio.disconnect()


def test_the_stop_cuts_disconnect_deliveries_that_outlast_its_bound():
    with workdir() as base:
        port = free_port()
        # Each disconnect takes far longer than the stop may wait for it.
        worker = Worker(worker_env(base, WORKER_APP_DISCONNECT_DELAY="600"), port=port)
        assert worker.wait_ready() == port
        clients = [client(port, ["/terminal"]) for _ in range(3)]
        assert worker.stop() == 0
        cut = [line for line in worker.stderr_lines if "stop deadline passed" in line]
        assert cut == ["[native-socket] stop deadline passed: 3 disconnect deliveries still under way were cut"]
        # The app's stop still ran after the cut.
        assert "[worker-app] stop called: " in "\n".join(worker.stderr_lines)
        assert not any(line.startswith("[worker-app] socket disconnect") for line in worker.stderr_lines)
        for sio in clients:
            sio.disconnect()


@pytest.mark.parametrize("transports", [["polling"], ["websocket"], ["polling", "websocket"]])
@pytest.mark.parametrize("nsp, auth", [("/rpc/explorer", {"rpcCodec": "msgpack-v1"}),
                                       ("/rpc/editor", {"rpcCodec": "msgpack-gzip-v1"})])
def test_node_socketio_client(served, transports, nsp, auth):
    import os
    import subprocess

    from conftest import ROOT

    _, port = served
    message = {"jsonrpc": "2.0", "id": 3, "method": "m"}
    payload = msgpack.packb(message)
    framed = auth["rpcCodec"] == "msgpack-gzip-v1"
    sent = frame_of(payload) if framed else payload
    done = subprocess.run(
        ["node", str(ROOT / "tests/e2e/worker_sio_node.js"), f"http://127.0.0.1:{port}", "/explorer_ws/socket.io",
         json.dumps(transports), nsp, json.dumps(auth), sent.hex()],
        capture_output=True, text=True, timeout=30, env=dict(os.environ, NODE_PATH=str(ROOT / "node_modules")))
    assert done.returncode == 0, done.stdout + done.stderr
    result = json.loads(done.stdout.strip().splitlines()[-1])
    assert result["transport"] == transports[-1]
    ack = bytes.fromhex(result["ack"]["hex"])
    if framed:
        assert ack[:8] == b"ZOVC\x01\x00\x00\x00"
        ack = ack[12:]
    assert msgpack.unpackb(ack) == {"echo": message}


@pytest.mark.parametrize("setting, lines", [(" Yes ", 2), ("2", 0)])
def test_codec_metrics_follow_the_setting_read_once(setting, lines):
    with workdir() as base:
        port = free_port()
        worker = Worker(worker_env(base, CODE_ZOV_RPC_CODEC_METRICS=setting), port=port)
        assert worker.wait_ready() == port
        sio = client(port, ["/ui_ipc"], {"rpcCodec": "msgpack-v1"})
        message = {"jsonrpc": "2.0", "id": 1, "method": "ping"}
        sio.call("rpc", msgpack.packb(message), namespace="/ui_ipc", timeout=10)
        sio.disconnect()
        assert worker.stop() == 0
    metrics = [json.loads(line) for line in worker.stderr_lines if line.startswith('{"bytes"')]
    assert len(metrics) == lines
    if lines:
        decode, encode = metrics
        assert list(decode) == ["bytes", "codec", "direction", "duration_ms", "kind", "lane", "method", "owner",
                                "system", "ts_ms"]
        assert (decode["direction"], decode["lane"], decode["method"], decode["bytes"]) == (
            "decode", "ui_ipc", "ping", len(msgpack.packb(message)))
        assert encode["direction"] == "encode" and "method" not in encode


def test_disconnect_reasons_reach_the_app_by_name(served):
    import websocket

    worker, port = served
    raw = websocket.create_connection(f"ws://127.0.0.1:{port}/terminal_ws/socket.io/?EIO=4&transport=websocket",
                                      timeout=10)
    raw.recv()

    def join():
        raw.send("40/terminal,")
        answer = raw.recv()
        return json.loads(answer[answer.index(",") + 1:])["sid"]

    left = join()
    raw.send("41/terminal,")  # the client leaves the namespace
    closed = join()
    raw.close()  # a WebSocket close frame: the transport closed

    def reason(sid):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            events = app_events(worker, sid)
            if events and events[-1]["event"] == "disconnect":
                return events[-1]["reason"]
            time.sleep(0.1)
        return None

    assert reason(left) == "ClientNSDisconnect"
    assert reason(closed) == "TransportClose"
