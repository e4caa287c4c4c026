// One socket.io connection keeping a fixed number of acknowledged events in flight for some seconds;
// prints one JSON line: requests per second, p50 and p99 in ms, and the first error answer if any.
// usage: node ui_ipc_roundtrip.js <url> <path> <namespace> <query> <auth JSON or ""> <event>
//        <payloads: JSON list of hex strings> <outstanding> <seconds>
const { io } = require("socket.io-client");
const { decode } = require("@msgpack/msgpack");

const [, , url, path, namespace, query, authJson, event, payloadsJson, outstandingArg, secondsArg] = process.argv;
const payloads = JSON.parse(payloadsJson).map((hex) => Buffer.from(hex, "hex"));
const outstanding = Number(outstandingArg);
const seconds = Number(secondsArg);

const socket = io(url + namespace + query, {
  path, transports: ["websocket"], reconnection: false, forceNew: true,
  auth: authJson ? JSON.parse(authJson) : undefined,
});
socket.once("connect_error", (error) => { console.error(`cannot connect: ${error.message}`); process.exit(1); });
socket.once("connect", () => {
  const latencies = [];
  let failure = null;
  let sent = 0;
  let inFlight = 0;
  const started = process.hrtime.bigint();
  const deadline = started + BigInt(Math.round(seconds * 1e9));
  const finish = () => {
    const elapsed = Number(process.hrtime.bigint() - started) / 1e9;
    latencies.sort((a, b) => a - b);
    const at = (q) => latencies[Math.min(latencies.length - 1, Math.floor(latencies.length * q))];
    console.log(JSON.stringify({ rps: latencies.length / elapsed, p50: at(0.5), p99: at(0.99), failure }));
    socket.disconnect();
  };
  const send = () => {
    const begun = process.hrtime.bigint();
    const payload = payloads[sent % payloads.length];
    sent += 1;
    inFlight += 1;
    socket.emit(event, payload, (reply) => {
      latencies.push(Number(process.hrtime.bigint() - begun) / 1e6);
      inFlight -= 1;
      if (event === "rpc" && failure === null) {
        const answer = decode(reply);
        if (answer.error) failure = answer.error;
      }
      if (process.hrtime.bigint() < deadline) send();
      else if (inFlight === 0) finish();
    });
  };
  for (let i = 0; i < outstanding; i += 1) send();
});
