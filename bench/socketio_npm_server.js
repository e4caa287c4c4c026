// The npm socket.io server with the benchmark's events; prints "listening <port>".
const http = require("http");
const { Server } = require("socket.io");

const httpServer = http.createServer();
const io = new Server(httpServer, { transports: ["websocket"] });
io.on("connection", (socket) => {
  socket.on("echo", (...args) => {
    const ack = args.pop();
    if (typeof ack === "function") ack(...args);
  });
  socket.on("flood", (count, size, ack) => {
    const blob = "x".repeat(size);
    for (let i = 0; i < count; i++) socket.broadcast.emit("flood", i, blob);
    ack(count);
  });
});
httpServer.listen(0, "127.0.0.1", () => console.log(`listening ${httpServer.address().port}`));
