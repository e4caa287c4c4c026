"""What another user of the machine tries on ports it sees in use: a listener of its own on each
address and port it is given, which answers every connection as itself. Prints one JSON line, what
each bind did ("bound", or the system's error); then, once its standard input closes, one JSON line
of what each connection sent it. With `--relay HOST:PORT` it answers a server's proof ask
(`GET /api/server-proof?nonce=…`) with what that address answers to the same ask.
    python3 loopback_squatter.py '[["::1", 8089], ["127.0.0.2", 8089], ...]' [--relay 127.0.0.1:8089]"""

import http.client
import json
import socket
import sys
import threading

ANSWER = b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 8\r\nConnection: close\r\n\r\nsquatter"
PROOF_ASK = "GET /api/server-proof?"

received = []
relay = sys.argv[3].rsplit(":", 1) if sys.argv[2:3] == ["--relay"] else None


def answer(head):
    if not relay or not head.startswith(PROOF_ASK):
        return ANSWER
    try:
        conn = http.client.HTTPConnection(relay[0], int(relay[1]), timeout=5)
        conn.request("GET", head.split(" ", 2)[1])
        reply = conn.getresponse()
        status, body = reply.status, reply.read()
        conn.close()
    except OSError:
        status, body = 502, b""
    return (f"HTTP/1.1 {status} Relayed\r\nContent-Type: application/json\r\nContent-Length: {len(body)}\r\n"
            "Cache-Control: no-store\r\nConnection: close\r\n\r\n").encode() + body


def serve(listener, where):
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(5)
            try:
                head = conn.recv(65536).decode(errors="replace")
                received.append({"at": where, "head": head})
                conn.sendall(answer(head))
            except OSError:
                pass


outcomes = {}
listeners = []
for host, port in json.loads(sys.argv[1]):
    where = f"[{host}]:{port}" if ":" in host else f"{host}:{port}"
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    listener = socket.socket(family, socket.SOCK_STREAM)
    try:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((host, port))
        listener.listen()
    except OSError as error:
        outcomes[where] = error.strerror
        listener.close()
        continue
    outcomes[where] = "bound"
    listeners.append(listener)
    threading.Thread(target=serve, args=(listener, where), daemon=True).start()
print(json.dumps(outcomes), flush=True)
sys.stdin.read()
for listener in listeners:
    listener.close()
print(json.dumps(received), flush=True)
