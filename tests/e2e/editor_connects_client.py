"""Editor windows of the code app opened together from one process, as a browser opens several: each
connects "/rpc/editor" in python3-socketio on its own thread, waiting at most the client's own
`wait_timeout` for the namespace, and prints one JSON line {"client", "connected", "error"} once
it knows. Then it waits for a line on its stdin and closes them all.
usage: editor_connects_client.py <url> <client id prefix> <count> <transport> <wait timeout>"""

import json
import sys
import threading

import socketio
from editor_channel_support import EDITOR, SIO_PATH
from sio_client import OrderedClient

url, prefix, count, transport, wait_timeout = sys.argv[1:]
printing = threading.Lock()
opened = []


def open_window(number):
    client_id = f"{prefix}{number:04d}"
    sio = OrderedClient(reconnection=False)
    refusals = []
    sio.on("connect_error", lambda data=None: refusals.append(data), namespace=EDITOR)
    opened.append(sio)
    error = None
    try:
        sio.connect(f"{url}?client_instance_id={client_id}", namespaces=[EDITOR], socketio_path=SIO_PATH,
                    transports=[transport], auth={"rpcCodec": "msgpack-v1"}, wait_timeout=float(wait_timeout))
    except socketio.exceptions.ConnectionError as failed:
        error = str(failed) + (f": {refusals[0]}" if refusals else "")
    with printing:
        print(json.dumps({"client": client_id, "connected": error is None, "error": error}), flush=True)


threads = [threading.Thread(target=open_window, args=(n,)) for n in range(int(count))]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
sys.stdin.readline()
for sio in opened:
    sio.disconnect()
