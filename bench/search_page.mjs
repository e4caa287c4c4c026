// The IDE page's Search view and go to file in headless chromium, against a zov-server and
// code-zov-worker this script starts:
//   node bench/search_page.mjs [runs] [tree]        (ONLY=search or ONLY=goto runs one half)
// TRACE=<file> adds one more search of the last case recorded in a Chromium trace (chrome://tracing's format).
// Search: a copy of `tree` (default: the repository's node_modules, after npm ci) is the project; for
// each case, from the Enter in the Search box to the first result row and to the search's end with its
// results shown (the view makes a file's rows as it comes into view), against `rg` over the same copy
// with the same options (its whole run, output read through a pipe); the ratio is ours/rg of the total
// times (goal: at most 1.5). Go to file: a project of 100,000 files; the load of its list of files, and
// per keystroke, from the key to the list shown, plus the filtering alone (in node, on the same paths).
import { cpSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { makeIndex, parseQuery, rank } from "../app/apps/code_zov/static/views/goto_file/rank.mjs";
import { activate, launchBrowser, ms, p50, root, serverEnv, sh, startServer } from "./page_support.mjs";

const runs = Number(process.argv[2] || 5);
const tree = path.resolve(process.argv[3] || path.join(root, "node_modules"));
const work = mkdtempSync(path.join(tmpdir(), "zov-search-bench-"));
const WAIT = 300_000;

// name | the page's options | rg's arguments
const CASES = [
  { name: "rare literal", options: { query: "zqxjvkw" }, rg: ["-i", "-F", "zqxjvkw"] },
  { name: "literal, case-sensitive", options: { query: "createElement", matchCase: true }, rg: ["-F", "createElement"] },
  { name: "regex", options: { query: "[A-Z][a-z]+Error\\b", matchCase: true, regex: true }, rg: ["[A-Z][a-z]+Error\\b"] },
  { name: "literal in *.js", options: { query: "prototype", matchCase: true, include: "*.js" },
    rg: ["-F", "-g", "*.js", "prototype"] },
];
const KEYS = "srcmodulesindex";
const GOTO_FILES = 100_000;

function rgRun(project, args) {
  const started = performance.now();
  const out = sh("rg", ["--no-config", "--count-matches", ...args], { cwd: project, stdio: ["ignore", "pipe", "pipe"] }, [0, 1]);
  const elapsed = performance.now() - started;
  let matches = 0;
  for (const line of out.split("\n")) if (line) matches += Number(line.slice(line.lastIndexOf(":") + 1));
  return { elapsed, matches };
}

// rg with its whole output, as a person reads it (the total the page is compared with).
function rgTime(project, args) {
  const started = performance.now();
  sh("rg", ["--no-config", "--line-number", "--no-heading", ...args], { cwd: project, stdio: ["ignore", "pipe", "pipe"] },
     [0, 1]);
  return performance.now() - started;
}

async function openIde(browser, url) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  await page.goto(url + "/app/code_zov");
  const ide = page.frameLocator("iframe.app-frame");
  await ide.locator("#editor[data-state=ready]").waitFor({ timeout: WAIT });
  const frame = page.frames().find((one) => one.url().includes("/static/index.html"));
  return { context, page, ide, frame };
}

async function setToggle(ide, name, wanted) {
  const toggle = ide.getByRole("button", { name, exact: true });
  if ((await toggle.getAttribute("aria-pressed") === "true") !== wanted) await toggle.click();
}

// One search from the Enter key: [first row, end with every row shown] in ms, timed in the page.
async function timedSearch(ide, frame, { query, matchCase = false, regex = false, include = "" }) {
  await setToggle(ide, "Match Case", matchCase);
  await setToggle(ide, "Use Regular Expression", regex);
  await ide.getByRole("textbox", { name: "Files to include", exact: true }).fill(include);
  const box = ide.getByRole("textbox", { name: "Search", exact: true });
  await box.fill(query);
  await frame.evaluate(() => new Promise((resolve) => setTimeout(resolve, 400)));  // the typing's search ends
  await frame.waitForFunction(() => document.querySelector("#search").dataset.state !== "running", null, { timeout: WAIT });
  await frame.evaluate(() => {
    const view = document.querySelector("#search");
    const field = view.querySelector('input[aria-label="Search"]');
    const times = { key: 0, first: 0, last: 0 };
    globalThis.__searchTimes = times;
    field.addEventListener("keydown", () => { times.key = performance.now(); }, { once: true, capture: true });
    const watch = new MutationObserver(() => {
      if (!times.key) return;
      if (!times.first && view.querySelector(".search-file")) times.first = performance.now();
      if (view.dataset.state === "done" && !times.last) {
        times.last = performance.now();
        watch.disconnect();
      }
    });
    watch.observe(view, { subtree: true, childList: true, attributes: true, attributeFilter: ["data-state"] });
  });
  await box.press("Enter");
  await frame.waitForFunction(() => globalThis.__searchTimes.last > 0, null, { timeout: WAIT });
  const times = await frame.evaluate(() => globalThis.__searchTimes);
  const summary = await ide.locator(".search-summary").innerText();
  return { first: times.first ? times.first - times.key : NaN, last: times.last - times.key, summary };
}

