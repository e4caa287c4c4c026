// Opens the code app's page in headless Debian chromium and, from inside it, connects "/ui_ipc"
// through the server's proxy with the page's client identity in the query, MessagePack payloads
// (the npm codec's browser bundle is put into the page), over each transport in turn: waits for its
// adapter state and asks for the themes.
//   node ui_ipc_page.mjs <page_url> <socketio_path> <client_instance_id>
// Prints one JSON line: per transport the sid, the adapter state and the answer.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { launchChromium } from "./chromium.mjs";

const require = createRequire(import.meta.url);
const msgpackBundle = join(dirname(require.resolve("@msgpack/msgpack")), "..", "dist.umd", "msgpack.min.js");
const [pageUrl, socketioPath, clientInstanceId] = process.argv.slice(2);
const browser = await launchChromium();
try {
  const page = await browser.newPage();
  const seen = { errors: [], connects: {} };
  page.on("pageerror", (error) => seen.errors.push(error.message));
  seen.status = (await page.goto(pageUrl)).status();
  await page.addScriptTag({ url: "/static/vendor/socket.io.min.js" });
  await page.addScriptTag({ content: readFileSync(msgpackBundle, "utf8") });
  for (const transport of ["websocket", "polling"]) {
    seen.connects[transport] = await page.evaluate(([path, clientId, transport]) => new Promise((resolve) => {
      const { encode, decode } = MessagePack;
      const value = (data) => decode(data instanceof ArrayBuffer ? new Uint8Array(data) : data);
      const socket = io("/ui_ipc", { path, auth: { rpcCodec: "msgpack-v1" }, query: { client_instance_id: clientId },
                                     transports: [transport], reconnection: false, forceNew: true, timeout: 30000 });
      socket.on("rpc.notify", (data) => {
        const message = value(data);
        if (message.method !== "ui.adapter.state") return;
        socket.emit("rpc", encode({ jsonrpc: "2.0", id: "page-1", method: "ui.host.themes.list", params: {} }),
                    (reply) => {
                      const result = { sid: socket.id, transport: socket.io.engine.transport.name,
                                       adapter: message.params, reply: value(reply) };
                      socket.disconnect();
                      resolve(result);
                    });
      });
      socket.on("connect_error", (error) => { socket.close(); resolve({ error: String(error && error.message) }); });
    }), [socketioPath, clientInstanceId, transport]);
  }
  console.log(JSON.stringify(seen));
} finally {
  await browser.close();
}
