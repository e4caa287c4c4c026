// A socket.io back end for the proxy tests, run as an app worker: listens on ZV_APP_WORKER_PORT
// (127.0.0.1) at SIO_PATH, else /socket.io/. "echo" acknowledges with its arguments; "ask" makes
// the server ask the client and emit "answer" with the client's acknowledgement.
const http = require("http");
const { Server } = require("socket.io");

const port = Number(process.env.ZV_APP_WORKER_PORT || 0);
const server = http.createServer((req, res) => {
  res.writeHead(200, { "content-type": "text/plain" });
  res.end("sio app " + req.url);
});
const io = new Server(server, { cors: { origin: true }, path: process.env.SIO_PATH || "/socket.io" });
io.on("connection", (socket) => {
  socket.on("echo", (...args) => {
    const ack = args.pop();
    ack(...args);
  });
  socket.on("pid", (ack) => ack(process.pid));
  socket.on("ask", (value, ack) => {
    socket.emit("question", value, (...reply) => socket.emit("answer", reply));
    ack();
  });
});
server.listen(port, "127.0.0.1", () => console.log("listening " + server.address().port));
process.stdin.resume();
