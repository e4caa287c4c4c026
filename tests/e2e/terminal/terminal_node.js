// A browser terminal in npm socket.io-client: connects "/terminal" through `path`, prints each event it
// receives as a JSON line ({"event", "data"}, bytes as {"base64": ...}) and emits each JSON line
// ({"event", "data"}) read from standard input.
// usage: node terminal_node.js <url> <socket.io path> <transport>
const readline = require("readline");
const { io } = require("socket.io-client");

const [url, path, transport] = process.argv.slice(2);
const socket = io(url + "/terminal", { path, transports: [transport], reconnection: false });

function plain(value) {
  if (Buffer.isBuffer(value) || value instanceof ArrayBuffer) return { base64: Buffer.from(value).toString("base64") };
  if (Array.isArray(value)) return value.map(plain);
  if (value && typeof value === "object") {
    return Object.fromEntries(Object.entries(value).map(([key, item]) => [key, plain(item)]));
  }
  return value;
}

socket.onAny((event, data) => console.log(JSON.stringify({ event, data: plain(data) })));
socket.on("connect", () => console.log(JSON.stringify({ event: "connect", data: socket.id })));
socket.on("connect_error", (error) => { console.error(String(error)); process.exit(1); });
readline.createInterface({ input: process.stdin }).on("line", (line) => {
  const { event, data } = JSON.parse(line);
  socket.emit(event, data);
});
