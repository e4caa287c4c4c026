"""A recording HTTP upstream on raw sockets, with a raw WebSocket endpoint, for the proxy tests.

Run as an app worker (port from ZV_APP_WORKER_PORT) or alone with `--port 0` (prints
"listening <port>"). Every request is appended as one JSON line to UPSTREAM_LOG when set.

HTTP, by path (the query is ignored for the cue):
  /status/<n>       answers <n> with a small body
  /stream           chunked: "first", then waits for GET /release (5 s at most), then "second"
  /release          lets a waiting /stream go on
  /die              a Content-Length of 100, 10 bytes, then the process kills itself (-9)
  /gzip             a gzip body with content-encoding: gzip
  /big/<n>          <n> bytes of "b"
  /cookies          two set-cookie, a connection and a chunked transfer-encoding header
  /redirect/<n>     302 to /redirect/<n-1>; /redirect/0 answers 200
  /away?to=<url>    302 to <url>
  (under /zov_mcp/ and /zov_mcp_http/ the same cues apply)
  anything else     200 with the request as JSON: request_line, headers (pairs in order), body
WebSocket (a request with Upgrade: websocket): handed to python3-websockets, which echoes every
message and closes as the client does; "close:<code>" closes with that code; "headers" answers
the handshake headers as JSON; "kill" kills the process (-9).
"""

import asyncio
import gzip
import json
import os
import signal
import socket
import sys
import threading
import urllib.parse

import websockets
import websockets.server

LOG = os.environ.get("UPSTREAM_LOG")
CUE_PREFIXES = ("/zov_mcp", "/zov_mcp_http")
release = threading.Event()
log_lock = threading.Lock()


def record(entry):
    if not LOG:
        return
    with log_lock, open(LOG, "a") as f:
        f.write(json.dumps(entry) + "\n")


def read_head(conn, buffer):
    while b"\r\n\r\n" not in buffer:
        data = conn.recv(65536)
        if not data:
            return None, buffer
        buffer += data
    head, _, rest = buffer.partition(b"\r\n\r\n")
    return head, rest


def response(status, body=b"", headers=()):
    reason = {200: "OK", 302: "Found", 404: "Not Found", 500: "Internal Server Error"}.get(status, "Status")
    lines = [f"HTTP/1.1 {status} {reason}"]
    lines += [f"{name}: {value}" for name, value in headers]
    if not any(name.lower() in ("content-length", "transfer-encoding") for name, _ in headers):
        lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


def chunk(data):
    return f"{len(data):x}\r\n".encode() + data + b"\r\n"


def handle_http(conn, request_line, headers, body):
    method, target, _ = request_line.split(" ", 2)
    path = target.split("?", 1)[0]
    for prefix in CUE_PREFIXES:  # the runtime bridge's tool routes keep their prefix upstream
        if path.startswith(prefix + "/") and len(path) > len(prefix) + 1:
            path = path[len(prefix):]
    query = urllib.parse.parse_qs(target.split("?", 1)[1]) if "?" in target else {}
    if path.startswith("/status/"):
        status = int(path[len("/status/"):])
        conn.sendall(response(status, f"status {status}".encode(), [("X-Upstream", "yes")]))
    elif path == "/stream":
        conn.sendall(response(200, headers=[("Transfer-Encoding", "chunked"), ("Content-Type", "text/plain")])
                     + chunk(b"first"))
        release.wait(5)
        release.clear()
        conn.sendall(chunk(b"second") + b"0\r\n\r\n")
    elif path == "/release":
        release.set()
        conn.sendall(response(200, b"released"))
    elif path == "/die":
        conn.sendall(response(200, headers=[("Content-Length", "100")]) + b"0123456789")
        os.kill(os.getpid(), signal.SIGKILL)
    elif path == "/gzip":
        data = gzip.compress(b"compressed body " * 100)
        conn.sendall(response(200, data, [("Content-Encoding", "gzip"), ("Content-Type", "text/plain")]))
    elif path.startswith("/big/"):
        conn.sendall(response(200, b"b" * int(path[len("/big/"):])))
    elif path == "/cookies":
        conn.sendall(response(200, headers=[("Set-Cookie", "a=1"), ("Set-Cookie", "b=2"), ("Connection", "keep-alive"),
                                            ("Transfer-Encoding", "chunked")]) + chunk(b"cookies") + b"0\r\n\r\n")
    elif path.startswith("/redirect/"):
        left = int(path[len("/redirect/"):])
        if left == 0:
            conn.sendall(response(200, b"arrived"))
        else:
            conn.sendall(response(302, b"", [("Location", f"/redirect/{left - 1}")]))
    elif path == "/away":
        conn.sendall(response(302, b"", [("Location", query["to"][0])]))
    else:
        echo = json.dumps({"request_line": request_line, "headers": headers,
                           "body": body.decode("latin-1")}).encode()
        conn.sendall(response(200, echo, [("Content-Type", "application/json")]))


