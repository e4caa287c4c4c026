"""Another user of the machine waiting for a port to be free: tries to bind each address and port it is
given, over and over (also sharing the port, SO_REUSEPORT, as the kernel allows a user among its own
listeners), keeping what it gets. Prints "trying" once every address has been tried; once its
standard input closes, one JSON line: how many rounds it tried and what it bound.
    python3 port_grabber.py '[["127.0.0.1", 8089], ["::1", 8089]]'"""

import json
import socket
import sys
import threading
import time

wanted = [tuple(each) for each in json.loads(sys.argv[1])]
bound = {}
rounds = 0
done = threading.Event()


def grab(host, port):
    listener = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_STREAM)
    try:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        listener.bind((host, port))
        listener.listen()
        return listener
    except OSError:
        listener.close()
        return None


def keep_trying():
    global rounds
    while not done.is_set():
        for host, port in wanted:
            if (host, port) not in bound and (listener := grab(host, port)):
                bound[(host, port)] = listener
        rounds += 1
        if rounds == 1:
            print("trying", flush=True)
        time.sleep(0.001)


thread = threading.Thread(target=keep_trying, daemon=True)
thread.start()
sys.stdin.read()
done.set()
thread.join()
print(json.dumps({"rounds": rounds, "bound": [f"{host}:{port}" for host, port in bound]}), flush=True)
