// A browser terminal in socket.io-client for bench/terminal_output.py: registers for the shell, prints
// "ready <output_offset>" after the replay, then, once the output holds the marker, "done <end_offset>"
// and exits. usage: node terminal_output_client.js <url> <socket.io path> <shell id> <marker>
const { io } = require("socket.io-client");

const [url, path, shellId, marker] = process.argv.slice(2);
const needle = Buffer.from(marker);
const socket = io(url + "/terminal", { path, transports: ["websocket"], reconnection: false });
let tail = Buffer.alloc(0);
let ready = false;

socket.on("connect", () => socket.emit("terminal:register", { shellId }));
socket.on("terminal:history", (history) => {
  if (ready || !history.ok) return;
  ready = true;
  console.log(`ready ${history.output_offset}`);
});
socket.on("terminal:output", (delta) => {
  if (!ready || !(delta.data instanceof Buffer || delta.data instanceof ArrayBuffer)) return;
  // Only the last bytes are kept: the marker may straddle two deltas.
  tail = Buffer.concat([tail, Buffer.from(delta.data)]).subarray(-4096);
  if (tail.indexOf(needle) >= 0) {
    console.log(`done ${delta.end_offset}`);
    socket.close();
    process.exit(0);
  }
});
socket.on("terminal:rebind_required", (notice) => console.log(`rebind ${notice.reason}`));
socket.on("connect_error", (error) => { console.error(String(error)); process.exit(1); });
