// socket.io-client scenarios against a server under test; prints one JSON line with what happened.
// usage: node client_scenarios.js <scenario> <url> <transports json>
const { io } = require("socket.io-client");

const [scenario, url, transportsText] = process.argv.slice(2);
const transports = JSON.parse(transportsText || '["polling","websocket"]');

function connect(options = {}) {
  return io(url, { transports, reconnection: false, forceNew: true, ...options });
}

function connected(socket) {
  return new Promise((resolve, reject) => {
    socket.once("connect", () => resolve(socket));
    socket.once("connect_error", reject);
  });
}

function next(socket, event) {
  return new Promise((resolve) => socket.once(event, (...args) => resolve(args)));
}

// Resolves with the upgraded transport name once polling has been upgraded (or at once).
function settled(socket) {
  const engine = socket.io.engine;
  if (transports.length < 2 || engine.transport.name === "websocket") return Promise.resolve(engine.transport.name);
  return new Promise((resolve) => engine.once("upgrade", () => resolve(engine.transport.name)));
}

const scenarios = {
  async basic() {
    const socket = await connected(connect({ auth: { token: "t1" }, query: { who: "node client" } }));
    const transport = await settled(socket);
    const whoami = await socket.emitWithAck("whoami");
    const echo = await new Promise((resolve) => socket.emit("echo", 1, "two", { three: [3] }, (...args) => resolve(args)));
    socket.on("question", (value, callback) => callback("reply to " + value, 42));
    const answer = next(socket, "answer");
    await socket.emitWithAck("ask", "q1");
    const [answered] = await answer;
    const binary = await new Promise((resolve) =>
      socket.emit("echo", Buffer.from([0, 1, 2, 255]), { nested: [Buffer.from("hi")] }, (...args) => resolve(args)));
    const out = {
      transport,
      auth: whoami.auth,
      query: whoami.query,
      nsp: whoami.nsp,
      echo,
      answered,
      binary: [Buffer.isBuffer(binary[0]) ? [...binary[0]] : null,
        Buffer.isBuffer(binary[1].nested[0]) ? binary[1].nested[0].toString() : null],
    };
    socket.close();
    return out;
  },

  // The client never answers the server's question: the server's ack times out.
  async ack_timeout() {
    const socket = await connected(connect());
    const answer = next(socket, "answer");
    await socket.emitWithAck("ask", "unanswered");
    const [answered] = await answer;
    socket.close();
    return answered;
  },

  async refused() {
    try {
      await connected(connect({ auth: { token: "refuse" } }));
      return { connected: true };
    } catch (error) {
      return { message: error.message, data: error.data };
    }
  },

  async unknown_namespace() {
    try {
      await connected(io(url + "/nope", { transports, reconnection: false, forceNew: true }));
      return { connected: true };
    } catch (error) {
      return { message: error.message };
    }
  },

  async rooms() {
    const [a, b, c] = await Promise.all([connect(), connect(), connect()].map(connected));
    await a.emitWithAck("join", "r");
    await b.emitWithAck("join", "r");
    const seen = { a: [], b: [], c: [] };
    for (const [name, socket] of Object.entries({ a, b, c })) {
      socket.on("room_message", (text) => seen[name].push("room:" + text));
      socket.on("broadcast", (text) => seen[name].push("all:" + text));
    }
    await a.emitWithAck("to_room", "r", "hello");
    await a.emitWithAck("broadcast", "everyone");
    // One more round trip per client so every earlier packet has arrived.
    await Promise.all([a, b, c].map((s) => s.emitWithAck("echo", "sync")));
    for (const s of [a, b, c]) s.close();
    return seen;
  },

  // Packets of every size, text and binary, sent to another client faster than it reads them:
  // all arrive, in order.
  async burst() {
    const [a, b] = await Promise.all([connect(), connect()].map(connected));
    await Promise.all([a, b].map(settled));
    const seen = [];
    b.on("flood", (i, blob) => seen.push(["flood", i, blob.length]));
    b.on("broadcast", (...args) => seen.push(["broadcast", ...args.map((v) => (Buffer.isBuffer(v) ? [...v] : v))]));
    a.emit("flood", 20, 10);
    a.emit("broadcast", Buffer.from([1, 2, 3]));
    a.emit("flood", 2, 20000);
    a.emit("broadcast", "text", Buffer.from([255, 0]));
    a.emit("flood", 20, 300);
    await a.emitWithAck("flood", 1, 70000);
    await b.emitWithAck("echo", "sync");
    a.close();
    b.close();
    return seen;
  },

  async oversize() {
    const socket = await connected(connect());
    await settled(socket);
    const reason = next(socket, "disconnect");
    socket.emit("echo", "x".repeat(Number(process.env.PAYLOAD_BYTES || 200000)));
    const [why] = await reason;
    return { reason: why };
  },
};

const timer = setTimeout(() => {
  console.log(JSON.stringify({ error: "timed out" }));
  process.exit(2);
}, 15000);

scenarios[scenario]()
  .then((result) => {
    clearTimeout(timer);
    console.log(JSON.stringify(result));
    process.exit(0);
  })
  .catch((error) => {
    clearTimeout(timer);
    console.log(JSON.stringify({ error: String(error && error.message) }));
    process.exit(1);
  });
