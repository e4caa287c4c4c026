// The code app's IDE page in headless Debian chromium against a zov-server and code-zov-worker this
// script starts (as scripts/start does) on a temporary git project:
//   node bench/ide_page.mjs [runs]
// Prints the p50 of `runs` (10) of: navigation to an editable editor with a file open; the open of
// the largest file the editor's open policy admits until its text is shown; a keystroke until its
// draft mirror is acknowledged; beside the floor, the same large file opened as a plain static page
// from the server; where the first load's time goes: how many of Monaco's files it fetched, and the
// span from the first of them asked for to the last one received; a server restart under an open page
// until a keystroke is kept as its draft again, without a click; and scripts/start on the built,
// unchanged tree until /api/health answers.
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { activate, launchBrowser, ms, p50, root, serverEnv, sh, spawnServer, startServer } from "./page_support.mjs";

const runs = Number(process.argv[2] || 10);
const work = mkdtempSync(path.join(tmpdir(), "zov-ide-bench-"));
const project = path.join(work, "project");
// The open policy refuses larger files (MAX_EDITOR_DOCUMENT_BYTES); a 1 MB file is never shown.
const LARGE = 384_000;
// Beside the page, not among the vendor copies, which may be shared with another checkout.
const floorFile = path.join(root, "app/apps/code_zov/static/bench-floor.txt");

function makeProject(env) {
  mkdirSync(path.join(project, "src"), { recursive: true });
  writeFileSync(path.join(project, "src/main.py"), "print('hello')\n");
  const line = "x = 'the quick brown fox jumps over the lazy dog'\n";
  writeFileSync(path.join(project, "large.py"), line.repeat(Math.floor(LARGE / line.length)));
  const git = ["-c", "user.name=b", "-c", "user.email=b@example.com"];
  sh("git", ["init", "-q", "-b", "main"], { cwd: project });
  sh("git", [...git, "add", "-A"], { cwd: project });
  sh("git", [...git, "commit", "-q", "-m", "start"], { cwd: project });
  activate(env, project);
}

