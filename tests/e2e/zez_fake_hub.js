// A stand-in for the velmor hub's /zez namespace, driven by the test over stdin and reporting on
// stdout, one JSON object a line. It prints {"listening": port} once bound, {"connected": n} and
// {"disconnected": n} per socket, and {"request": ...} per zez_request. Commands:
//   {"reply": method, "with": response}  answer later requests of `method` with `response` (its id set)
//   {"hold": method}                     keep the acknowledgements of `method` until released
//   {"release": id, "with": response}    acknowledge the held request `id`
//   {"notify": notification}             send zez_notification to every socket
//   {"drop": true}                       disconnect every socket (the client reconnects)
const http = require("http");
const readline = require("readline");
const { Server } = require("socket.io");

const server = http.createServer((req, res) => res.writeHead(404).end());
const io = new Server(server, { path: "/zez_ws/socket.io", transports: ["websocket"] });
const zez = io.of("/zez");
const replies = {};
const holding = new Set();
const held = new Map();
let sockets = 0;

function say(value) {
  process.stdout.write(JSON.stringify(value) + "\n");
}

zez.on("connection", (socket) => {
  const n = ++sockets;
  say({ connected: n });
  socket.on("disconnect", () => say({ disconnected: n }));
  socket.on("zez_request", (request, ack) => {
    say({ request, socket: n });
    const method = request && request.method;
    if (holding.has(method)) {
      held.set(request.id, ack);
      return;
    }
    ack(Object.assign({ jsonrpc: "2.0", result: null }, replies[method] || {}, { id: request.id }));
  });
});

readline.createInterface({ input: process.stdin }).on("line", (line) => {
  const command = JSON.parse(line);
  if (command.reply) replies[command.reply] = command.with;
  if (command.hold) holding.add(command.hold);
  if (command.release) {
    const ack = held.get(command.release);
    held.delete(command.release);
    ack(Object.assign({ jsonrpc: "2.0", id: command.release }, command.with || { result: null }));
  }
  if (command.notify) zez.emit("zez_notification", command.notify);
  if (command.drop) zez.disconnectSockets(true);
}).on("close", () => process.exit(0));

server.listen(0, "127.0.0.1", () => say({ listening: server.address().port }));
