// The upstream of bench/proxy_compare.sh, run as an app worker (ZV_APP_WORKER_PORT) or alone (port
// 0): GET /small (100 bytes), GET /big (1 MiB), socket.io "echo" with an ack (polling and
// WebSocket), and a raw WebSocket echo on /ws/echo. Prints "listening <port>".
const http = require("http");
const { Server } = require("socket.io");
const { WebSocketServer } = require("ws");

const small = Buffer.alloc(100, "s");
const big = Buffer.alloc(1024 * 1024, "b");
const server = http.createServer((req, res) => {
  const body = req.url.startsWith("/big") ? big : small;
  res.writeHead(200, { "content-type": "application/octet-stream", "content-length": body.length });
  res.end(body);
});
const io = new Server(server);
io.on("connection", (socket) => socket.on("echo", (...args) => {
  const ack = args.pop();
  if (typeof ack === "function") ack(...args);
}));
const raw = new WebSocketServer({ noServer: true, perMessageDeflate: false });
server.on("upgrade", (req, socket, head) => {
  if (!req.url.startsWith("/ws/echo")) return;
  raw.handleUpgrade(req, socket, head, (ws) => ws.on("message", (data, binary) => ws.send(data, { binary })));
});
server.listen(Number(process.env.ZV_APP_WORKER_PORT || 0), "127.0.0.1",
  () => console.log(`listening ${server.address().port}`));
process.stdin.resume();
