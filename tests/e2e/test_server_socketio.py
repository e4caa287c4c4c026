"""zov-server's own socket.io endpoint: namespaces "/" and "/apps" behind the guard and the Origin rule."""

import concurrent.futures
import http.client
import json
import socket

import pytest
import socketio
from conftest import TOKEN
from sio_client import OrderedClient


ORIGIN_REFUSED = {"code": 4, "message": "Forbidden"}
UPGRADE = {"Connection": "Upgrade", "Upgrade": "websocket", "Sec-WebSocket-Version": "13",
           "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="}


def get(port, path, headers=None, host="127.0.0.1"):
    conn = http.client.HTTPConnection(host, port, timeout=10)
    try:
        conn.request("GET", path, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


@pytest.mark.parametrize("transports", [["polling"], ["websocket"], ["polling", "websocket"]])
def test_namespaces_admit_everyone(server, transports):
    client = OrderedClient(reconnection=False)
    client.connect(server.url, namespaces=["/", "/apps"], transports=transports, wait_timeout=10)
    try:
        assert client.connected
        assert set(client.namespaces) == {"/", "/apps"}
    finally:
        client.disconnect()


def test_unknown_namespace_is_refused(server):
    client = OrderedClient(reconnection=False)
    errors = []
    client.on("connect_error", lambda data: errors.append(data), namespace="/nope")
    with pytest.raises(socketio.exceptions.ConnectionError):
        client.connect(server.url, namespaces=["/nope"], transports=["websocket"], wait_timeout=10)
    assert errors == [{"message": "Invalid namespace"}]


def test_polling_handshake_origin_rule(server):
    path = "/socket.io/?EIO=4&transport=polling"
    own = f"http://127.0.0.1:{server.port}"
    status, body = get(server.port, path, {"Origin": own})
    assert status == 200 and body.startswith(b"0{")
    status, body = get(server.port, path)
    assert status == 200 and body.startswith(b"0{")
    for foreign in ["http://evil.example", f"http://127.0.0.1:{server.port + 1}", "null"]:
        status, body = get(server.port, path, {"Origin": foreign})
        assert (status, json.loads(body)) == (403, ORIGIN_REFUSED), foreign
    # A session opened without an Origin cannot be polled from a foreign page either.
    sid = json.loads(get(server.port, path)[1][1:])["sid"]
    status, body = get(server.port, f"{path}&sid={sid}", {"Origin": "http://evil.example"})
    assert (status, json.loads(body)) == (403, ORIGIN_REFUSED)


def test_websocket_upgrade_with_foreign_origin_is_refused(server):
    status, body = get(server.port, "/socket.io/?EIO=4&transport=websocket",
                       {"Origin": "http://evil.example", **UPGRADE})
    assert status == 403
    assert json.loads(body) == {"error": "Cross-origin request refused", "ok": False}


def test_stop_closes_an_open_long_poll(server):
    import time

    path = "/socket.io/?EIO=4&transport=polling"
    sid = json.loads(get(server.port, path)[1][1:])["sid"]
    # Connect the namespace, read the answer, then leave one poll waiting on the server.
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    conn.request("POST", f"{path}&sid={sid}", body=b"40")
    assert conn.getresponse().read() == b"ok"
    assert get(server.port, f"{path}&sid={sid}")[1].startswith(b"40")
    waiting = socket.create_connection(("127.0.0.1", server.port))
    waiting.sendall(f"GET {path}&sid={sid} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
    time.sleep(0.3)
    started = time.monotonic()
    code, err = server.stop()
    waiting.close()
    conn.close()
    assert code == 0, err
    assert time.monotonic() - started < 5
    assert not any("graceful shutdown timed out" in line for line in server.lines)



def posts_one_after_another(port, count):
    """What a polling session's `count` POSTs were answered, each sent once the one before has been
    answered, on a connection of its own (opened while the one before is asked)."""
    # In a process of its own, which carries the token itself.
    bearer = {"Authorization": f"Bearer {TOKEN}"}
    opened = get(port, "/socket.io/?EIO=4&transport=polling", bearer)[1]
    path = "/socket.io/?EIO=4&transport=polling&sid=" + json.loads(opened[1:])["sid"]
    post = (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nAuthorization: Bearer {TOKEN}\r\n"
            "Content-Length: 1\r\n\r\n3").encode()
    answers = []
    following = socket.create_connection(("127.0.0.1", port), timeout=10)
    for _ in range(count):
        conn, following = following, socket.create_connection(("127.0.0.1", port), timeout=10)
        with conn:
            conn.sendall(post)
            answer = http.client.HTTPResponse(conn)
            answer.begin()
            answers.append((answer.status, answer.read()))
    following.close()
    return answers


def test_posts_sent_one_after_another_on_new_connections_keep_the_session(server):
    """A POST is in flight until its body is whole, not until its answer has been written: a client
    sends the next once the answer has come, and may send it on another connection. Several sessions
    at once, from processes of their own, so that the server's threads are busy."""
    with concurrent.futures.ProcessPoolExecutor(8) as pool:
        sessions = list(pool.map(posts_one_after_another, [server.port] * 8, [2000] * 8))
    for answers in sessions:
        assert set(answers) == {(200, b"ok")}, [(at, answer) for at, answer in enumerate(answers) if answer != (200, b"ok")][:1]
