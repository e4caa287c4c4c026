// An npm socket.io-client on the code app's "/ui_ipc" with MessagePack "rpc" payloads: waits for its
// adapter state, asks for the themes, sends one notification, prints one JSON line, then prints
// each later notification as a JSON line until it is killed. Requests given as a JSON list of
// {method, params} are then sent one after another, each answer printed as {"answer": reply}.
// usage: node ui_ipc_node.js <url> <path> <transport> <query string> [requests json]
const { io } = require("socket.io-client");
const { encode, decode } = require("@msgpack/msgpack");

const [url, path, transport, query, requestsText] = process.argv.slice(2);
const requests = JSON.parse(requestsText || "[]");
const socket = io(`${url}/ui_ipc?${query}`, { path, transports: [transport], reconnection: false,
                                              auth: { rpcCodec: "msgpack-v1" } });
const seen = { notifications: [] };
let ready = false;
const value = (data) => decode(data instanceof ArrayBuffer ? new Uint8Array(data) : data);

socket.on("connect_error", (error) => {
  console.log(JSON.stringify({ error: error.message }));
  process.exit(1);
});
socket.on("rpc.notify", (data) => {
  const message = value(data);
  if (ready) console.log(JSON.stringify(message));
  else seen.notifications.push(message);
  if (!ready && message.method === "ui.adapter.state") {
    socket.emit("rpc", encode({ jsonrpc: "2.0", id: 1, method: "ui.host.themes.list", params: {} }), (reply) => {
      seen.reply = value(reply);
      seen.sid = socket.id;
      socket.emit("rpc", encode({ jsonrpc: "2.0", method: "ui.node.ping", params: { from: "node" } }), () => {
        ready = true;
        console.log(JSON.stringify(seen));
        send(0);
      });
    });
  }
});

function send(index) {
  if (index === requests.length) return;
  const { method, params } = requests[index];
  socket.emit("rpc", encode({ jsonrpc: "2.0", id: 100 + index, method, params }), (reply) => {
    console.log(JSON.stringify({ answer: value(reply) }));
    send(index + 1);
  });
}
