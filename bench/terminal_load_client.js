// A browser terminal in socket.io-client for bench/terminal_output_load.py: registers for the shell and
// prints "ready" after the replay; then reads the live output's lines "<tag> <number> <write time>"
// (CLOCK_MONOTONIC ns, the clock of process.hrtime) and, once "<tag> last" arrived (or on SIGTERM,
// or when cut off), prints one JSON line: each line's write-to-arrival time in ms, how many distinct
// numbers arrived, whether the last line did, and the rebind notices; then exits.
// usage: node terminal_load_client.js <url> <socket.io path> <shell id> <tag>
const { io } = require("socket.io-client");

const [url, path, shellId, tag] = process.argv.slice(2);
const socket = io(url + "/terminal", { path, transports: ["websocket"], reconnection: false });
// The first line follows the shell's own escapes after the command's echo.
const line = new RegExp(`${tag} (\\d{6}) (\\d+)$`);
const latencies = [];
const numbers = new Set();
let rebinds = 0;
let ready = false;
let pending = "";

let reported = false;

function report(outcome) {
  if (reported) return;
  reported = true;
  // Exits once the line is out: a pipe takes it in pieces.
  process.stdout.write(JSON.stringify({ latencies, numbers: numbers.size, rebinds, ...outcome }) + "\n",
                       () => process.exit(0));
}

socket.on("connect", () => socket.emit("terminal:register", { shellId }));
socket.on("terminal:history", (history) => {
  if (ready || !history.ok) return;
  ready = true;
  console.log("ready");
});
socket.on("terminal:output", (delta) => {
  if (!ready || reported) return;
  const now = process.hrtime.bigint();
  const lines = (pending + Buffer.from(delta.data).toString("latin1")).split("\r\n");
  pending = lines.pop();
  for (const text of lines) {
    const found = line.exec(text);
    if (found) {
      numbers.add(found[1]);
      latencies.push(Number(now - BigInt(found[2])) / 1e6);
    } else if (text.endsWith(`${tag} last`)) {
      report({ last: true });
    }
  }
});
socket.on("terminal:rebind_required", () => { rebinds += 1; });
socket.on("disconnect", () => report({ last: false, cut_off: true }));
process.on("SIGTERM", () => report({ last: false }));
socket.on("connect_error", (error) => { console.error(String(error)); process.exit(1); });
