// An npm socket.io-client sending requests in order on "/ui_ipc" (MessagePack "rpc" payloads) or on
// "/sidebar_ipc" (plain JSON-RPC objects), each after the previous answer; a request's params may
// name an earlier answer's result member as {"$from": index, "key": name}. Prints the answers as one
// JSON line.
// usage: node host_requests_node.js <url> <path> <namespace> <query string> <requests JSON>
const { io } = require("socket.io-client");
const { encode, decode } = require("@msgpack/msgpack");

const [url, path, namespace, query, requestsJson] = process.argv.slice(2);
const ui = namespace === "/ui_ipc";
const socket = io(`${url}${namespace}?${query}`, { path, transports: ["websocket"], reconnection: false,
                                                  auth: ui ? { rpcCodec: "msgpack-v1" } : undefined });
const requests = JSON.parse(requestsJson);
const answers = [];
const value = (data) => (ui ? decode(data instanceof ArrayBuffer ? new Uint8Array(data) : data) : data);
const filled = (params) => Object.fromEntries(Object.entries(params).map(([key, item]) => [key,
  item && typeof item === "object" && "$from" in item ? answers[item.$from].result[item.key] : item]));

const next = () => {
  if (answers.length === requests.length) {
    console.log(JSON.stringify(answers));
    socket.disconnect();
    return;
  }
  const [method, params] = requests[answers.length];
  const message = { jsonrpc: "2.0", id: answers.length + 1, method, params: filled(params) };
  socket.emit("rpc", ui ? encode(message) : message, (reply) => {
    answers.push(value(reply));
    next();
  });
};
socket.on("connect_error", (error) => {
  console.log(JSON.stringify({ error: error.message }));
  process.exit(1);
});
socket.on("connect", next);
