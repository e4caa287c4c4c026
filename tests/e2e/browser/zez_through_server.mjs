// Opens the velmor dashboard through zov-server's /zez/ in headless Debian chromium, with no token
// of its own, and waits until the given shell is listed live.
//   node zez_through_server.mjs <server_url> <shell_id> <artifact_dir>
// Prints one JSON line: the page URL, the WebSocket URLs and every request URL the page made.
import { launchChromium } from "./chromium.mjs";
import { mkdirSync } from "node:fs";
import path from "node:path";

const [serverUrl, shellId, artifactDir] = process.argv.slice(2);
const WAIT = { timeout: 20000 };
const browser = await launchChromium();
try {
  const page = await browser.newPage();
  const seen = { sockets: [], requests: [], errors: [], console: [], failed: [] };
  page.on("websocket", (ws) => seen.sockets.push(ws.url()));
  page.on("request", (request) => seen.requests.push(request.url()));
  page.on("pageerror", (error) => seen.errors.push(error.message));
  page.on("response", (r) => { if (r.status() >= 400) seen.failed.push(r.status() + " " + r.url()); });
  const response = await page.goto(serverUrl + "/zez/");
  seen.status = response.status();

  page.on("console", (m) => seen.console.push(m.text()));
  try {
    await page.waitForFunction(() => document.getElementById("connection").dataset.state === "connected", null, WAIT);
  } catch (error) {
    console.log(JSON.stringify(seen));
    throw error;
  }
  await page.waitForFunction((id) => [...document.querySelectorAll("#shells tbody tr")]
    .some((row) => row.dataset.shellId === id), shellId, WAIT);
  seen.url = page.url();
  mkdirSync(artifactDir, { recursive: true });
  await page.screenshot({ path: path.join(artifactDir, "dashboard-through-server.png"), fullPage: true });
  seen.html = await page.content();
  console.log(JSON.stringify(seen));
} finally {
  await browser.close();
}