// A port for the server that is started again on it under an open page.
function freePort() {
  return new Promise((resolve) => {
    const probe = createServer().listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

async function healthy(url) {
  for (;;) {
    const answer = await fetch(url + "/api/health").catch(() => null);
    if (answer && answer.ok) return;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

const env = serverEnv(path.join(work, "home"), await freePort());
makeProject(env);
let { url, stop } = await startServer(env);
const browser = await launchBrowser();
try {
  const times = { editable: [], large: [], mirror: [], floor: [], monacoFiles: [], monacoSpan: [], restart: [],
                  start: [] };
  for (let run = 0; run < runs; run++) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    // The browser keeps 250 resource timings unless told otherwise; Monaco's files are more.
    await context.addInitScript(() => performance.setResourceTimingBufferSize(10_000));
    const page = await context.newPage();
    const ide = page.frameLocator("iframe.app-frame");
    const started = performance.now();
    await page.goto(url + "/app/code_zov");
    await ide.locator('.tree-row[data-rel="src"]').click({ timeout: 120_000 });
    await ide.locator('.tree-row[data-rel="src/main.py"]').click({ timeout: 120_000 });
    await ide.locator(".editor-host:not([hidden]) .view-lines").getByText("hello").waitFor({ timeout: 120_000 });
    times.editable.push(performance.now() - started);
    const monaco = await page.frames().find((frame) => frame.url().includes("/static/index.html")).evaluate(() => {
      const files = performance.getEntriesByType("resource").filter((entry) => entry.name.includes("/ui/monaco_vscode/") ||
                                                                            entry.name.includes("/vendor/monaco/"));
      const first = Math.min(...files.map((entry) => entry.startTime));
      const last = Math.max(...files.map((entry) => entry.responseEnd));
      return { files: files.length, span: last - first };
    });
    times.monacoFiles.push(monaco.files);
    times.monacoSpan.push(monaco.span);

    const acks = Number(await ide.locator("#editor").getAttribute("data-mirror-acks") || 0);
    await ide.locator(".editor-host .view-lines").click();
    const typed = performance.now();
    await page.keyboard.type("#");
    await ide.locator(`#editor[data-mirror-acks="${acks + 1}"]`).waitFor({ timeout: 60_000 });
    times.mirror.push(performance.now() - typed);

    const clicked = performance.now();
    await ide.locator('.tree-row[data-rel="large.py"]').click();
    await ide.locator(`#editor[data-active-path="${path.join(project, "large.py")}"] .editor-host:not([hidden]) .view-lines`)
      .getByText("quick brown fox").first().waitFor({ timeout: 60_000 });
    times.large.push(performance.now() - clicked);
    await context.close();
  }
  // The floor: the same bytes as a plain page served from the worker's static folder, through the server.
  mkdirSync(path.dirname(floorFile), { recursive: true });
  writeFileSync(floorFile, "x = 'the quick brown fox jumps over the lazy dog'\n".repeat(Math.floor(LARGE / 49)));
  for (let run = 0; run < runs; run++) {
    const context = await browser.newContext();
    const page = await context.newPage();
    const started = performance.now();
    await page.goto(url + "/api/app/code_zov/static/bench-floor.txt");
    await page.getByText("quick brown fox").first().waitFor();
    times.floor.push(performance.now() - started);
    await context.close();
  }
  for (let run = 0; run < runs; run++) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    const ide = page.frameLocator("iframe.app-frame");
    await page.goto(url + "/app/code_zov");
    await ide.locator('.tree-row[data-rel="src"]').click({ timeout: 120_000 });
    await ide.locator('.tree-row[data-rel="src/main.py"]').click({ timeout: 120_000 });
    await ide.locator(".editor-host:not([hidden]) .view-lines").getByText("hello").waitFor({ timeout: 120_000 });
    await stop();
    await page.locator("#app-root[data-app-state=offline]").waitFor({ timeout: 60_000 });
    const restarted = performance.now();
    ({ stop } = await spawnServer(env));
    await ide.locator("#ide[data-connection=online]").waitFor({ timeout: 120_000 });
    const acks = Number(await ide.locator("#editor").getAttribute("data-mirror-acks") || 0);
    await ide.locator(".editor-host .view-lines").click();
    await page.keyboard.type("#");
    await ide.locator(`#editor[data-mirror-acks="${acks + 1}"]`).waitFor({ timeout: 60_000 });
    times.restart.push(performance.now() - restarted);
    await context.close();
  }
  // scripts/start on this tree, built and unchanged, in the project, with a home of its own.
  const startEnv = serverEnv(path.join(work, "start-home"));
  for (let run = 0; run < runs; run++) {
    const started = performance.now();
    const script = await spawnServer(startEnv, { command: path.join(root, "scripts/start"), cwd: project });
    await healthy(script.url);
    times.start.push(performance.now() - started);
    await script.stop();
  }
  console.log(`runs: ${runs}`);
  console.log(`navigation to an editable editor with a file open  p50 ${ms(p50(times.editable))}`);
  console.log(`open of a ${LARGE}-byte file (the open policy's cap) to text shown  p50 ${ms(p50(times.large))}` +
              `   floor, the same file as a static page  p50 ${ms(p50(times.floor))}` +
              `   ratio ${(p50(times.floor) / p50(times.large)).toFixed(2)}`);
  console.log(`Monaco's files fetched  p50 ${p50(times.monacoFiles)}, first asked for to last received  p50 ` +
              ms(p50(times.monacoSpan)));
  console.log(`keystroke to draft mirror acknowledged (300 ms debounce included)  p50 ${ms(p50(times.mirror))}`);
  console.log(`server started again under an open page to a keystroke kept as its draft, no click  p50 ` +
              ms(p50(times.restart)));
  console.log(`scripts/start on the built, unchanged tree to /api/health  p50 ${ms(p50(times.start))}`);
} finally {
  rmSync(floorFile, { force: true });
  await browser.close();
  await stop();
  rmSync(work, { recursive: true, force: true });
}
