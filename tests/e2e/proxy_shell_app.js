// A proxy shell for the proxy tests, run as an app worker on ZV_APP_WORKER_PORT: a page written for
// the root of its own origin (a script, a style sheet with a web font, the socket.io client) and a
// socket.io "echo" event. The page sets data-connected and data-echo on <body> once it got through.
const http = require("http");
const { Server } = require("socket.io");

const files = {
  "/": ["text/html; charset=utf-8", `<!doctype html>
<html><head><title>shell</title>
<link rel="stylesheet" href="/static/app.css">
<script src="/socket.io/socket.io.js"></script>
</head><body><p class="shown">proxied shell</p>
<script src="/static/app.js"></script>
</body></html>`],
  "/static/app.css": ["text/css", `@font-face { font-family: "Shell"; src: url("/fonts/shell.woff") format("woff"); }
.shown { font-family: "Shell", sans-serif; }`],
  "/static/app.js": ["application/javascript", `const socket = io({
  transports: ["websocket"] });
socket.on("connect", () => {
  document.body.dataset.connected = "yes";
  socket.emit("echo", "through the prefix", (reply) => { document.body.dataset.echo = reply; });
});`],
  "/fonts/shell.woff": ["font/woff", "not really a font"],
  "/healthz": ["text/plain", "ok"],
};

const server = http.createServer((req, res) => {
  const file = files[req.url.split("?")[0]];
  if (!file) {
    res.writeHead(404, { "content-type": "text/plain" });
    res.end("missing " + req.url);
    return;
  }
  res.writeHead(200, { "content-type": file[0] });
  res.end(file[1]);
});
const io = new Server(server);
io.on("connection", (socket) => socket.on("echo", (value, ack) => ack(value)));
server.listen(Number(process.env.ZV_APP_WORKER_PORT || 0), "127.0.0.1");
process.stdin.resume();
