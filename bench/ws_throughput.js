// WebSocket echo throughput: `sockets` connections, each keeping `window` 1 KiB messages in flight
// for `seconds`; prints one JSON line with echoed messages per second.
// usage: node ws_throughput.js <ws url> [seconds] [sockets] [window]
const WebSocket = require("ws");

const [url, secondsText, socketsText, windowText] = process.argv.slice(2);
const seconds = Number(secondsText || 5);
const sockets = Number(socketsText || 16);
const window = Number(windowText || 32);
const payload = Buffer.alloc(1024, "m");

async function run() {
  let echoed = 0;
  let stop = false;
  const open = await Promise.all(Array.from({ length: sockets }, () => new Promise((resolve, reject) => {
    // A zov-server under test takes the run's token (bench/lib.sh); other peers ignore it.
    const token = process.env.ZOV_SERVER_TOKEN;
    const headers = token ? { authorization: "Bearer " + token } : {};
    const ws = new WebSocket(url, { perMessageDeflate: false, headers });
    ws.once("open", () => resolve(ws));
    ws.once("error", reject);
  })));
  for (const ws of open) {
    ws.on("message", () => {
      echoed += 1;
      if (!stop) ws.send(payload);
    });
    for (let i = 0; i < window; i++) ws.send(payload);
  }
  await new Promise((resolve) => setTimeout(resolve, seconds * 1000));
  stop = true;
  open.forEach((ws) => ws.terminate());
  console.log(JSON.stringify({ messages_per_second: echoed / seconds }));
}
run().then(() => process.exit(0), (error) => { console.error(`ws_throughput ${url}: ${error.message}`); process.exit(1); });
