// Opens the code app's page twice in headless Debian chromium, one page per client identity, and from
// inside each asks "/ui_ipc" for its boot snapshot (MessagePack, the npm codec's browser bundle),
// both pages at once.
//   node boot_snapshot_pages.mjs <page_url> <socketio_path> <client_instance_id>...
// Prints one JSON line: per client id its answer.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { launchChromium } from "./chromium.mjs";

const require = createRequire(import.meta.url);
const msgpackBundle = join(dirname(require.resolve("@msgpack/msgpack")), "..", "dist.umd", "msgpack.min.js");
const [pageUrl, socketioPath, ...clientIds] = process.argv.slice(2);
const browser = await launchChromium();
try {
  const seen = { errors: [], answers: {} };
  const pages = [];
  for (const clientId of clientIds) {
    const page = await browser.newPage();
    page.on("pageerror", (error) => seen.errors.push(error.message));
    await page.goto(pageUrl);
    await page.addScriptTag({ url: "/static/vendor/socket.io.min.js" });
    await page.addScriptTag({ content: readFileSync(msgpackBundle, "utf8") });
    pages.push([clientId, page]);
  }
  const asked = pages.map(([clientId, page]) => page.evaluate(([path, clientId]) => new Promise((resolve) => {
    const { encode, decode } = MessagePack;
    const value = (data) => decode(data instanceof ArrayBuffer ? new Uint8Array(data) : data);
    const socket = io("/ui_ipc", { path, auth: { rpcCodec: "msgpack-v1" }, query: { client_instance_id: clientId },
                                   transports: ["websocket"], reconnection: false, forceNew: true, timeout: 30000 });
    socket.on("connect", () => {
      socket.emit("rpc", encode({ jsonrpc: "2.0", id: "boot-1", method: "ui.host.bootSnapshot.get", params: {} }),
                  (reply) => { socket.disconnect(); resolve(value(reply)); });
    });
    socket.on("connect_error", (error) => { socket.close(); resolve({ error: String(error && error.message) }); });
  }), [socketioPath, clientId]).then((answer) => { seen.answers[clientId] = answer; }));
  await Promise.all(asked);
  console.log(JSON.stringify(seen));
} finally {
  await browser.close();
}
