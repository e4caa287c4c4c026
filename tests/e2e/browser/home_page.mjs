// The index page through zov-server in headless Debian chromium: the apps followed live over
// /ws/apps (start, quit, a readiness failure, a reload of the catalog), the process dashboard link,
// a proxy shell opened under its prefix, and the bookmarks (seeded, added for the project and for a
// folder picked by browsing, with their git state, opened in the code app, removed).
//   node home_page.mjs <server_url> <config json> <artifact_dir>
// config: { project, picked: [folder names from the home directory down] }.
// Prints one JSON line with what it saw; exits non-zero on the first failure.
import { launchChromium } from "./chromium.mjs";
import { mkdirSync } from "node:fs";
import path from "node:path";

const [serverUrl, configText, artifactDir] = process.argv.slice(2);
const config = JSON.parse(configText);
const WAIT = { timeout: 30000 };
mkdirSync(artifactDir, { recursive: true });

const browser = await launchChromium();
const seen = { errors: [], sockets: [], posts: [], shots: [] };
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  page.on("pageerror", (error) => seen.errors.push(error.message));
  page.on("websocket", (ws) => seen.sockets.push(new URL(ws.url()).pathname));
  page.on("request", (request) => {
    if (request.method() !== "GET") seen.posts.push(request.method() + " " + new URL(request.url()).pathname);
  });
  const row = (id) => page.locator(`#apps li[data-app-id="${id}"]`);
  const bookmark = (where) => page.locator(`#bookmarks li[data-path="${where}"]`);

  async function shots(name) {
    for (const [width, height] of [[1280, 800], [800, 600]]) {
      await page.setViewportSize({ width, height });
      for (const scheme of ["light", "dark"]) {
        await page.emulateMedia({ colorScheme: scheme });
        const file = `home-${name}-${width}x${height}-${scheme}.png`;
        await page.screenshot({ path: path.join(artifactDir, file), fullPage: true });
        seen.shots.push(file);
      }
    }
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.emulateMedia({ colorScheme: "light" });
  }

  await page.goto(serverUrl + "/");
  await row("live").waitFor(WAIT);
  await page.locator("#bookmarks li.bookmark").first().waitFor(WAIT);
  seen.apps = await page.locator("#apps li[data-app-id]").evaluateAll((items) => items.map((item) => item.dataset.appId));
  seen.stoppedState = await row("live").locator(".app-state").innerText();
  seen.seeded = await page.locator("#bookmarks li.bookmark").evaluateAll((items) => items.map((item) => ({
    name: item.querySelector(".bookmark-name").textContent, path: item.dataset.path })));
  // Everything from here happens without the page being loaded again.
  await page.evaluate(() => { window.sameDocument = true; });

  // Start and quit, followed on the socket.
  await page.getByRole("button", { name: "Start Live" }).click();
  await page.locator('#apps li[data-app-id="live"][data-running="true"][data-readiness="ready"]').waitFor(WAIT);
  seen.readyState = await row("live").locator(".app-state").innerText();
  seen.quitEnabled = await page.getByRole("button", { name: "Quit Live" }).isEnabled();
  await shots("running");
  await page.getByRole("button", { name: "Quit Live" }).click();
  await page.locator('#apps li[data-app-id="live"][data-running="false"]').waitFor(WAIT);
  seen.quitState = await row("live").locator(".app-state").innerText();

  // A readiness failure reported for another app shows with its reason.
  const reported = await page.evaluate(() => fetch("/api/apps/flaky/readiness", {
    method: "POST", headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ status: "error", error: "the model did not load" }) }).then((r) => r.status));
  seen.reported = reported;
  await page.locator('#apps li[data-app-id="flaky"][data-readiness="error"]').waitFor(WAIT);
  seen.failedState = await row("flaky").locator(".app-state").innerText();
  seen.failedNote = (await row("flaky").locator(".app-note").innerText()).trim();

  // The catalog read again: the app written after the server started appears.
  await page.getByRole("button", { name: "Reload the app catalog" }).click();
  await row("later").waitFor(WAIT);
  seen.reloadMessage = await page.locator("#apps-message").innerText();
  seen.sameDocument = await page.evaluate(() => window.sameDocument === true);

  // Bookmarks: the project, then a folder picked from the home directory.
  await page.getByRole("button", { name: "Bookmark the current project" }).click();
  await bookmark(config.project).locator('.bookmark-git[data-repo="true"]').waitFor(WAIT);
  seen.projectGit = await bookmark(config.project).locator(".bookmark-git").innerText();
  await page.getByRole("button", { name: "Bookmark a folder…" }).click();
  const up = page.getByRole("button", { name: "Up to the parent folder" });
  const into = async (name) => {
    await page.getByRole("button", { name: "Open the folder " + name, exact: true }).click();
    await page.locator("#picker-path").filter({ hasText: new RegExp("/" + name + "$") }).waitFor(WAIT);
  };
  await page.getByRole("button", { name: "Open the folder " + config.picked[0], exact: true }).waitFor(WAIT);
  seen.upAtHome = await up.isDisabled();
  for (const name of config.picked) await into(name);
  // Up one and down again.
  await up.click();
  await page.locator("#picker-path").filter({ hasText: new RegExp("/" + config.picked.at(-2) + "$") }).waitFor(WAIT);
  seen.siblings = await page.locator("#picker-folders button").allInnerTexts();
  await into(config.picked.at(-1));
  seen.pickedPath = await page.locator("#picker-path").innerText();
  await shots("picker");
  await page.getByRole("button", { name: "Bookmark this folder" }).click();
  await bookmark(seen.pickedPath).locator(".bookmark-git[data-repo]").waitFor(WAIT);
  seen.pickedGit = await bookmark(seen.pickedPath).locator(".bookmark-git").innerText();
  seen.pickerHidden = await page.locator("#folder-picker").isHidden();
  seen.bookmarks = await page.locator("#bookmarks li.bookmark").evaluateAll((items) => items.map((item) => item.dataset.path));
  await shots("bookmarks");

  const picked = config.picked.at(-1);
  await page.getByRole("button", { name: "Remove the bookmark " + picked }).click();
  await bookmark(seen.pickedPath).waitFor({ state: "detached", ...WAIT });
  seen.afterRemove = await page.locator("#bookmarks li.bookmark").evaluateAll((items) => items.map((item) => item.dataset.path));
  seen.stored = await page.evaluate(() => fetch("/api/bookmarks").then((r) => r.json()));

  // A bookmark opens the code app.
  await page.getByRole("button", { name: "Open in Code: " + path.basename(config.project) }).click();
  await page.waitForURL((url) => url.pathname === "/app/code_zov", WAIT);
  seen.codeUrl = new URL(page.url()).pathname;

  // The process dashboard, through the server.
  await page.goto(serverUrl + "/");
  await page.getByRole("link", { name: "Process dashboard" }).click();
  await page.waitForFunction(() => document.getElementById("connection")?.dataset.state === "connected", null, WAIT);
  seen.dashboardUrl = new URL(page.url()).pathname;

  // A proxy shell opened from the index is framed under its prefix once its health check answers.
  await page.goto(serverUrl + "/");
  await page.getByRole("link", { name: "Shell", exact: true }).click();
  await page.waitForURL((url) => url.pathname === "/app/shell", WAIT);
  const frame = page.locator("iframe.app-frame");
  await frame.waitFor(WAIT);
  seen.frameSrc = await frame.getAttribute("src");
  await page.frameLocator("iframe.app-frame").locator('body[data-echo="through the prefix"]').waitFor(WAIT);
  seen.shellState = await page.locator("#app-root").getAttribute("data-app-state");
  await page.screenshot({ path: path.join(artifactDir, "home-proxy-shell.png") });

  console.log(JSON.stringify(seen));
} catch (error) {
  const page = browser.contexts().at(-1)?.pages().at(-1);
  if (page) seen.shown = await page.locator("main").innerText().catch(String);
  console.log(JSON.stringify(seen));
  throw error;
} finally {
  await browser.close();
}
