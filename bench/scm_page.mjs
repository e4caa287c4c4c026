// The IDE page's Source Control view in headless Debian chromium against a zov-server and
// code-zov-worker this script starts (as scripts/start does), on a generated repository of 100,000
// files with 1,000 of them changed:
//   node bench/scm_page.mjs [rounds] [directory]
// Prints the p50 of `rounds` (10) of: the view listed again (from its Refresh clicked to the next frame
// after the 1,000 rows are drawn) beside `git status --porcelain=v2` run as a process on the same
// repository; and a commit of 100 staged files from the view (from Commit clicked to the next frame
// after the view says it committed) beside `git commit` of 100 staged files. Both are timed inside the
// page. Ratios are the CLI's time over the page's (above 1: the page is faster). A directory given is
// reused when it already holds the repository.
import { appendFileSync, existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { activate, launchBrowser, ms, p50, serverEnv, sh, startServer } from "./page_support.mjs";

const rounds = Number(process.argv[2] || 10);
const work = mkdtempSync(path.join(tmpdir(), "zov-scm-bench-"));
const project = process.argv[3] || path.join(work, "repo");
const FILES = 100_000;
const PER_FOLDER = 1000;
const CHANGED = 1000;
const COMMITTED = 100;
const GIT_ENV = { HOME: "/nonexistent", GIT_CONFIG_NOSYSTEM: "1", PATH: "/usr/bin:/bin", GIT_AUTHOR_NAME: "b",
                  GIT_AUTHOR_EMAIL: "b@x", GIT_COMMITTER_NAME: "b", GIT_COMMITTER_EMAIL: "b@x" };

const fileName = (i) => `d${Math.floor(i / PER_FOLDER)}/file${i % PER_FOLDER}.txt`;

const git = (...args) => sh("/usr/bin/git", args, { cwd: project, env: GIT_ENV });

function timed(run) {
  const started = performance.now();
  run();
  return performance.now() - started;
}

// 100,000 committed files through git fast-import, 1,000 of them then changed on disk.
function makeRepository() {
  mkdirSync(project, { recursive: true });
  git("init", "-q", "-b", "main");
  git("config", "user.name", "Bench");
  git("config", "user.email", "bench@example.com");
  const lines = ["commit refs/heads/main\ncommitter Bench <b@x> 1 +0000\ndata 4\nbase\n"];
  for (let i = 0; i < FILES; i++) {
    const content = `file ${i}\nsome content to hash\n`;
    lines.push(`M 100644 inline ${fileName(i)}\ndata ${Buffer.byteLength(content)}\n${content}\n`);
  }
  sh("/usr/bin/git", ["fast-import", "--quiet"], { cwd: project, env: GIT_ENV, input: lines.join("") });
  git("checkout", "-q", "-f", "main");
  for (let i = 0; i < CHANGED; i++) appendFileSync(path.join(project, fileName(i * (FILES / CHANGED))), "changed\n");
  // Past the racy second, one status writes the refreshed index.
  sh("sleep", ["1.5"]);
  git("status", "--porcelain");
}

// The 100 files a commit round stages: others each round (up to 99 rounds), never one of the changed.
function stageRound(round) {
  const paths = [];
  for (let i = 0; i < COMMITTED; i++) {
    const rel = fileName(1 + (round % 99) + i * (FILES / CHANGED));
    appendFileSync(path.join(project, rel), `round ${round}\n`);
    paths.push(rel);
  }
  git("add", "--", ...paths);
}

if (!existsSync(path.join(project, ".git"))) makeRepository();
const env = serverEnv(path.join(work, "home"));
activate(env, project);
const { url, stop } = await startServer(env);
const browser = await launchBrowser();
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  const ide = page.frameLocator("iframe.app-frame");
  await page.goto(url + "/app/code_zov");
  await ide.locator("#editor[data-state=ready]").waitFor({ timeout: 300_000 });
  await ide.getByRole("tab", { name: "Source Control", exact: true }).click();
  const view = ide.locator("#scm");
  const frame = page.frames().find((one) => one.url().includes("/static/index.html"));
  // Inside the page: a button of the view clicked, then the time to the frame after `done(view)` holds,
  // which the view's attribute or text changes are watched for.
  const clickUntil = (label, done) => frame.evaluate(([label, done]) => new Promise((resolve) => {
    const node = document.getElementById("scm");
    const finished = new Function("view", "before", "return " + done);
    const before = { listings: node.dataset.listings };
    const started = performance.now();
    const observer = new MutationObserver(() => {
      if (!finished(node, before)) return;
      observer.disconnect();
      requestAnimationFrame(() => resolve(performance.now() - started));
    });
    observer.observe(node, { attributes: true, childList: true, subtree: true, characterData: true });
    node.querySelector(`button[aria-label="${label}"], button[title^="${label}"]`).click();
  }), [label, done]);
  // A read the view started by itself (a change on disk, git's own index refresh) must not end a timed one.
  const quiet = async () => {
    let last = await view.getAttribute("data-listings");
    for (let still = 0; still < 3;) {
      await page.waitForTimeout(500);
      const now = await view.getAttribute("data-listings");
      still = now === last ? still + 1 : 0;
      last = now;
    }
  };
  const refresh = async () => {
    await quiet();
    return clickUntil("Refresh", "view.dataset.listings !== before.listings");
  };
  await refresh();
  const rows = await view.locator(".scm-row").count();
  if (rows !== CHANGED) throw new Error(`the view lists ${rows} changes, not ${CHANGED}`);

  const listed = [];
  const status = [];
  for (let round = 0; round < rounds; round++) {
    listed.push(await refresh());
    status.push(timed(() => git("status", "--porcelain=v2")));
  }

  const committed = [];
  const cliCommitted = [];
  const box = view.getByRole("textbox", { name: "Commit message" });
  for (let round = 0; round < rounds; round++) {
    stageRound(2 * round);
    await refresh();
    await box.fill(`page round ${round}`);
    committed.push(await clickUntil("Commit", `(view.querySelector(".scm-message").textContent || "").includes("page round ${round}")`));
    stageRound(2 * round + 1);
    cliCommitted.push(timed(() => git("commit", "-q", "-m", `cli round ${round}`)));
  }
  console.log(`repository: ${FILES} files, ${CHANGED} changed; ${rounds} rounds each`);
  console.log(`Source Control listed again (Refresh to ${CHANGED} rows shown)  p50 ${ms(p50(listed))}` +
              `   git status --porcelain=v2  p50 ${ms(p50(status))}   ratio ${(p50(status) / p50(listed)).toFixed(2)}`);
  console.log(`commit of ${COMMITTED} staged files from the view (to its message)  p50 ${ms(p50(committed))}` +
              `   git commit  p50 ${ms(p50(cliCommitted))}   ratio ${(p50(cliCommitted) / p50(committed)).toFixed(2)}`);
} finally {
  await browser.close();
  await stop();
  if (!process.argv[3]) rmSync(work, { recursive: true, force: true });
}
