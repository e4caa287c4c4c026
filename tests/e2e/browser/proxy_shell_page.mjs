// Opens a proxy shell's page through zov-server in headless Debian chromium and waits until its
// socket.io connection has answered.  node proxy_shell_page.mjs <page_url> <artifact_dir>
// Prints one JSON line: every request URL, the WebSocket URLs, the body's data attributes.
import { launchChromium } from "./chromium.mjs";
import { mkdirSync } from "node:fs";
import path from "node:path";

const [pageUrl, artifactDir] = process.argv.slice(2);
const browser = await launchChromium();
try {
  const page = await browser.newPage();
  const seen = { requests: [], sockets: [], failed: [], errors: [] };
  page.on("request", (request) => seen.requests.push(request.url()));
  page.on("websocket", (ws) => seen.sockets.push(ws.url()));
  page.on("response", (r) => { if (r.status() >= 400) seen.failed.push(r.status() + " " + r.url()); });
  page.on("pageerror", (error) => seen.errors.push(error.message));
  await page.goto(pageUrl);
  await page.waitForFunction(() => document.body.dataset.echo === "through the prefix", null, { timeout: 20000 });
  await page.evaluate(() => document.fonts.ready);
  seen.connected = await page.evaluate(() => document.body.dataset.connected);
  mkdirSync(artifactDir, { recursive: true });
  await page.screenshot({ path: path.join(artifactDir, "proxy-shell.png") });
  console.log(JSON.stringify(seen));
} finally {
  await browser.close();
}
