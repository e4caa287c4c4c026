// Follows one shell's logs on the hub's /zez namespace with the npm socket.io client: opens the
// logs, creates the file `trigger` that the shell waits for, and prints what arrived once `until`
// is seen on stdout.
const fs = require("fs");
const { io } = require("socket.io-client");

const [url, token, shellId, trigger, until] = process.argv.slice(2);
const socket = io(url + "/zez", {
  path: "/zez_ws/socket.io",
  transports: ["websocket"],
  extraHeaders: { "x-framework-key": token },
  reconnection: false,
});
let initial = null;
const chunks = { stdout: [], stderr: [] };
const timer = setTimeout(() => finish("timed out"), 20000);

function finish(error) {
  clearTimeout(timer);
  socket.close();
  // A pipe takes stdout asynchronously: exit only once all of it is written.
  const report = JSON.stringify({ error, initial, stdout: chunks.stdout.join(""), stderr: chunks.stderr.join("") });
  process.stdout.write(report + "\n", () => process.exit(error ? 1 : 0));
}

function call(method, params) {
  return socket.timeout(10000).emitWithAck("zez_request", { jsonrpc: "2.0", id: "n1", method, params });
}

socket.on("zez_notification", (message) => {
  if (message.method === "zez.logs.initial") initial = message.params;
  if (message.method !== "zez.logs.chunk" || message.params.shell_id !== shellId) return;
  chunks[message.params.stream].push(message.params.chunk);
  if (chunks.stdout.join("").includes(until)) finish(null);
});
socket.on("connect_error", (error) => finish("connect_error: " + error.message));
socket.on("connect", async () => {
  const opened = await call("zez.logs.open", { shell_id: shellId });
  if (!opened.result || opened.result.accepted !== true) return finish("open failed: " + JSON.stringify(opened));
  fs.writeFileSync(trigger, "");
});
