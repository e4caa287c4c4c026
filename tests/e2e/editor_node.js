// An npm socket.io-client editor window on the code app's "/rpc/editor", speaking MessagePack "rpc"
// payloads: bare, or framed when its codec is "msgpack-gzip-v1" (it sends plain frames; the worker
// gzips the large ones it sends). Prints each message it
// receives as one JSON line; each JSON line on its standard input is a message to send.
// A refused connect prints {"error": <text>} and exits.
// usage: node editor_node.js <url> <path> <transport> <codec: none|empty|name> <query string>
const readline = require("readline");
const zlib = require("zlib");
const { io } = require("socket.io-client");
const { encode, decode } = require("@msgpack/msgpack");

const [url, path, transport, codec, query] = process.argv.slice(2);
const auth = codec === "none" ? undefined : codec === "empty" ? {} : { rpcCodec: codec };
const socket = io(`${url}/rpc/editor${query ? "?" + query : ""}`,
                  { path, transports: [transport], reconnection: false, auth });
const gzip = codec === "msgpack-gzip-v1";

function unframe(data) {
  const bytes = Buffer.from(data instanceof ArrayBuffer ? new Uint8Array(data) : data);
  if (bytes.subarray(0, 4).toString("latin1") === "ZOVC") {
    const body = bytes.subarray(12);
    return decode(bytes[5] & 1 ? zlib.gunzipSync(body) : body);
  }
  return decode(bytes);
}

function frame(payload) {
  const head = Buffer.from([0x5a, 0x4f, 0x56, 0x43, 1, 0, 0, 0, 0, 0, 0, 0]);
  head.writeUInt32BE(payload.length, 8);
  return Buffer.concat([head, Buffer.from(payload)]);
}

socket.on("connect_error", (error) => {
  console.log(JSON.stringify({ error: error.message }));
  process.exit(0);
});
socket.on("rpc", (data) => console.log(JSON.stringify(unframe(data))));
readline.createInterface({ input: process.stdin }).on("line", (line) => {
  const payload = encode(JSON.parse(line));
  socket.emit("rpc", gzip ? frame(payload) : payload);
});
