// socket.io-client through the server's declared public path; prints one JSON line.
// usage: node sio_proxy_clients.js <scenario> <server url> <path> <transports json>
const { io } = require("socket.io-client");

const [scenario, url, path, transportsText] = process.argv.slice(2);
const transports = JSON.parse(transportsText);

function settled(socket) {
  const engine = socket.io.engine;
  if (transports.length < 2 || engine.transport.name === "websocket") return Promise.resolve(engine.transport.name);
  return new Promise((resolve) => engine.once("upgrade", () => resolve(engine.transport.name)));
}

const scenarios = {
  async exchange() {
    const socket = io(url, { path, transports, reconnection: false, forceNew: true });
    await new Promise((resolve, reject) => { socket.once("connect", resolve); socket.once("connect_error", reject); });
    const transport = await settled(socket);
    const ack = (...args) => new Promise((resolve) => socket.emit(...args, (...reply) => resolve(reply)));
    const echo = await ack("echo", "héllo", 2, { three: [3] });
    const binary = await ack("echo", Buffer.from([0, 1, 2, 255]));
    socket.on("question", (value, callback) => callback("reply to " + value));
    const answer = new Promise((resolve) => socket.once("answer", resolve));
    await socket.emitWithAck("ask", "q1");
    const answered = await answer;
    socket.close();
    return { transport, echo, binary: [...binary[0]], answered };
  },
  // Connects, reports the worker's pid, then waits for a reconnection after the worker is killed
  // and started again: prints after the second connect.
  async reconnect() {
    const socket = io(url, { path, transports, reconnectionDelay: 200, reconnectionDelayMax: 500, forceNew: true });
    await new Promise((resolve) => socket.once("connect", resolve));
    const first = await socket.emitWithAck("pid");
    console.log(JSON.stringify({ first }));
    await new Promise((resolve) => socket.io.once("reconnect", resolve));
    const second = await socket.emitWithAck("pid");
    socket.close();
    return { second };
  },
};

scenarios[scenario]().then(
  (out) => { console.log(JSON.stringify(out)); process.exit(0); },
  (err) => { console.log(JSON.stringify({ error: String(err && err.message || err) })); process.exit(1); });
