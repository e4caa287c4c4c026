// Headless Debian chromium against "/sidebar_ipc" of the code app through zov-server.
// First a page of another loopback origin loads the server's socket.io client and tries the
// namespace over each transport; then a page the server serves registers as an agent-edit peer and
// waits for one "sidebar.agentEdits.decide" notification.
//   node sidebar_ipc_page.mjs <server_url> <foreign_page_url> <socketio_path>
// Prints JSON lines: {"foreign": {transport: {sid} or {error}, "notified": [...]}}, then
// {"registered": sid}, then {"decided": params} (or {"decided": null} after 60 s).
import { launchChromium } from "./chromium.mjs";

const [serverUrl, foreignUrl, socketioPath] = process.argv.slice(2);
const browser = await launchChromium();
try {
  const foreign = await browser.newPage();
  await foreign.goto(foreignUrl);
  await foreign.addScriptTag({ url: `${serverUrl}/static/vendor/socket.io.min.js` });
  const tried = { notified: [] };
  for (const transport of ["websocket", "polling"]) {
    tried[transport] = await foreign.evaluate(([url, path, transport]) => new Promise((resolve) => {
      const socket = io(`${url}/sidebar_ipc`, { path, transports: [transport], reconnection: false, forceNew: true,
                                                timeout: 20000 });
      socket.on("rpc.notify", (message) => window.__notified = [...(window.__notified || []), message]);
      socket.on("connect", () => {
        socket.emit("rpc", { jsonrpc: "2.0", id: 1, method: "sidebar.register", params: { agentEdits: true } },
                    () => resolve({ sid: socket.id }));
      });
      socket.on("connect_error", (error) => { socket.close(); resolve({ error: String(error && error.message) }); });
    }), [serverUrl, socketioPath, transport]);
  }
  console.log(JSON.stringify({ foreign: tried }));

  const own = await browser.newPage();
  await own.goto(`${serverUrl}/app/code_zov`);
  await own.addScriptTag({ url: "/static/vendor/socket.io.min.js" });
  const sid = await own.evaluate((path) => new Promise((resolve) => {
    const socket = io("/sidebar_ipc", { path, transports: ["websocket"], reconnection: false, forceNew: true });
    window.__decided = new Promise((decided) => {
      socket.on("rpc.notify", (message) => {
        if (message && message.method === "sidebar.agentEdits.decide") decided(message.params);
      });
      setTimeout(() => decided(null), 60000);
    });
    socket.on("connect", () => {
      socket.emit("rpc", { jsonrpc: "2.0", id: 1, method: "sidebar.register", params: { agentEdits: true } },
                  () => resolve(socket.id));
    });
    socket.on("connect_error", (error) => resolve(`error: ${error && error.message}`));
  }), socketioPath);
  console.log(JSON.stringify({ registered: sid }));
  const decided = await own.evaluate(() => window.__decided);
  const notified = await foreign.evaluate(() => window.__notified || []);
  console.log(JSON.stringify({ decided, foreignNotified: notified }));
} finally {
  await browser.close();
}
