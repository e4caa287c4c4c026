"""A TCP proxy to 127.0.0.1:argv[1] that slows what the server sends to about 80 KB/s.

Prints the port it listens on, then serves until killed."""
import socket
import sys
import threading
import time

target = int(sys.argv[1])
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 0))
listener.listen(16)
print(listener.getsockname()[1], flush=True)


def pump(source, sink, slow):
    try:
        while True:
            data = source.recv(4096 if slow else 65536)
            if not data:
                break
            sink.sendall(data)
            if slow:
                time.sleep(0.05)
    except OSError:
        pass
    finally:
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


while True:
    client, _ = listener.accept()
    upstream = socket.create_connection(("127.0.0.1", target))
    threading.Thread(target=pump, args=(client, upstream, False), daemon=True).start()
    threading.Thread(target=pump, args=(upstream, client, True), daemon=True).start()