async function searchBench(browser) {
  const project = path.join(work, "search");
  cpSync(tree, project, { recursive: true, verbatimSymlinks: true });
  const env = serverEnv(path.join(work, "home-search"));
  activate(env, project);
  const { url, stop } = await startServer(env);
  try {
    const { context, page, ide, frame } = await openIde(browser, url);
    await ide.getByRole("tab", { name: "Search", exact: true }).click();
    console.log(`search over ${tree} (copied), ${runs} runs, p50:`);
    for (const one of CASES) {
      const firsts = [];
      const lasts = [];
      const rgs = [];
      let summary = "";
      for (let run = 0; run < runs; run++) {
        const timed = await timedSearch(ide, frame, one.options);
        firsts.push(timed.first);
        lasts.push(timed.last);
        summary = timed.summary;
        rgs.push(rgTime(project, one.rg));
      }
      const { matches } = rgRun(project, one.rg);
      console.log(`  ${one.name.padEnd(24)} first row ${ms(p50(firsts))}  last row ${ms(p50(lasts))}   rg ${ms(p50(rgs))}` +
                  `   ours/rg ${(p50(lasts) / p50(rgs)).toFixed(2)}   page "${summary}", rg ${matches} matches`);
    }
    if (process.env.TRACE) {
      await browser.startTracing(page, { path: process.env.TRACE });
      const traced = await timedSearch(ide, frame, CASES.at(-1).options);
      await browser.stopTracing();
      console.log(`  traced: ${CASES.at(-1).name}, last row ${ms(traced.last)}, in ${process.env.TRACE}`);
    }
    await context.close();
  } finally {
    await stop();
  }
}

function makeManyFiles(project) {
  // 100 folders of 10 folders of 100 files: names that share words, as a real tree's do.
  const words = ["src", "lib", "test", "module", "index", "util", "core", "view", "model", "data"];
  const paths = [];
  for (let a = 0; a < 100; a++) {
    for (let b = 0; b < 10; b++) {
      const folder = path.join(project, `${words[a % 10]}${a}`, `${words[b]}_${b}`);
      mkdirSync(folder, { recursive: true });
      for (let c = 0; c < GOTO_FILES / 1000; c++) {
        const name = `${words[(a + c) % 10]}_${words[(b + c) % 10]}${c}.js`;
        writeFileSync(path.join(folder, name), "");
        paths.push(path.relative(project, path.join(folder, name)));
      }
    }
  }
  return paths;
}

async function gotoBench(browser) {
  const project = path.join(work, "goto");
  const paths = makeManyFiles(project);
  const env = serverEnv(path.join(work, "home-goto"));
  activate(env, project);
  const { url, stop } = await startServer(env);
  try {
    const loads = [];
    const keys = [];
    for (let run = 0; run < runs; run++) {
      const { context, page, ide, frame } = await openIde(browser, url);
      await ide.locator('.tree-row[data-rel]').first().click();
      const started = performance.now();
      await page.keyboard.press("Control+P");
      await frame.waitForFunction(() => document.body.dataset.gotoIndexSize, null, { timeout: WAIT });
      loads.push(performance.now() - started);
      const size = Number(await frame.evaluate(() => document.body.dataset.gotoIndexSize));
      if (size !== GOTO_FILES) throw new Error(`the index holds ${size} files, not ${GOTO_FILES}`);
      const field = ide.getByRole("combobox", { name: "Go to file", exact: true });
      await frame.waitForFunction(() => document.querySelectorAll(".pick-row").length > 1, null, { timeout: WAIT });
      for (const key of KEYS) {
        await frame.evaluate(() => {
          const list = document.querySelector(".pick-list");
          const times = { key: 0, shown: 0 };
          globalThis.__pickTimes = times;
          document.querySelector(".pick input").addEventListener("keydown", () => { times.key = performance.now(); },
                                                                 { once: true, capture: true });
          const watch = new MutationObserver(() => {
            if (times.key && !times.shown) {
              times.shown = performance.now();
              watch.disconnect();
            }
          });
          watch.observe(list, { childList: true });
        });
        await field.press(key);
        await frame.waitForFunction(() => globalThis.__pickTimes.shown > 0, null, { timeout: WAIT });
        keys.push(await frame.evaluate(() => globalThis.__pickTimes.shown - globalThis.__pickTimes.key));
      }
      await context.close();
    }
    // The filtering alone, in node, on the same paths: each prefix of the keys typed in turn.
    const index = makeIndex([...paths].sort());
    // Warmed as the page warms it when its list is loaded.
    rank(index, "e");
    rank(index, "es");
    const alone = [];
    for (let run = 0; run < runs; run++) {
      index.last = null;
      for (let i = 1; i <= KEYS.length; i++) {
        const started = performance.now();
        rank(index, parseQuery(KEYS.slice(0, i)).name, []);
        alone.push(performance.now() - started);
      }
    }
    console.log(`go to file over ${GOTO_FILES.toLocaleString("en")} files, ${runs} runs:`);
    console.log(`  list of files loaded (Ctrl+P to the list held)  p50 ${ms(p50(loads))}`);
    console.log(`  keystroke to the list shown  p50 ${ms(p50(keys))}  max ${ms(Math.max(...keys))}` +
                `   filtering alone  p50 ${ms(p50(alone))}  max ${ms(Math.max(...alone))}`);
  } finally {
    await stop();
  }
}

const browser = await launchBrowser();
try {
  if (process.env.ONLY !== "goto") await searchBench(browser);
  if (process.env.ONLY !== "search") await gotoBench(browser);
} finally {
  await browser.close();
  rmSync(work, { recursive: true, force: true });
}
