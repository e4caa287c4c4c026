// The npm socket.io server as a peer for the C++ client tests.
// usage: node peer_server.js <port> [cert.pem key.pem]; prints "listening <port>".
const http = require("http");
const https = require("https");
const fs = require("fs");
const { Server } = require("socket.io");

const [portText, certFile, keyFile] = process.argv.slice(2);
const httpServer = certFile
  ? https.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) })
  : http.createServer();
const io = new Server(httpServer, { transports: ["websocket"], pingInterval: 1000, pingTimeout: 1000 });

io.use((socket, next) => {
  if (socket.handshake.auth.token === "secret") return next();
  const error = new Error("bad token");
  error.data = { got: socket.handshake.auth.token ?? null };
  next(error);
});

io.on("connection", (socket) => {
  socket.on("echo", (...args) => {
    const ack = typeof args[args.length - 1] === "function" ? args.pop() : null;
    if (ack) ack(...args);
    else socket.emit("echo", ...args);
  });
  socket.on("whoami", (ack) => ack({ auth: socket.handshake.auth, query: socket.handshake.query,
    header: socket.handshake.headers["x-test"] ?? null }));
  socket.on("ask", (value) => {
    socket.timeout(5000).emit("question", value, (error, ...reply) => {
      socket.emit("answer", error ? { error: error.message } : { reply });
    });
  });
  socket.on("kick", () => socket.disconnect(true));
  // Sends each text as one raw socket.io packet, well formed or not.
  socket.on("raw", (...texts) => texts.forEach((text) => socket.conn.write(text)));
});

httpServer.listen(Number(portText), "127.0.0.1", () => {
  console.log(`listening ${httpServer.address().port}`);
});
