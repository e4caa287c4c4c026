// A stand-in for the velmor hub's /zez namespace on the npm socket.io server, for the worker's
// ZEZ observer tests. usage: node zez_fake_hub.js [option...]; prints one JSON line per event
// ({"event": "listening" | "connect" | "request" | "disconnect" | "sent", ...}).
// Options: no-confirm (the namespace connection is never confirmed), ack-delay=<ms> (acknowledgements
// come late), snapshot=<json> (the "zez.dashboard.open" result), error=<json> (its error instead).
// Commands on stdin, one JSON object a line: {"op": "notify", "args": [...]} (an argument
// {"$binary": "<base64>"} becomes a Buffer), {"op": "notify_many", "count": n, "size": bytes},
// {"op": "disconnect_all"}, {"op": "reply", "method": m, "with": response} (later requests of `m` are
// answered with `response`, its id set), {"op": "hold", "method": m} (their acknowledgements wait) and
// {"op": "release", "id": id, "with": response} (the held request `id` is acknowledged).
const http = require("http");
const readline = require("readline");
const { Server } = require("socket.io");

const options = Object.fromEntries(process.argv.slice(2).map((arg) => {
  const [key, ...rest] = arg.split("=");
  return [key, rest.length ? rest.join("=") : true];
}));
const ackDelay = Number(options["ack-delay"] || 0);
const snapshot = options.snapshot ? JSON.parse(options.snapshot) : { accepted: true, state: { shells: [] } };

const httpServer = http.createServer();
const io = new Server(httpServer, { path: "/zez_ws/socket.io", transports: ["websocket"], maxHttpBufferSize: 64e6 });
const zez = io.of("/zez");
const replies = {};
const holding = new Set();
const held = new Map();
const say = (line) => process.stdout.write(JSON.stringify(line) + "\n");

zez.use((socket, next) => {
  say({ event: "connect", authorization: socket.handshake.headers.authorization ?? null, auth: socket.handshake.auth });
  if (!options["no-confirm"]) next();
});

zez.on("connection", (socket) => {
  socket.on("zez_request", (request, ack) => {
    say({ event: "request", request });
    if (holding.has(request.method) && typeof ack === "function") {
      held.set(request.id, ack);
      return;
    }
    const reply = { jsonrpc: "2.0", id: request.id };
    if (replies[request.method]) Object.assign(reply, replies[request.method], { id: request.id });
    else if (request.method === "zez.dashboard.open" && options.error) reply.error = JSON.parse(options.error);
    else reply.result = request.method === "zez.dashboard.open" ? snapshot : { accepted: true };
    if (typeof ack === "function") setTimeout(() => ack(reply), ackDelay);
  });
  socket.on("disconnect", (reason) => say({ event: "disconnect", reason }));
});

const revive = (value) => {
  if (Array.isArray(value)) return value.map(revive);
  if (value && typeof value === "object") {
    if (typeof value.$binary === "string") return Buffer.from(value.$binary, "base64");
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, revive(v)]));
  }
  return value;
};

readline.createInterface({ input: process.stdin }).on("line", (line) => {
  const command = JSON.parse(line);
  if (command.op === "notify") zez.emit("zez_notification", ...revive(command.args));
  if (command.op === "notify_many") {
    const pad = "x".repeat(command.size || 0);
    for (let i = 0; i < command.count; i++) zez.emit("zez_notification", { method: "n", params: { i, pad } });
    say({ event: "sent", count: command.count });
  }
  if (command.op === "disconnect_all") zez.disconnectSockets(true);
  if (command.op === "reply") replies[command.method] = command.with;
  if (command.op === "hold") holding.add(command.method);
  if (command.op === "release") {
    const ack = held.get(command.id);
    held.delete(command.id);
    if (ack) ack(Object.assign({ jsonrpc: "2.0" }, command.with, { id: command.id }));
  }
});

httpServer.listen(0, "127.0.0.1", () => say({ event: "listening", port: httpServer.address().port }));