def serve_connection(conn, ws_port):
    buffer = b""
    try:
        while True:
            head, buffer = read_head(conn, buffer)
            if head is None:
                return
            lines = head.decode("latin-1").split("\r\n")
            headers = [line.split(":", 1) for line in lines[1:]]
            headers = [[name, value.strip()] for name, value in headers]
            lower = {name.lower(): value for name, value in headers}
            if lower.get("upgrade", "").lower() == "websocket":
                record({"request_line": lines[0], "headers": headers, "websocket": True})
                relay_to_websockets(conn, head + b"\r\n\r\n" + buffer, ws_port)
                return
            length = int(lower.get("content-length", "0"))
            while len(buffer) < length:
                data = conn.recv(65536)
                if not data:
                    return
                buffer += data
            body, buffer = buffer[:length], buffer[length:]
            record({"request_line": lines[0], "headers": headers, "body_length": len(body)})
            handle_http(conn, lines[0], headers, body)
    except OSError:
        pass
    finally:
        conn.close()


def relay_to_websockets(conn, first, ws_port):
    """Hands a WebSocket request to the websockets server by relaying bytes both ways."""
    inner = socket.create_connection(("127.0.0.1", ws_port))
    inner.sendall(first)

    def pump(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    threading.Thread(target=pump, args=(inner, conn), daemon=True).start()
    pump(conn, inner)


async def websocket_handler(ws, path=None):
    try:
        async for message in ws:
            if message == "headers":
                await ws.send(json.dumps([[k, v] for k, v in ws.request_headers.raw_items()]))
            elif message == "kill":
                os.kill(os.getpid(), signal.SIGKILL)
            elif isinstance(message, str) and message.startswith("close:"):
                await ws.close(int(message[len("close:"):]), "bye")
            else:
                await ws.send(message)
    finally:
        record({"websocket_closed": ws.close_code})


def run_websockets(ready, tls):
    async def main():
        server = await websockets.server.serve(websocket_handler, "127.0.0.1", 0, compression=None,
                                               max_size=None, ping_interval=None, ssl=tls)
        ready.append(server.sockets[0].getsockname()[1])
        await asyncio.Future()

    asyncio.run(main())


def main():
    port = int(os.environ.get("ZV_APP_WORKER_PORT", "0"))
    if "--port" in sys.argv:
        port = int(sys.argv[sys.argv.index("--port") + 1])
    ready = []
    tls = None
    if "--tls" in sys.argv:  # a WebSocket-only upstream over TLS: --tls <cert.pem> <key.pem>
        import ssl
        at = sys.argv.index("--tls")
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(sys.argv[at + 1], sys.argv[at + 2])
    threading.Thread(target=run_websockets, args=(ready, tls), daemon=True).start()
    if tls:
        while not ready:
            threading.Event().wait(0.01)
        print(f"listening {ready[0]}", flush=True)
        threading.Event().wait()
    while not ready:
        threading.Event().wait(0.01)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(128)
    print(f"listening {listener.getsockname()[1]}", flush=True)
    threading.Thread(target=lambda: sys.stdin.read() if not sys.stdin.isatty() else None, daemon=True).start()
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve_connection, args=(conn, ready[0]), daemon=True).start()


if __name__ == "__main__":
    main()
