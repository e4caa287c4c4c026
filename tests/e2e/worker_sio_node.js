// socket.io-client against the worker: connects `namespace` through `path` with the auth given,
// emits "rpc" with the hex payload as binary and prints one JSON line with the acknowledgement
// (hex when binary) and the engine's final transport.
// usage: node worker_sio_node.js <url> <path> <transports json> <namespace> <auth json> <hex payload>
const { io } = require("socket.io-client");

const [url, path, transportsText, namespace, authText, hex] = process.argv.slice(2);
const socket = io(url + namespace, {
  path, transports: JSON.parse(transportsText), auth: JSON.parse(authText), reconnection: false, forceNew: true,
});

function finish(result, code = 0) {
  console.log(JSON.stringify(result));
  socket.close();
  process.exit(code);
}

setTimeout(() => finish({ error: "timeout" }, 1), 15000);
socket.once("connect_error", (error) => finish({ connect_error: error.message }));
socket.once("connect", () => {
  const upgraded = new Promise((resolve) => {
    const engine = socket.io.engine;
    if (engine.transport.name === "websocket" || JSON.parse(transportsText).length < 2) resolve();
    else engine.once("upgrade", resolve);
  });
  upgraded.then(() => {
    socket.emit("rpc", Buffer.from(hex, "hex"), (answer) => {
      const ack = Buffer.isBuffer(answer) || answer instanceof ArrayBuffer ? { hex: Buffer.from(answer).toString("hex") } : { json: answer };
      finish({ ack, transport: socket.io.engine.transport.name, sid: socket.id });
    });
  });
});
