// The two ends of the run-target tunnel benchmark (bench/run_target_tunnel.py).
//   node tunnel_throughput.js echo
//       a TCP and a WebSocket echo server on 127.0.0.1; prints {"tcp": port, "ws": port}
//   node tunnel_throughput.js send <ws://... | tcp://127.0.0.1:port> <MiB> <connections>
//       sends MiB in all, split over the connections in 1 MiB pieces (binary messages over a
//       WebSocket), until every byte came back; prints one JSON line with the seconds and MB/s
const net = require("node:net");
const crypto = require("node:crypto");
const WebSocket = require("ws");

const PIECE = 1 << 20;
const HIGH_WATER = 8 * PIECE;  // bytes in flight per connection before the sender waits

// A TCP echo server, and a WebSocket echo server (npm `ws`) that shows what WebSocket framing costs
// this client without a second hop.
function echo() {
  const server = net.createServer((socket) => {
    socket.setNoDelay(true);
    socket.pipe(socket);
    socket.on("error", () => socket.destroy());
  });
  const websockets = new WebSocket.WebSocketServer({ host: "127.0.0.1", port: 0, perMessageDeflate: false,
                                                     maxPayload: 64 * PIECE });
  websockets.on("connection", (ws) => {
    ws.on("message", (data) => ws.send(data, { binary: true }));
    ws.on("error", () => ws.terminate());
  });
  websockets.on("listening", () => {
    server.listen(0, "127.0.0.1", () => {
      console.log(JSON.stringify({ tcp: server.address().port, ws: websockets.address().port }));
    });
  });
}

// One connection's transfer; resolves when `total` bytes came back.
function overTcp(url, total, piece) {
  const { hostname, port } = new URL(url);
  return new Promise((resolve, reject) => {
    const socket = net.connect(Number(port), hostname);
    socket.setNoDelay(true);
    let sent = 0;
    let received = 0;
    const pump = () => {
      while (sent < total && sent - received < HIGH_WATER) {
        const n = Math.min(piece.length, total - sent);
        sent += n;
        if (!socket.write(n === piece.length ? piece : piece.subarray(0, n))) break;
      }
    };
    socket.on("connect", pump);
    socket.on("drain", pump);
    socket.on("data", (chunk) => {
      received += chunk.length;
      if (received >= total) {
        socket.destroy();
        resolve();
      } else pump();
    });
    socket.on("error", reject);
  });
}

function overWebSocket(url, total, piece) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, { perMessageDeflate: false, maxPayload: 64 * PIECE });
    let sent = 0;
    let received = 0;
    const pump = () => {
      while (sent < total && sent - received < HIGH_WATER) {
        const n = Math.min(piece.length, total - sent);
        sent += n;
        ws.send(n === piece.length ? piece : piece.subarray(0, n), { binary: true });
      }
    };
    ws.on("open", pump);
    ws.on("message", (data) => {
      received += data.length;
      if (received >= total) {
        ws.terminate();
        resolve();
      } else pump();
    });
    ws.on("error", reject);
    ws.on("close", () => received < total && reject(new Error(`closed after ${received} of ${total} bytes`)));
  });
}

async function send(url, mib, connections) {
  const piece = crypto.randomBytes(PIECE);
  const total = mib * PIECE;
  const each = Math.floor(total / connections);
  const transfer = url.startsWith("tcp:") ? overTcp : overWebSocket;
  const began = process.hrtime.bigint();
  await Promise.all(Array.from({ length: connections }, () => transfer(url, each, piece)));
  const seconds = Number(process.hrtime.bigint() - began) / 1e9;
  console.log(JSON.stringify({ seconds, mb_per_s: (each * connections) / seconds / 1e6 }));
}

const [mode, url, mib, connections] = process.argv.slice(2);
if (mode === "echo") echo();
else if (mode === "send") {
  send(url, Number(mib), Number(connections)).then(
    () => process.exit(0),
    (error) => {
      console.error(`tunnel_throughput ${url}: ${error.message}`);
      process.exit(1);
    },
  );
} else {
  console.error("usage: node tunnel_throughput.js echo | send <url> <MiB> <connections>");
  process.exit(2);
}
