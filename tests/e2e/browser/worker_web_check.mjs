// The worker's web rules in headless Debian chromium: a CSS module script links its stylesheet once
// per URL; a page of a listed origin reads the worker's answers across origins (with a preflight)
// and opens its WebSocket, a page of another origin can do neither.
//   node worker_web_check.mjs <worker_url> <listed_page_url> <unlisted_page_url>
// Prints one JSON line with what it saw.
import { chromium } from "playwright-core";
import { withTokenHeader } from "./chromium.mjs";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

const [workerUrl, listedUrl, unlistedUrl] = process.argv.slice(2);
const userDataDir = mkdtempSync(path.join(tmpdir(), "zov-chromium-"));
const context = await chromium.launchPersistentContext(userDataDir, withTokenHeader({
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
}));

async function crossOrigin(pageUrl) {
  const page = await context.newPage();
  await page.goto(pageUrl);
  const seen = await page.evaluate(async (worker) => {
    const out = {};
    try {
      const response = await fetch(worker + "/static/app.js", { credentials: "include", headers: { "X-Custom": "1" } });
      out.fetch = { status: response.status, length: (await response.text()).length };
    } catch (error) {
      out.fetch = { error: String(error) };
    }
    out.websocket = await new Promise((resolve) => {
      const ws = new WebSocket(worker.replace("http", "ws") + "/terminal_ws/socket.io/?EIO=4&transport=websocket");
      ws.onmessage = (event) => { resolve(String(event.data).slice(0, 1)); ws.close(); };
      ws.onerror = () => resolve("refused");
    });
    return out;
  }, workerUrl);
  await page.close();
  return seen;
}

const result = {};
try {
  const page = await context.newPage();
  await page.goto(workerUrl + "/static/page.html");
  await page.waitForFunction(() => window.imported === 3);
  await page.waitForFunction(() => getComputedStyle(document.body).color === "rgb(1, 2, 3)");
  result.css = await page.evaluate(() => ({
    links: [...document.querySelectorAll("link[data-zov-css]")].map((l) => l.getAttribute("href")),
    color: getComputedStyle(document.body).color,
  }));
  await page.close();
  result.listed = await crossOrigin(listedUrl);
  result.unlisted = await crossOrigin(unlistedUrl);
} finally {
  await context.close();
  rmSync(userDataDir, { recursive: true, force: true });
}
console.log(JSON.stringify(result));
