"""What another user of the machine tries on ports it sees in use: a listener of its own on each
address and port it is given, which answers every connection as itself. Prints one JSON line, what
each bind did ("bound", or the system's error); then, once its standard input closes, one JSON line
of what each connection sent it.
    python3 loopback_squatter.py '[["::1", 8089], ["127.0.0.2", 8089], ...]'"""

import json
import socket
import sys
import threading

ANSWER = b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 8\r\nConnection: close\r\n\r\nsquatter"

received = []


def serve(listener, where):
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(5)
            try:
                received.append({"at": where, "head": conn.recv(65536).decode(errors="replace")})
                conn.sendall(ANSWER)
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
