// An npm socket.io-client explorer on "/rpc/explorer" with MessagePack "rpc" payloads: opens the
// history, pages it through until complete, lists the files of the newest commit, prints one JSON
// line with the replies and the history notifications, and exits.
// usage: node explorer_history_node.js <url> <path> <client instance id>
const { io } = require("socket.io-client");
const { encode, decode } = require("@msgpack/msgpack");

const [url, path, client] = process.argv.slice(2);
const socket = io(`${url}/rpc/explorer?client_instance_id=${client}`, {
  path, transports: ["websocket"], reconnection: false, auth: { rpcCodec: "msgpack-v1" } });
const value = (data) => decode(data instanceof ArrayBuffer ? new Uint8Array(data) : data);
const notes = [];
let ids = 0;

const request = (method, params) => new Promise((resolve) => {
  ids += 1;
  socket.emit("rpc", encode({ jsonrpc: "2.0", id: `n${ids}`, method, params }), (reply) => resolve(value(reply)));
});
const until = (test) => new Promise((resolve) => {
  const poll = () => (test() ? resolve() : setTimeout(poll, 20));
  poll();
});

socket.on("connect_error", (error) => {
  console.log(JSON.stringify({ error: error.message }));
  process.exit(1);
});
socket.on("rpc.notify", (data) => {
  const message = value(data);
  if (message.method === "explorer.history.updated") notes.push(message.params);
});
socket.on("connect", async () => {
  const opened = await request("explorer.history.open", {});
  const generation = opened.result.generation;
  const replies = [];
  for (;;) {
    const reply = await request("explorer.history.more", { generation });
    replies.push(reply);
    if (!reply.result || reply.result.complete) break;
  }
  const pages = () => notes.filter((n) => n.kind === "page");
  await until(() => pages().length === replies.length + 1);
  const newest = pages()[0].page.commits[0].identity;
  const files = await request("explorer.history.files", { generation, commit: newest, offset: 0 });
  const stale = await request("explorer.history.more", { generation: generation + 1 });
  console.log(JSON.stringify({
    opened: opened.result, replies, files: files.result, stale,
    kinds: notes.filter((n) => n.kind !== "statistics").map((n) => [n.generation, n.kind]),
    ids: pages().flatMap((n) => n.page.commits.map((c) => c.identity)),
  }));
  socket.close();
  process.exit(0);
});
