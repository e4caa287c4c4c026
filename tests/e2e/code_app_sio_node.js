// An npm socket.io-client of the code app: connects the namespaces given through `path` on one
// manager, emits "hold" on each, prints one JSON line with its sid per namespace, then waits to be
// killed.
// usage: node code_app_sio_node.js <url> <path> <transports json> <auth json> <namespace>...
const { Manager } = require("socket.io-client");

const [url, path, transportsText, authText, ...namespaces] = process.argv.slice(2);
// Editor windows name their browser client in the connect query.
const manager = new Manager(url, { path, transports: JSON.parse(transportsText), reconnection: false,
                                   query: { client_instance_id: "client_nodeclient0001" } });
const sids = {};
for (const namespace of namespaces) {
  const socket = manager.socket(namespace, { auth: JSON.parse(authText) });
  socket.once("connect_error", (error) => {
    console.error(`${namespace}: ${error.message}`);
    process.exit(1);
  });
  socket.once("connect", () => {
    socket.emit("hold", { from: "node" });
    sids[namespace] = socket.id;
    if (Object.keys(sids).length === namespaces.length) console.log(JSON.stringify(sids));
  });
}
