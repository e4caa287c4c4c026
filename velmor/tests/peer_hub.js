// The npm socket.io server playing a velmor parent hub for the peer client tests.
// usage: node peer_hub.js <port> <api_token> <runtime_id> [shell ids JSON]; prints "listening <port>",
// then one JSON line per thing a peer did. Reads one JSON command per line on stdin:
//   {"op":"subscriptions","payload":...}   emit "zez_peer_subscriptions" with that payload to every peer
//   {"op":"request","payload":...,"ack":true|false}   emit "zez_peer_request" (answer printed as "ack")
//   {"op":"kick"}   the hub disconnects every peer
const http = require("http");
const readline = require("readline");
const { Server } = require("socket.io");

const [portText, apiToken, runtimeId, idsText] = process.argv.slice(2);
let shellIds = idsText ? JSON.parse(idsText) : [];
const print = (record) => console.log(JSON.stringify(record));

const httpServer = http.createServer();
const io = new Server(httpServer, { path: "/zez_ws/socket.io", transports: ["websocket"], pingInterval: 1000, pingTimeout: 1000 });
const zez = io.of("/zez");

zez.use((socket, next) => {
  const auth = socket.handshake.auth;
  if (auth.role === "peer" && auth.api_token === apiToken && auth.runtime_id === runtimeId) return next();
  print({ event: "refused", auth });
  next(new Error("unauthorized"));
});

zez.on("connection", (socket) => {
  print({ event: "connect", auth: socket.handshake.auth, authorization: socket.handshake.headers.authorization });
  socket.join("zez:peers");
  socket.emit("zez_peer_subscriptions", { shell_ids: shellIds });
  socket.on("zez_peer_notification", (...args) => print({ event: "notification", args }));
  socket.on("disconnect", (reason) => print({ event: "disconnect", reason }));
});

readline.createInterface({ input: process.stdin }).on("line", (line) => {
  const command = JSON.parse(line);
  if (command.op === "subscriptions") {
    if (command.payload && Array.isArray(command.payload.shell_ids)) shellIds = command.payload.shell_ids;
    zez.to("zez:peers").emit("zez_peer_subscriptions", command.payload);
  } else if (command.op === "request") {
    for (const socket of zez.sockets.values()) {
      if (!command.ack) {
        socket.emit("zez_peer_request", command.payload);
        continue;
      }
      socket.timeout(5000).emit("zez_peer_request", command.payload, (error, ...reply) => {
        print(error ? { event: "ack", error: error.message } : { event: "ack", reply });
      });
    }
  } else if (command.op === "kick") {
    zez.disconnectSockets(true);
  }
});

httpServer.listen(Number(portText), "127.0.0.1", () => print({ event: "listening", port: httpServer.address().port }));
