// Drives one socket.io server over WebSocket and prints one JSON line:
// ack round trips per second and p99 latency, and broadcast deliveries per second to 100 clients.
// usage: node socketio_bench.js <url> [seconds]
const { io } = require("socket.io-client");

const [url, secondsText] = process.argv.slice(2);
const seconds = Number(secondsText || 5);

const open = () => new Promise((resolve, reject) => {
  const socket = io(url, { transports: ["websocket"], reconnection: false, forceNew: true });
  socket.once("connect", () => resolve(socket));
  socket.once("connect_error", reject);
});

async function acks(concurrency) {
  const sockets = await Promise.all(Array.from({ length: concurrency }, open));
  const latencies = [];
  const end = Date.now() + seconds * 1000;
  await Promise.all(sockets.map(async (socket) => {
    while (Date.now() < end) {
      const start = process.hrtime.bigint();
      await socket.emitWithAck("echo", "ping");
      latencies.push(Number(process.hrtime.bigint() - start) / 1e6);
    }
  }));
  sockets.forEach((s) => s.close());
  latencies.sort((a, b) => a - b);
  return { per_second: latencies.length / seconds, p99_ms: latencies[Math.floor(latencies.length * 0.99)] };
}

async function broadcast(clients, count, size) {
  const receivers = await Promise.all(Array.from({ length: clients }, open));
  const sender = await open();
  let delivered = 0;
  const all = new Promise((resolve) => {
    for (const socket of receivers) {
      socket.on("flood", () => {
        delivered += 1;
        if (delivered === clients * count) resolve();
      });
    }
  });
  const start = process.hrtime.bigint();
  await sender.emitWithAck("flood", count, size);
  await all;
  const elapsed = Number(process.hrtime.bigint() - start) / 1e9;
  [...receivers, sender].forEach((s) => s.close());
  return { per_second: delivered / elapsed };
}

(async () => {
  const ack = await acks(16);
  const fanout = await broadcast(100, 500, 100);
  console.log(JSON.stringify({ ack_per_second: ack.per_second, ack_p99_ms: ack.p99_ms,
    broadcast_per_second: fanout.per_second }));
  process.exit(0);
})().catch((error) => {
  console.error(error);
  process.exit(1);
});
