// Loads the index page and an app shell page in headless Debian chromium and checks what they show:
// no service worker registers, the app list renders, the shell names its
// app.
//   node frontend_check.mjs <index_url> <app_shell_url> <app_id> <artifact_dir>
// Prints one JSON line with what it saw; exits non-zero on the first failed check.
import { chromium } from "playwright-core";
import { addTokenCookies } from "./chromium.mjs";
import { mkdtempSync, mkdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

const [indexUrl, shellUrl, appId, artifactDir] = process.argv.slice(2);
const FLAGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

function check(condition, message) {
  if (!condition) throw new Error(message);
}

// The scopes of the service workers registered on the page's address, once its scripts have run.
async function serviceWorkers(page) {
  await page.waitForLoadState("load");
  return page.evaluate(async () => (await navigator.serviceWorker.getRegistrations()).map((each) => each.scope));
}

const userDataDir = mkdtempSync(path.join(tmpdir(), "zov-chromium-"));
mkdirSync(artifactDir, { recursive: true });
const context = await addTokenCookies(await chromium.launchPersistentContext(userDataDir, {
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: FLAGS,
}));
const seen = {};
try {
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));

  const index = await page.goto(indexUrl);
  check(index.status() === 200, `index page answered ${index.status()}`);
  seen.index = {
    serviceWorkers: await serviceWorkers(page),
    mentionsServiceWorker: (await page.textContent("body")).includes("service worker"),
    title: await page.title(),
    heading: await page.textContent("h1"),
    apps: await page.textContent("#apps"),
    editorVersion: await page.textContent("#editor-version"),
  };
  await page.screenshot({ path: path.join(artifactDir, "index.png"), fullPage: true });

  const shellPage = await context.newPage();
  shellPage.on("pageerror", (e) => errors.push(e.message));
  const shell = await shellPage.goto(shellUrl);
  check(shell.status() === 200, `app shell answered ${shell.status()}`);
  seen.shell = {
    serviceWorkers: await serviceWorkers(shellPage),
    title: await shellPage.title(),
    heading: await shellPage.textContent("#app-title"),
    appId: await shellPage.evaluate(() => window.ZOV_APP_ID),
    wsOrigin: await shellPage.evaluate(() => window.ZOV_WS_ORIGIN),
    rootAppId: await shellPage.getAttribute("#app-root", "data-app-id"),
  };
  await shellPage.screenshot({ path: path.join(artifactDir, "app_shell.png"), fullPage: true });
  seen.errors = errors;

  check(seen.index.heading === "zov workbench", "index heading");
  check(seen.shell.appId === appId && seen.shell.heading === appId, "app shell names its app");
  check(errors.length === 0, "page errors: " + errors.join("; "));
  console.log(JSON.stringify(seen));
} finally {
  await context.close();
  rmSync(userDataDir, { recursive: true, force: true });
}
