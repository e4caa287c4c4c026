"""A python3-socketio client of the code app: connects the namespaces given through `path`, emits
"hold" on each, prints one JSON line with its sid per namespace, then waits to be killed. With
CODE_APP_SIO_RPC_HEX set it emits that payload as the binary "rpc" event instead of "hold", and
prints each acknowledgement as a JSON line {"namespace", "ack"} with binary data as hex.
usage: code_app_sio_client.py <url> <path> <transports json> <auth json> <namespace>..."""

import json
import os
import sys
import threading

from sio_client import OrderedClient

url, path, transports, auth, *namespaces = sys.argv[1:]
rpc_hex = os.environ.get("CODE_APP_SIO_RPC_HEX")
client = OrderedClient(reconnection=False)
for namespace in namespaces:
    # The refusal's reason, for the caller to show.
    client.on("connect_error", lambda data, namespace=namespace: print(namespace, data, file=sys.stderr, flush=True),
              namespace=namespace)
# Editor windows name their browser client in the connect query.
client.connect(url + "?client_instance_id=client_pythonclient01", namespaces=namespaces, socketio_path=path, transports=json.loads(transports),
               auth=json.loads(auth), wait_timeout=30)
print(json.dumps({namespace: client.get_sid(namespace) for namespace in namespaces}), flush=True)


def acknowledged(namespace):
    def callback(data=None):
        shown = data.hex() if isinstance(data, (bytes, bytearray)) else data
        print(json.dumps({"namespace": namespace, "ack": shown}), flush=True)
    return callback


for namespace in namespaces:
    if rpc_hex is None:
        client.emit("hold", {"from": "python"}, namespace=namespace)
    else:
        client.emit("rpc", bytes.fromhex(rpc_hex), namespace=namespace, callback=acknowledged(namespace))
threading.Event().wait()
