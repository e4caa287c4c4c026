"""Tries what another user of the machine would try against a running server, its worker and its hub,
and prints one JSON object: each attempt's outcome (an HTTP status, "connected" or "refused").

Run as that user (setpriv) with one JSON argument: {"server": url, "worker": url, "hub": url,
"attempts": [[name, {arguments}], ...]}; each attempt may name the "token" it presents (as a bearer,
or in x-framework-key for the worker and the hub). Only the standard clients of Debian's python3,
none of the tests' helpers."""

import json
import os
import sys
import threading
import time

import requests
import socketio
import websocket

TIMEOUT = 20


def headers(arguments, key_header=False):
    token = arguments.get("token")
    if not token:
        return {}
    return {"x-framework-key": token} if key_header else {"Authorization": "Bearer " + token}


def sio_connect(url, path, namespace, arguments):
    """A connected client, or None when the server refused it."""
    client = socketio.Client(reconnection=False)
    try:
        client.connect(url, namespaces=[namespace], socketio_path=path, transports=["websocket"],
                       headers=headers(arguments), wait_timeout=TIMEOUT)
    except socketio.exceptions.ConnectionError:
        return None
    return client


def terminal(target, arguments):
    """A terminal through the code app: registered, told to run the command once it has its shell,
    and kept until the file `until` exists (the command made it)."""
    namespace = "/terminal"
    registered = threading.Event()
    client = socketio.Client(reconnection=False)
    client.on("terminal:shell_id", lambda data: registered.set(), namespace=namespace)
    try:
        client.connect(target["server"], namespaces=[namespace], transports=["websocket"],
                       socketio_path="/api/app/code_zov/terminal_ws/socket.io", headers=headers(arguments),
                       wait_timeout=TIMEOUT)
    except socketio.exceptions.ConnectionError:
        return "refused"
    try:
        client.emit("terminal:register", {}, namespace=namespace)
        if not registered.wait(TIMEOUT):
            return "not registered"
        client.emit("terminal:input", {"data": arguments["command"] + "\r"}, namespace=namespace)
        deadline = time.monotonic() + TIMEOUT
        while not os.path.exists(arguments["until"]):
            if time.monotonic() > deadline:
                return "did not run"
            time.sleep(0.05)
        return "connected"
    finally:
        client.disconnect()


def server_socketio(target, arguments):
    client = sio_connect(target["server"], "/socket.io", "/apps", arguments)
    if client is None:
        return "refused"
    client.disconnect()
    return "connected"


def create_shell(target, arguments, base="server", key_header=False):
    body = {"command": ["sh", "-c", arguments["command"]], "label": "probe", "backend": "proc"}
    return requests.post(target[base] + "/api/framework_shells", json=body,
                         headers=headers(arguments, key_header), timeout=TIMEOUT).status_code


def get(target, arguments, base="server", key_header=False):
    return requests.get(target[base] + arguments["path"], headers=headers(arguments, key_header),
                        timeout=TIMEOUT).status_code


def tunnel(target, arguments):
    try:
        ws = websocket.create_connection(target["server"].replace("http://", "ws://") + arguments["path"],
                                         header=[f"{k}: {v}" for k, v in headers(arguments).items()],
                                         timeout=TIMEOUT)
    except websocket.WebSocketBadStatusException as refused:
        return refused.status_code
    try:
        ws.send_binary(b"ping")
        return "connected" if ws.recv() == b"ping" else "no echo"
    finally:
        ws.close()


ATTEMPTS = {
    "terminal": terminal,
    "socketio": server_socketio,
    "create_shell": create_shell,
    "get": get,
    "worker_get": lambda target, arguments: get(target, arguments, "worker", True),
    "hub_get": lambda target, arguments: get(target, arguments, "hub", True),
    "hub_create_shell": lambda target, arguments: create_shell(target, arguments, "hub", True),
    "tunnel": tunnel,
}


def main():
    target = json.loads(sys.argv[1])
    outcomes = [ATTEMPTS[name](target, arguments) for name, arguments in target["attempts"]]
    print(json.dumps(outcomes))


if __name__ == "__main__":
    main()
