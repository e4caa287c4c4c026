// An npm socket.io-client of the code app: connects the namespaces given through `path` on one
// manager, emits "hold" on each, prints one JSON line with its sid per namespace, then waits to be
// killed. With CODE_APP_SIO_RPC_HEX set it emits that payload as the binary "rpc" event instead of
// "hold" once every namespace is connected, and prints JSON lines {"namespace", "ack"} for the
// acknowledgement and {"namespace", "notify"} for each "rpc.notify", binary data as hex.
// usage: node code_app_sio_node.js <url> <path> <transports json> <auth json> <namespace>...
const { Manager } = require("socket.io-client");

const [url, path, transportsText, authText, ...namespaces] = process.argv.slice(2);
const rpcHex = process.env.CODE_APP_SIO_RPC_HEX;
// Editor windows name their browser client in the connect query.
const manager = new Manager(url, { path, transports: JSON.parse(transportsText), reconnection: false,
                                   query: { client_instance_id: "client_nodeclient0001" } });
const shown = (data) => (Buffer.isBuffer(data) || data instanceof ArrayBuffer ? Buffer.from(data).toString("hex") : data);
const sids = {};
const sockets = {};
for (const namespace of namespaces) {
  const socket = manager.socket(namespace, { auth: JSON.parse(authText) });
  sockets[namespace] = socket;
  socket.once("connect_error", (error) => {
    console.error(`${namespace}: ${error.message}`);
    process.exit(1);
  });
  socket.on("rpc.notify", (data) => console.log(JSON.stringify({ namespace, notify: shown(data) })));
  socket.once("connect", () => {
    if (rpcHex === undefined) socket.emit("hold", { from: "node" });
    sids[namespace] = socket.id;
    if (Object.keys(sids).length < namespaces.length) return;
    console.log(JSON.stringify(sids));
    if (rpcHex === undefined) return;
    for (const [name, each] of Object.entries(sockets)) {
      each.emit("rpc", Buffer.from(rpcHex, "hex"), (answer) => console.log(JSON.stringify({ namespace: name, ack: shown(answer) })));
    }
  });
}
