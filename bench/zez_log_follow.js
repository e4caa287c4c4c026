// The /zez side of bench/zez_log_stream.py: follows one shell's logs with the npm socket.io client,
// creates the shell's trigger file, and prints what arrived when and with what delay.
const fs = require("fs");
const { io } = require("socket.io-client");

const [url, token, shellId, trigger, lineBytes] = process.argv.slice(2);
const LINE = Number(lineBytes);
const socket = io(url + "/zez", {
  path: "/zez_ws/socket.io",
  transports: ["websocket"],
  extraHeaders: { "x-framework-key": token },
  reconnection: false,
});
let bytes = 0;
let first = null;
let last = null;
let pending = "";
let finished = false;
const latencies = [];

socket.on("zez_notification", (message) => {
  if (message.method !== "zez.logs.chunk" || message.params.stream !== "stdout") return;
  const now = process.hrtime.bigint();  // CLOCK_MONOTONIC, as the writer's stamps
  first = first ?? now;
  last = now;
  const text = message.params.chunk;
  bytes += text.length;
  const lines = (pending + text).split("\n");
  pending = lines.pop();
  for (const line of lines) if (line.length === LINE - 1) latencies.push(Number(now - BigInt(line.slice(0, 20))));
  if (text.includes("END") && !finished) {
    finished = true;
    const report = { bytes, seconds: Number(last - first) / 1e9, paced: latencies.slice(-100) };
    socket.close();
    process.stdout.write(JSON.stringify(report) + "\n", () => process.exit(0));
  }
});
socket.on("disconnect", (reason) => {
  if (finished) return;
  console.error("disconnected: " + reason);
  process.exit(1);
});
socket.on("connect_error", (error) => {
  console.error(error.message);
  process.exit(1);
});
socket.on("connect", async () => {
  await socket.emitWithAck("zez_request", { jsonrpc: "2.0", id: "b", method: "zez.logs.open",
                                            params: { shell_id: shellId, projection: true } });
  fs.writeFileSync(trigger, "");
});
