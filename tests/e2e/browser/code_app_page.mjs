// Opens an app's shell page in headless Debian chromium and, from inside that page, connects the
// server's socket.io browser client to one namespace of the app over each transport in turn.
//   node code_app_page.mjs <page_url> <socketio_path> <namespace> <auth_json>
// Prints one JSON line: the title the app gave the page, its app id, and per transport the sid and
// transport used.
import { launchChromium } from "./chromium.mjs";

const [pageUrl, socketioPath, namespace, authJson] = process.argv.slice(2);
const browser = await launchChromium();
try {
  const page = await browser.newPage();
  const seen = { sockets: [], failed: [], errors: [] };
  page.on("websocket", (ws) => seen.sockets.push(ws.url()));
  page.on("response", (r) => { if (r.status() >= 400) seen.failed.push(r.status() + " " + r.url()); });
  page.on("pageerror", (error) => seen.errors.push(error.message));
  const response = await page.goto(pageUrl);
  seen.status = response.status();
  await page.waitForFunction(() => document.getElementById("app-root").dataset.appId !== undefined);
  // The app's frame names the page once its own script runs.
  await page.waitForFunction(() => /Code$/.test(document.title), null, { timeout: 60000 });
  seen.title = await page.title();
  seen.appId = await page.evaluate(() => window.ZOV_APP_ID);
  seen.rootAppId = await page.getAttribute("#app-root", "data-app-id");

  await page.addScriptTag({ url: "/static/vendor/socket.io.min.js" });
  seen.connects = {};
  for (const transport of ["websocket", "polling"]) {
    seen.connects[transport] = await page.evaluate(([path, nsp, auth, transport]) => new Promise((resolve) => {
      const socket = io(nsp, { path, auth, query: { client_instance_id: "client_chromiumpage01" }, transports: [transport],
                              reconnection: false, forceNew: true, timeout: 30000 });
      socket.on("connect", () => {
        const result = { sid: socket.id, transport: socket.io.engine.transport.name };
        socket.disconnect();
        resolve(result);
      });
      socket.on("connect_error", (error) => { socket.close(); resolve({ error: String(error && error.message) }); });
    }), [socketioPath, namespace, JSON.parse(authJson), transport]);
  }
  console.log(JSON.stringify(seen));
} finally {
  await browser.close();
}
