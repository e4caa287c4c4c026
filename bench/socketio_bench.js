// Drives one socket.io server over WebSocket from several client processes, so that the load, not
// one node process, is what limits it; prints one JSON line: ack round trips per second and p99
// latency, and broadcast deliveries per second to 100 clients.
// usage: node socketio_bench.js <url> [seconds] [client processes] [path] [transport] [acks]
// (path: the socket.io path, /socket.io by default; transport: websocket or polling; "acks": skip
// the broadcast phase, for servers without a "flood" event)
// Environment: ZOV_BENCH_NAMESPACE (default "/") and ZOV_BENCH_EVENT (default "echo") choose what the
// acks go to.
const { fork } = require("child_process");
const { once } = require("events");
const { io } = require("socket.io-client");

const ACK_SOCKETS_PER_PROCESS = 16;
const BROADCAST = { clients: 100, count: 500, size: 100 };

const [, , , , , pathArg, transportArg, phasesArg] = process.argv;
const PATH = process.env.SIO_BENCH_PATH || pathArg || "/socket.io";
const TRANSPORT = process.env.SIO_BENCH_TRANSPORT || transportArg || "websocket";
const NAMESPACE = process.env.ZOV_BENCH_NAMESPACE || "";
const EVENT = process.env.ZOV_BENCH_EVENT || "echo";
const open = (url) => new Promise((resolve, reject) => {
  // A zov-server or worker under test takes the run's token (bench/lib.sh); other peers ignore it.
  const token = process.env.ZOV_SERVER_TOKEN;
  const extraHeaders = token ? { authorization: "Bearer " + token } : {};
  const socket = io(url + NAMESPACE, { path: PATH, transports: [TRANSPORT], reconnection: false, forceNew: true,
                                       extraHeaders });
  socket.once("connect", () => resolve(socket));
  socket.once("connect_error", (error) => reject(new Error(`cannot connect to ${url}: ${error.message}`)));
});
const openMany = (url, n) => Promise.all(Array.from({ length: n }, () => open(url)));
// CLOCK_MONOTONIC: readings of different processes compare.
const now = () => process.hrtime.bigint();

// ---- in a client process: one task from the parent, then exit ----

// Resolves once the message has left: exiting before that would lose it.
const report = (message) => new Promise((resolve, reject) => {
  process.send(message, (error) => (error ? reject(error) : resolve()));
});

const tasks = {
  // Ack round trips for `seconds` once told to go; reports every latency.
  async acks({ url, seconds }) {
    const sockets = await openMany(url, ACK_SOCKETS_PER_PROCESS);
    await report({ ready: true });
    await once(process, "message");
    const latencies = [];
    const end = Date.now() + seconds * 1000;
    await Promise.all(sockets.map(async (socket) => {
      while (Date.now() < end) {
        const start = now();
        await socket.emitWithAck(EVENT, "ping");
        latencies.push(Number(now() - start) / 1e6);
      }
    }));
    sockets.forEach((s) => s.close());
    await report({ latencies });
  },

  // Receives the broadcast on `clients` sockets; reports when the last delivery came.
  async receive({ url, clients, count }) {
    const sockets = await openMany(url, clients);
    let delivered = 0;
    const all = new Promise((resolve) => {
      for (const socket of sockets) {
        socket.on("flood", () => {
          delivered += 1;
          if (delivered === clients * count) resolve(now());
        });
      }
    });
    await report({ ready: true });
    const done = await all;
    sockets.forEach((s) => s.close());
    await report({ done: done.toString() });
  },
};

// ---- the parent ----

// A client process with one task. Its replies come through next(); if it exits or fails before
// the parent is done with it, every wait on it fails with the cause.
function start(task) {
  const child = fork(__filename, ["--task"], { stdio: ["ignore", "inherit", "inherit", "ipc"],
    env: { ...process.env, SIO_BENCH_PATH: PATH, SIO_BENCH_TRANSPORT: TRANSPORT } });
  const replies = [];
  const waiting = [];
  let failure = null;
  const fail = (error) => {
    if (failure) return;
    failure = error;
    while (waiting.length) waiting.shift().reject(error);
  };
  child.on("message", (reply) => (waiting.length ? waiting.shift().resolve(reply) : replies.push(reply)));
  child.on("error", (error) => fail(new Error(`${task.kind} client process failed: ${error.message}`)));
  child.on("exit", (code, signal) => {
    children.delete(child);
    // Messages it sent just before exiting are still being delivered.
    setTimeout(() => fail(new Error(`${task.kind} client process exited (${signal || `status ${code}`}) before it reported`)), 500);
  });
  children.add(child);
  child.send(task);
  return {
    next: () => {
      if (replies.length) return Promise.resolve(replies.shift());
      if (failure) return Promise.reject(failure);
      return new Promise((resolve, reject) => waiting.push({ resolve, reject }));
    },
    go: () => child.send({ go: true }),
  };
}

const children = new Set();

// Fails with the phase's name when `promise` takes longer than `seconds`.
function within(phase, seconds, promise) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${phase} did not finish within ${seconds} s`)), seconds * 1000);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

async function acks(url, seconds, processes) {
  const children = Array.from({ length: processes }, () => start({ kind: "acks", url, seconds }));
  await Promise.all(children.map((c) => c.next()));
  children.forEach((c) => c.go());
  const reports = await Promise.all(children.map((c) => c.next()));
  const latencies = reports.flatMap((r) => r.latencies).sort((a, b) => a - b);
  return { per_second: latencies.length / seconds, p50_ms: latencies[Math.floor(latencies.length * 0.5)],
    p99_ms: latencies[Math.floor(latencies.length * 0.99)] };
}

async function broadcast(url, processes) {
  const { clients, count, size } = BROADCAST;
  const shares = Array.from({ length: processes }, (_, i) => Math.floor((clients + i) / processes));
  const children = shares.filter((n) => n > 0).map((n) => start({ kind: "receive", url, clients: n, count }));
  await Promise.all(children.map((c) => c.next()));
  const sender = await open(url);
  const begin = now();
  await sender.emitWithAck("flood", count, size);
  const reports = await Promise.all(children.map((c) => c.next()));
  const last = reports.map((r) => BigInt(r.done)).reduce((a, b) => (a > b ? a : b));
  sender.close();
  return { per_second: (clients * count) / (Number(last - begin) / 1e9) };
}

if (process.argv[2] === "--task") {
  process.once("message", (task) => tasks[task.kind](task).then(() => process.exit(0), (error) => {
    console.error(`${task.kind} client: ${error.message || error}`);
    process.exit(1);
  }));
  // The parent gone, nobody waits for this process.
  process.on("disconnect", () => process.exit(1));
} else {
  const [url, secondsText, processesText] = process.argv.slice(2);
  const seconds = Number(secondsText || 5);
  const processes = Number(processesText || 4);
  (async () => {
    const connect = 30;
    const ack = await within("ack phase", seconds + connect, acks(url, seconds, processes));
    const out = { ack_per_second: ack.per_second, ack_p50_ms: ack.p50_ms, ack_p99_ms: ack.p99_ms };
    if (phasesArg !== "acks") {
      const fanout = await within("broadcast phase", 60 + connect, broadcast(url, processes));
      out.broadcast_per_second = fanout.per_second;
    }
    console.log(JSON.stringify(out));
    process.exit(0);
  })().catch((error) => {
    console.error(`socketio_bench ${url}: ${error.message || error}`);
    for (const child of children) child.kill("SIGKILL");
    process.exit(1);
  });
}
