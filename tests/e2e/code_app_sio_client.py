"""A python3-socketio client of the code app: connects the namespaces given through `path`, emits
"hold" on each, prints one JSON line with its sid per namespace, then waits to be killed.
usage: code_app_sio_client.py <url> <path> <transports json> <auth json> <namespace>..."""

import json
import sys
import threading

import socketio

url, path, transports, auth, *namespaces = sys.argv[1:]
client = socketio.Client(reconnection=False)
# Editor windows name their browser client in the connect query.
client.connect(url + "?client_instance_id=client_pythonclient01", namespaces=namespaces, socketio_path=path, transports=json.loads(transports),
               auth=json.loads(auth), wait_timeout=30)
for namespace in namespaces:
    client.emit("hold", {"from": "python"}, namespace=namespace)
print(json.dumps({namespace: client.get_sid(namespace) for namespace in namespaces}), flush=True)
threading.Event().wait()
