// What a person waits for in the IDE, each beside its floor measured in the same run:
//   node bench/road.mjs [--runs 5] [--minutes 10] [--rows name,name...]
// Starts zov-server (the code app's worker on PATH, as scripts/start does) on a generated git
// project, nginx on the IDE page's own static files beside a floor page (bench/road/floor.html: the
// same editor bundle and xterm, no socket), and a bare PTY over a local WebSocket
// (bench/road/pty_socket.py); headless chromium drives the IDE page and the floor page alternately, a
// fresh browser context per run. Times are taken in the page where a page draws them (from the input
// event's time stamp to the task after the text is on screen, bench/road/probe.mjs), else here. The
// navigation and reload rows are timed here as a driver outside the page times them: from the call
// that opens or reloads the page to the file's first line visible, the file's row clicked in the tree
// as soon as it shows.
// Prints one table: per row the median of the runs (p50 and p99 rows: the median of each run's),
// the floor's, the ratio ours/floor and the goal. Rows (names for --rows):
//   nav-cold      navigation to an editable 3,000-line file, worker   | the floor page from nginx
//                 not running (from the index page's link to the app, which starts it)
//   nav-warm      the same, worker running, new browser context      | the floor page from nginx
//   reload        that page with its file open reloaded, to the file   | the floor page reloaded
//                 shown again (the browser's cache as the first load left it)
//   editor-keys   keystroke to the character on screen, p50 / p99     | the floor page's editor
//   terminal-keys keystroke to echo in a terminal, p50 / p99          | the floor page's xterm on a bare PTY
//   terminal-1mib 1 MiB of `cat` output to the last line drawn        | the same bytes written into xterm
//   open-large    a 10,000-line file from a tree click to its text    | the floor page fetching it
//   play          Play to the program's first output line             | the program under Popen
//   launch        Play on a web server profile to its URL ready       | the command polled every 10 ms
//   search        the Search view to its first and last row           | rg with the same options
//                 (bench/search_page.mjs over a copy of node_modules)
//   git           the Source Control view listed, 100,000 files, 1,000 | git status --porcelain=v2
//                 changed (bench/scm_page.mjs)
//   adapter       adapter request p50; 10,000 pushes                  | bench/adapter_rpc.py's floors
//   rss           worker RSS after 10 tabs, 3 terminals and typing    | the idle worker
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { activate, authorization, launchBrowser, p50 as median, root, serverEnv, sh, startServer } from "./page_support.mjs";
import { freePort, startNginx } from "./road/nginx.mjs";
import { installProbe } from "./road/probe.mjs";

const options = { runs: 5, minutes: 10, rows: null };
for (let i = 2; i < process.argv.length; i += 2) {
  const [name, value] = [process.argv[i].replace(/^--/, ""), process.argv[i + 1]];
  if (!(name in options)) throw new Error("unknown option " + process.argv[i]);
  options[name] = name === "rows" ? value.split(",") : Number(value);
}
const wanted = (row) => !options.rows || options.rows.includes(row);

const WAIT = 300_000;
const KEYS_PER_RUN = 120;
const LETTERS = "QZXJKVWYQZXJKVWY";
const VIEWPORT = { width: 1280, height: 800 };
const work = mkdtempSync(path.join(tmpdir(), "zov-road-"));
const project = path.join(work, "project");
const home = path.join(work, "home");
const STATIC = path.join(root, "app/apps/code_zov/static");
const MAIN_FILE = "src/main.py";
// The navigation and reload rows' file, 3,000 lines; its first line is what they wait for.
const PAGE_FILE = "src/page.py";
const PAGE_FIRST_LINE = "road_page_file_first_line = 1";
const EDIT_FILE = "src/edit.py";
const LARGE_FILE = "large.py";
const LARGE_FIRST_LINE = "road_large_file_first_line=1";
const MEBIBYTE_FILE = "mebibyte.txt";
const TAB_FILES = Array.from({ length: 10 }, (_, i) => `src/module${i}.py`);

const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil(sorted.length * p) - 1)];
};
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The project: a small file to navigate to, a 3,000-line one to load and reload, one to type in, a
// 10,000-line file, 1 MiB of text for the terminal, ten modules for the memory row's tabs and the
// Play rows' programs and profiles.
function makeProject(webPort) {
  mkdirSync(path.join(project, "src"), { recursive: true });
  mkdirSync(path.join(project, ".code_zov"));
  const module = (n) => Array.from({ length: 60 }, (_, i) => `def function_${n}_${i}(value):\n    return value + ${i}\n`).join("\n");
  writeFileSync(path.join(project, MAIN_FILE), "import sys\n\n\ndef main():\n    print('hello road')\n\n\nmain()\n");
  writeFileSync(path.join(project, EDIT_FILE), module("edit"));
  const page = [PAGE_FIRST_LINE];
  for (let i = 1; i < 3000; i++) page.push(i % 3 ? `    total += step(${i}, "page")` : `def step_${i}(total):`);
  writeFileSync(path.join(project, PAGE_FILE), page.join("\n") + "\n");
  TAB_FILES.forEach((file, n) => writeFileSync(path.join(project, file), module(n)));
  const large = [LARGE_FIRST_LINE];
  for (let i = 1; i < 10_000; i++) large.push(`value_${i} = compute(${i}, "fox")`);
  writeFileSync(path.join(project, LARGE_FILE), large.join("\n") + "\n");
  const lines = [];
  for (let i = 0, size = 0; size < 1 << 20; i++) {
    const line = `${String(i).padStart(7, "0")} the terminal's output, seventy-odd bytes of text per line ......`;
    lines.push(line);
    size += line.length + 1;
  }
  writeFileSync(path.join(project, MEBIBYTE_FILE), lines.join("\n") + "\n");
  writeFileSync(path.join(project, "once.py"),
                "import sys, time\nopen(sys.argv[1], 'w').write(str(time.time_ns()))\nprint('x', flush=True)\n");
  writeFileSync(path.join(project, "web.py"), "");
  writeFileSync(path.join(project, ".code_zov/run_profiles.json"), JSON.stringify([
    { profileId: "once", runner: "custom", include: ["once.py"], exec: "/usr/bin/python3 once.py", args: [path.join(work, "stamp")],
      saveDrafts: "none" },
    { profileId: "web", runner: "custom", include: ["web.py"], saveDrafts: "none",
      exec: `/usr/bin/python3 -m http.server ${webPort} --bind 127.0.0.1`, port: webPort,
      sidebarUrl: `http://127.0.0.1:${webPort}/` }]));
  const git = ["-c", "user.name=road", "-c", "user.email=road@example.com"];
  sh("git", ["init", "-q", "-b", "main"], { cwd: project });
  sh("git", [...git, "add", "-A"], { cwd: project });
  sh("git", [...git, "commit", "-q", "-m", "start"], { cwd: project });
}

// What nginx serves: the IDE page's static folder, the floor page and the project's files.
function makeFloorRoot() {
  const www = path.join(work, "www");
  mkdirSync(www);
  symlinkSync(STATIC, path.join(www, "ide"));
  symlinkSync(path.join(root, "bench/road"), path.join(www, "floor"));
  symlinkSync(project, path.join(www, "project"));
  // The same bytes a PTY gives `cat` of the mebibyte file, and the marker line after them.
  const text = readFileSync(path.join(project, MEBIBYTE_FILE), "utf8").replaceAll("\n", "\r\n");
  mkdirSync(path.join(work, "pty-bytes"));
  symlinkSync(path.join(work, "pty-bytes"), path.join(www, "pty-bytes"));
  for (let run = 0; run < options.runs; run++) {
    writeFileSync(path.join(work, "pty-bytes", `run${run}.txt`), text + `road_end${run}\r\n`);
  }
  return www;
}

// The server's environment, its home holding the project as the active one.
function roadEnv() {
  const env = serverEnv(home);
  // Every shell of the run, ours and the bare one, prompts with "$ " only.
  writeFileSync(path.join(home, ".bash_profile"), "PS1='$ '\n");
  activate(env, project);
  return env;
}

async function startPtySocket(env) {
  const child = spawn("/usr/bin/python3", [path.join(root, "bench/road/pty_socket.py"), "bash", "-l", "-i"],
                      { cwd: project, env, stdio: ["ignore", "pipe", "inherit"] });
  const port = await new Promise((resolve, reject) => {
    child.stdout.once("data", (chunk) => resolve(Number(String(chunk).trim())));
    child.once("exit", (code) => reject(new Error("pty_socket.py exited " + code)));
  });
  return { port, stop: () => child.kill("SIGTERM") };
}

async function api(url, method, route) {
  const reply = await fetch(url + route, { method, body: method === "POST" ? "{}" : undefined,
                                           headers: { "Content-Type": "application/json", ...authorization } });
  if (!reply.ok) throw new Error(`${method} ${route}: ${reply.status} ${await reply.text()}`);
  return reply.json();
}

// The code app's worker: the process below the server named code-zov-worker.
function workerPid(serverPid) {
  const parents = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      parents.set(Number(name), { parent: Number(fields[1]), comm: stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")")) });
    } catch {
      // gone meanwhile
    }
  }
  const below = (pid) => { for (let p = pid; p > 1; p = parents.get(p)?.parent ?? 0) if (p === serverPid) return true; return false; };
  for (const [pid, { comm }] of parents) if (comm === "code-zov-worker" && below(pid)) return pid;
  return null;
}

function rssKiB(pid) {
  const found = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, "utf8"));
  return Number(found[1]);
}

async function quitApp(url, serverPid) {
  await api(url, "POST", "/api/apps/code_zov/quit");
  const deadline = Date.now() + WAIT;
  while (workerPid(serverPid) !== null) {
    if (Date.now() > deadline) throw new Error("the worker did not stop");
    await sleep(50);
  }
}

const FLOOR_LINES = ".editor-host .view-lines";
const ideFrame = (page) => page.frames().find((frame) => frame.url().includes("/api/app/code_zov/static/index.html"));
const abs = (rel) => path.join(project, rel);
const ideLines = (rel) => `#editor[data-active-path="${abs(rel)}"] .editor-host:not([hidden]) .view-lines`;

const monotonic = () => Number(process.hrtime.bigint()) / 1e6;
// The first line of a file in `lines` (the editor's), as the driver finds it visible.
const firstLine = (lines, marker) => lines.getByText(marker).first();

class Road {
  constructor(browser, url, floorUrl, ptyPort, serverPid) {
    Object.assign(this, { browser, url, floorUrl, ptyPort, serverPid });
  }

  async context() {
    return this.browser.newContext({ viewport: VIEWPORT });
  }

  // The IDE in a new context until the file is shown and editable: its tab restored (clicked when
  // another one is shown), else opened from the tree. A worker that does not run is started as a
  // person starts it, from the index's link. Returns [page, whether a tab or the tree was clicked].
  async navigate(rel, marker, { fromIndex = false } = {}) {
    const page = await (await this.context()).newPage();
    const ide = page.frameLocator("iframe.app-frame");
    if (fromIndex) {
      await page.goto(this.url + "/");
      await page.getByRole("link", { name: "Code", exact: true }).click({ timeout: WAIT });
    } else {
      await page.goto(this.url + "/app/code_zov");
    }
    const tab = ide.locator(`.tab[data-path="${abs(rel)}"]`);
    const clicked = await this.openInTree(ide, rel, tab);
    await ide.locator(ideLines(rel)).getByText(marker).first().waitFor({ timeout: WAIT });
    return [page, clicked];
  }

  // The navigation and reload rows, timed as a person's wait is timed from outside the page: by this
  // driver (Playwright, which follows every request of the page as it does), in a new browser context,
  // from the call that opens the window to the file's first line visible, the file's row in the tree
  // clicked as soon as it shows. A worker that does not run is started from the index's link.
  // Returns { page, took, loaded: when the call returned, clicked: when the click did }.
  async openTimed(rel, marker, { fromIndex = false } = {}) {
    const page = await (await this.context()).newPage();
    const ide = page.frameLocator("iframe.app-frame");
    const started = monotonic();
    if (fromIndex) {
      await page.goto(this.url + "/");
      await page.getByRole("link", { name: "Code", exact: true }).click({ timeout: WAIT });
    } else {
      await page.goto(this.url + "/app/code_zov");
    }
    const loaded = monotonic() - started;
    await ide.locator(`.tree-row[data-rel="${rel}"]`).click({ timeout: WAIT });
    const clicked = monotonic() - started;
    await firstLine(ide.locator(ideLines(rel)), marker).waitFor({ timeout: WAIT });
    return { page, took: monotonic() - started, loaded, clicked };
  }

  // The floor page in a new context, timed as `openTimed` is. Returns { page, took }.
  async openFloorTimed(rel, marker) {
    const page = await (await this.context()).newPage();
    const started = monotonic();
    await page.goto(`${this.floorUrl}/floor/floor.html?${new URLSearchParams({ file: "/project/" + rel })}`);
    await firstLine(page.locator(FLOOR_LINES), marker).waitFor({ timeout: WAIT });
    return { page, took: monotonic() - started };
  }

  // A page of `openTimed` (ours) or `openFloorTimed` reloaded, once settled, from the call to its file's
  // first line visible again; nothing is clicked (ours restores its tab). Returns { took, loaded }.
  async reloadTimed(page, rel, marker, ours) {
    // A page a person reloads has finished starting (the IDE page's terminal and grammars come after
    // its file).
    await sleep(1000);
    const lines = ours ? page.frameLocator("iframe.app-frame").locator(ideLines(rel)) : page.locator(FLOOR_LINES);
    const started = monotonic();
    await page.reload();
    const loaded = monotonic() - started;
    await firstLine(lines, marker).waitFor({ timeout: WAIT });
    return { took: monotonic() - started, loaded };
  }

  async openInTree(ide, rel, tab) {
    const parts = rel.split("/");
    const first = ide.locator(`.tree-row[data-rel="${parts[0]}"]`);
    await Promise.any([tab.waitFor({ timeout: WAIT }), first.waitFor({ timeout: WAIT })]);
    if (await tab.count()) {
      // Open already (the worker keeps a project's tabs), but this new window may show another one.
      if ((await tab.getAttribute("aria-selected")) === "true") return false;
      await tab.click({ timeout: WAIT });
      return true;
    }
    for (let i = 1; i < parts.length; i++) {
      const dir = ide.locator(`.tree-row[data-rel="${parts.slice(0, i).join("/")}"]`);
      if ((await dir.getAttribute("aria-expanded", { timeout: WAIT })) !== "true") await dir.click({ timeout: WAIT });
    }
    await ide.locator(`.tree-row[data-rel="${rel}"]`).click({ timeout: WAIT });
    return true;
  }

  // The floor page from nginx in a new context until its file is shown. Returns [page].
  async floorPage(rel, marker, pty = false) {
    const page = await (await this.context()).newPage();
    const query = new URLSearchParams({ file: "/project/" + rel, ...(pty ? { pty: String(this.ptyPort) } : {}) });
    await page.goto(`${this.floorUrl}/floor/floor.html?${query}`);
    await page.locator(FLOOR_LINES).getByText(marker).first().waitFor({ timeout: WAIT });
    await page.locator("body[data-state=ready]").waitFor({ timeout: WAIT });
    return [page];
  }

  async close(page) {
    await page.context().close();
  }
}

// Keystrokes typed one at a time into `target` (a frame), each timed from its event to its character
// drawn in `selector`: a line starts with an untimed tag that makes it unique on screen, then
// `count` letters are timed; `between(line)` moves to a fresh line. Returns the latencies in ms.
async function timedKeys(page, target, selector, run, count, between) {
  await target.evaluate(installProbe);
  const samples = [];
  for (let line = 0; samples.length < count; line++) {
    await between(line);
    const tag = `r${run}l${line}x`;
    await page.keyboard.type(tag);
    await target.waitForFunction(([sel, text]) => document.querySelector(sel).textContent.includes(text), [selector, tag],
                                 { timeout: WAIT });
    let text = tag;
    for (let i = 0; i < 16 && samples.length < count; i++) {
      text += LETTERS[i];
      await target.evaluate(([sel, expected]) => globalThis.__road.arm(sel, expected), [selector, text]);
      await page.keyboard.press(LETTERS[i]);
      samples.push(await target.evaluate(() => globalThis.__road.result));
      // A typist's pace, and a pause now and then (the page's debounced work happens in them).
      await sleep(i === 7 ? 400 : 40);
    }
  }
  return samples;
}

const EDITOR_LINES = ".editor-host:not([hidden]) .view-lines";
const TERMINAL_ROWS = ".terminal-pane:not([hidden]) .xterm-rows";
const FLOOR_ROWS = ".terminal-host .xterm-rows";

async function editorKeys(page, target, run) {
  await target.locator(EDITOR_LINES).first().click();
  await page.keyboard.press("Control+End");
  return timedKeys(page, target, EDITOR_LINES, run, KEYS_PER_RUN, async () => {
    await page.keyboard.press("Escape");
    await page.keyboard.press("Enter");
  });
}

// The worker remembers where each file was last scrolled to, and a new window opens it there: the
// file in front is brought back to its first line and the worker told so (the page's own report of
// the scroll follows after its pause, and says the same), so the next window opens it at its start.
async function scrollHome(page, frame, rel) {
  await page.keyboard.press("Escape");
  await page.keyboard.press("Control+Home");
  await sleep(1000);
  await uiRequest(frame, "ui.host.state.fileScroll.update", { path: abs(rel), scroll_line: 1 });
}

// The xterm's screen takes the clicks that focus it.
const screenOf = (rows) => rows.replace(".xterm-rows", ".xterm-screen");

async function terminalKeys(page, target, selector, run) {
  await target.locator(screenOf(selector)).first().click();
  return timedKeys(page, target, selector, run, KEYS_PER_RUN, async () => {
    await page.keyboard.press("Control+u");
    await page.keyboard.press("Control+l");
    await sleep(200);
  });
}

async function terminalReady(ide) {
  await ide.locator('.terminal-pane:not([hidden])[data-state="live"]').waitFor({ timeout: WAIT });
}

// `cat` of the mebibyte file in the page's terminal, from Enter to the marker printed after it drawn.
async function terminalMebibyte(page, target, run) {
  await target.locator(screenOf(TERMINAL_ROWS)).first().click();
  // What the keystroke rows left on the command line goes first.
  await page.keyboard.press("Control+u");
  await page.keyboard.press("Control+l");
  await target.evaluate(installProbe);
  await page.keyboard.type(`cat ${abs(MEBIBYTE_FILE)}; printf 'road_%s\\n' end${run}`);
  await target.waitForFunction((sel) => document.querySelector(sel).textContent.includes("road_%s"), TERMINAL_ROWS,
                               { timeout: WAIT });
  await target.evaluate(([sel, expected]) => globalThis.__road.arm(sel, expected), [TERMINAL_ROWS, `road_end${run}`]);
  await page.keyboard.press("Enter");
  return target.evaluate(() => globalThis.__road.result);
}

async function floorMebibyte(page, floorUrl, run) {
  await page.evaluate(installProbe);
  return page.evaluate(async ([url, sel, expected]) => {
    const bytes = await globalThis.floor.fetchBytes(url);
    return globalThis.__road.written(sel, expected, () => globalThis.floor.write(bytes));
  }, [`${floorUrl}/pty-bytes/run${run}.txt`, FLOOR_ROWS, `road_end${run}`]);
}

// The page's own "/ui_ipc" connection, from inside the IDE's frame.
async function uiRequest(frame, method, params) {
  return frame.evaluate(async ([name, values]) => {
    const { ui } = await import("./bundle/main.mjs");
    return ui.request(name, values, 120_000);
  }, [method, params]);
}

// `rel` shown in the editor, then the editor's Run button clicked; the click event's time is kept in the
// frame (`__clicked`, the frame's clock) and returned as wall-clock ms, the clock the program stamps.
async function clickRun(road, ide, frame, rel) {
  await road.openInTree(ide, rel, ide.locator(`.tab[data-path="${abs(rel)}"]`));
  await ide.locator(`#editor[data-active-path="${abs(rel)}"]`).waitFor({ timeout: WAIT });
  await frame.evaluate(() => {
    globalThis.__clicked = 0;
    addEventListener("click", (event) => { globalThis.__clicked = event.timeStamp; }, { capture: true, once: true });
  });
  await ide.getByRole("button", { name: "Run", exact: true }).click();
  return frame.evaluate(() => performance.timeOrigin + globalThis.__clicked);
}

function waitStamp(file) {
  const deadline = Date.now() + WAIT;
  return (async () => {
    for (;;) {
      try {
        const text = readFileSync(file, "utf8");
        if (text) return BigInt(text);
      } catch {
        // not yet written
      }
      if (Date.now() > deadline) throw new Error("the program never ran");
      await sleep(2);
    }
  })();
}

function direct(...args) {
  return Number(sh("/usr/bin/python3", [path.join(root, "bench/road/direct.py"), ...args], { cwd: project })) / 1e6;
}

// A benchmark of its own (search_page.mjs, scm_page.mjs) run once with `runs`; its output.
function nodeBench(script, args, env = {}) {
  return sh(process.execPath, [path.join(root, "bench", script), ...args], { cwd: root, env: { ...process.env, ...env } });
}

// `label`'s figure in ms on the line of `out` that starts (after blanks) with `start`.
function figure(out, start, label) {
  const line = out.split("\n").find((one) => one.trimStart().startsWith(start));
  const found = line && new RegExp(label + "\\s+(?:p50\\s+)?([\\d.]+|NaN) ms").exec(line);
  if (!found) throw new Error(`no "${label}" on "${start}":\n${out}`);
  return Number(found[1]);
}

// bench/adapter_rpc.py once: { ping, pingFloor, burst, burstFloor } in ms.
function adapterRun() {
  const out = sh("/usr/bin/python3", [path.join(root, "bench/adapter_rpc.py"), "2000"], { cwd: root });
  const field = (label, index) => {
    const line = out.split("\n").find((one) => one.startsWith(label));
    if (!line) throw new Error("adapter_rpc.py printed no " + label + ":\n" + out);
    return Number(line.slice(label.length).trim().split(/\s+/)[index]);
  };
  return { ping: field("adapter_rpc to node, 1 outstanding", 1) / 1000,
           pingFloor: field("msgpack echo child, 1 outstanding", 1) / 1000,
           burst: field("adapter write to last dispatch", 0), burstFloor: field("python3-msgpack Unpacker, same bytes", 0) };
}

const table = [];
function report(name, ours, floor, goal, note = "") {
  const ratio = ours / floor;
  const met = goal(ours, floor, ratio);
  table.push({ name, ours, floor, ratio, goal: goal.text, met, note });
  console.error(`  ${name}: ours ${ours.toPrecision(4)}, floor ${floor.toPrecision(4)}, ratio ${ratio.toFixed(2)}${note ? " " + note : ""}`);
}
const atMost = (limit) => Object.assign((o, f, ratio) => ratio <= limit, { text: `<= ${limit}x` });
const plus = (ms) => Object.assign((o, f) => o <= f + ms, { text: `<= floor + ${ms} ms` });
const both = (a, b) => Object.assign((o, f, r) => a(o, f, r) && b(o, f, r), { text: `${a.text}, ${b.text}` });
const under = (ms) => Object.assign((o) => o <= ms, { text: `<= ${ms} ms` });

function printTable(load) {
  const lines = [`road: ${options.runs} runs, medians; load average ${load}`,
                 "| row | ours | floor | ours/floor | goal | met |", "| --- | --- | --- | --- | --- | --- |"];
  const number = (value) => (value >= 100 ? value.toFixed(0) : value >= 1 ? value.toFixed(1) : value.toPrecision(2));
  for (const row of table) {
    lines.push(`| ${row.name}${row.note ? " (" + row.note + ")" : ""} | ${number(row.ours)} | ${number(row.floor)} | ` +
               `${row.ratio.toFixed(2)} | ${row.goal} | ${row.met ? "yes" : "no"} |`);
  }
  console.log(lines.join("\n"));
}

const loadAverage = () => readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ");

async function main() {
  const webPort = await freePort();
  makeProject(webPort);
  const env = roadEnv();
  const nginx = await startNginx(makeFloorRoot(), work);
  const pty = await startPtySocket(env);
  const server = await startServer(env);
  const url = server.url;
  const browser = await launchBrowser();
  const road = new Road(browser, url, nginx.url, pty.port, server.pid);
  const loads = [loadAverage()];
  try {
    // One visit first, so the browsers' and the server's first-use costs are not any run's; it leaves
    // the navigation rows' file in front.
    await road.close((await road.navigate(PAGE_FILE, PAGE_FIRST_LINE))[0]);
    await road.close((await road.floorPage(PAGE_FILE, PAGE_FIRST_LINE))[0]);
    if (wanted("nav-cold") || wanted("nav-warm")) {
      const cold = [];
      const warm = [];
      const floor = [];
      for (let run = 0; run < options.runs; run++) {
        if (wanted("nav-cold")) {
          await quitApp(url, server.pid);
          const opened = await road.openTimed(PAGE_FILE, PAGE_FIRST_LINE, { fromIndex: true });
          cold.push(opened.took);
          await road.close(opened.page);
        }
        const opened = await road.openTimed(PAGE_FILE, PAGE_FIRST_LINE);
        warm.push(opened);
        await road.close(opened.page);
        const floorOpened = await road.openFloorTimed(PAGE_FILE, PAGE_FIRST_LINE);
        floor.push(floorOpened.took);
        await road.close(floorOpened.page);
      }
      const of = (key) => median(warm.map((one) => one[key]));
      if (cold.length) report("navigation to an editable file, worker not running (ms)", median(cold), median(floor),
                              both(under(1500), atMost(2)), "clicks included");
      report("navigation, worker running, new context (ms)", of("took"), median(floor), atMost(1.3), "clicks included");
      console.error(`  navigation: the page loaded ${of("loaded").toFixed(0)} ms after the call, the row clicked ` +
                    `${of("clicked").toFixed(0)} ms`);
    }

    if (wanted("reload")) {
      const ours = [];
      const floor = [];
      for (let run = 0; run < options.runs; run++) {
        const opened = await road.openTimed(PAGE_FILE, PAGE_FIRST_LINE);
        ours.push(await road.reloadTimed(opened.page, PAGE_FILE, PAGE_FIRST_LINE, true));
        await road.close(opened.page);
        const floorOpened = await road.openFloorTimed(PAGE_FILE, PAGE_FIRST_LINE);
        floor.push(await road.reloadTimed(floorOpened.page, PAGE_FILE, PAGE_FIRST_LINE, false));
        await road.close(floorOpened.page);
      }
      const of = (runs, key) => median(runs.map((one) => one[key]));
      report("reload with a file open, worker running (ms)", of(ours, "took"), of(floor, "took"), atMost(1.3));
      console.error(`  reload: ours loaded ${of(ours, "loaded").toFixed(0)} ms after the call, the floor ` +
                    `${of(floor, "loaded").toFixed(0)} ms`);
    }

    if (wanted("editor-keys")) {
      const p50 = [[], []];
      const p99 = [[], []];
      for (let run = 0; run < options.runs; run++) {
        const [page] = await road.navigate(EDIT_FILE, "function_edit_0(");
        const ours = await editorKeys(page, ideFrame(page), run);
        await scrollHome(page, ideFrame(page), EDIT_FILE);
        await road.close(page);
        const [floorPage] = await road.floorPage(EDIT_FILE, "function_edit_0(");
        const floor = await editorKeys(floorPage, floorPage.mainFrame(), run);
        await road.close(floorPage);
        for (const [index, samples] of [ours, floor].entries()) {
          p50[index].push(percentile(samples, 0.5));
          p99[index].push(percentile(samples, 0.99));
        }
      }
      report("editor keystroke to character drawn, p50 (ms)", median(p50[0]), median(p50[1]), Object.assign(() => true, { text: "" }));
      report("editor keystroke to character drawn, p99 (ms)", median(p99[0]), median(p99[1]), plus(8));
    }

    if (wanted("terminal-keys") || wanted("terminal-1mib")) {
      const keys = { p50: [[], []], p99: [[], []] };
      const mebibyte = [[], []];
      for (let run = 0; run < options.runs; run++) {
        const [page] = await road.navigate(MAIN_FILE, "hello road");
        const ide = page.frameLocator("iframe.app-frame");
        await terminalReady(ide);
        const [floorPage] = await road.floorPage(MAIN_FILE, "hello road", true);
        if (wanted("terminal-keys")) {
          const ours = await terminalKeys(page, ideFrame(page), TERMINAL_ROWS, run);
          const floor = await terminalKeys(floorPage, floorPage.mainFrame(), FLOOR_ROWS, run);
          for (const [index, samples] of [ours, floor].entries()) {
            keys.p50[index].push(percentile(samples, 0.5));
            keys.p99[index].push(percentile(samples, 0.99));
          }
        }
        if (wanted("terminal-1mib")) {
          mebibyte[0].push(await terminalMebibyte(page, ideFrame(page), run));
          mebibyte[1].push(await floorMebibyte(floorPage, road.floorUrl, run));
        }
        await road.close(page);
        await road.close(floorPage);
      }
      if (wanted("terminal-keys")) {
        report("terminal keystroke to echo drawn, p50 (ms)", median(keys.p50[0]), median(keys.p50[1]), atMost(1.5));
        report("terminal keystroke to echo drawn, p99 (ms)", median(keys.p99[0]), median(keys.p99[1]), atMost(2));
      }
      if (wanted("terminal-1mib")) {
        report("1 MiB of terminal output to the last line drawn (ms)", median(mebibyte[0]), median(mebibyte[1]), atMost(2));
      }
    }

    if (wanted("open-large")) {
      const ours = [];
      const floor = [];
      for (let run = 0; run < options.runs; run++) {
        const [page] = await road.navigate(MAIN_FILE, "hello road");
        const frame = ideFrame(page);
        await frame.evaluate(installProbe);
        await frame.evaluate(([sel, text]) => globalThis.__road.arm(sel, text, "click"), [EDITOR_LINES, LARGE_FIRST_LINE]);
        const ide = page.frameLocator("iframe.app-frame");
        await ide.locator(`.tree-row[data-rel="${LARGE_FILE}"]`).click();
        ours.push(await frame.evaluate(() => globalThis.__road.result));
        // Closed again, so the next run opens it anew rather than showing the tab the worker keeps.
        await ide.locator(`.tab[data-path="${abs(LARGE_FILE)}"] .tab-close`).click();
        await ide.locator(`.tab[data-path="${abs(LARGE_FILE)}"]`).waitFor({ state: "detached", timeout: WAIT });
        await road.close(page);
        const [floorPage] = await road.floorPage(MAIN_FILE, "hello road");
        await floorPage.evaluate(installProbe);
        await floorPage.evaluate(([sel, text, file]) => {
          document.getElementById("open").dataset.url = file;
          globalThis.__road.arm(sel, text, "click");
        }, [EDITOR_LINES, LARGE_FIRST_LINE, "/project/" + LARGE_FILE]);
        await floorPage.locator("#open").click();
        floor.push(await floorPage.evaluate(() => globalThis.__road.result));
        await road.close(floorPage);
      }
      report("a 10,000-line file from a tree click to its text drawn (ms)", median(ours), median(floor), atMost(1.5));
    }

    if (wanted("play") || wanted("launch")) {
      const [page] = await road.navigate("once.py", "time_ns");
      const frame = ideFrame(page);
      const ide = page.frameLocator("iframe.app-frame");
      const stamp = path.join(work, "stamp");
      const status = ide.locator('.status-item[data-part="run"]');
      const play = [[], []];
      const launch = [[], []];
      for (let run = 0; run < options.runs; run++) {
        if (wanted("play")) {
          rmSync(stamp, { force: true });
          const clicked = await clickRun(road, ide, frame, "once.py");
          play[0].push(Number(await waitStamp(stamp)) / 1e6 - clicked);
          await uiRequest(frame, "ui.host.runProfile.stop", { profileId: "once" });
          play[1].push(direct("popen", abs("once.py"), path.join(work, "stamp-direct")));
        }
        if (wanted("launch")) {
          await clickRun(road, ide, frame, "web.py");
          // Play clears the run's status line at once and says where the page is when its URL answers.
          launch[0].push(await frame.waitForFunction(() => {
            const said = document.querySelector('.status-item[data-part="run"]').textContent !== "";
            return said && performance.now() - globalThis.__clicked;
          }, null, { timeout: WAIT, polling: "raf" }).then((handle) => handle.jsonValue()));
          if ((await status.getAttribute("data-kind")) === "error") throw new Error("Play: " + (await status.textContent()));
          await uiRequest(frame, "ui.host.runProfile.stop", { profileId: "web" });
          const profiles = JSON.parse(readFileSync(path.join(project, ".code_zov/run_profiles.json"), "utf8"));
          const web = profiles.find((one) => one.profileId === "web");
          launch[1].push(direct("url", String(web.port), ...web.exec.split(" ")));
        }
      }
      await road.close(page);
      if (wanted("play")) report("Play to the first output line (ms)", median(play[0]), median(play[1]), plus(300));
      if (wanted("launch")) report("launch to URL ready (ms)", median(launch[0]), median(launch[1]), atMost(1.5));
    }

    if (wanted("adapter")) {
      const results = Array.from({ length: options.runs }, () => adapterRun());
      const of = (key) => median(results.map((one) => one[key]));
      report("adapter request p50 (ms)", of("ping"), of("pingFloor"), atMost(2), "floor/ours >= 0.5");
      report("10,000 adapter pushes (ms)", of("burst"), of("burstFloor"), atMost(2), "floor/ours >= 0.5");
    }

    if (wanted("search")) {
      // The Search view over a copy of node_modules against rg with the same options (the p50 of `runs`).
      const out = nodeBench("search_page.mjs", [String(options.runs)], { ONLY: "search" });
      for (const name of ["rare literal", "literal, case-sensitive", "regex", "literal in *.js"]) {
        const first = figure(out, name, "first row");
        report(`search, ${name}: last row (ms)`, figure(out, name, "last row"), figure(out, name, "rg"), atMost(1.5),
               `first row ${Number.isNaN(first) ? "none" : first.toFixed(0) + " ms"}`);
      }
    }

    if (wanted("git")) {
      // The Source Control view listed again on 100,000 files with 1,000 changed (the p50 of `runs`).
      const out = nodeBench("scm_page.mjs", [String(options.runs)]);
      report("git view listed, 100,000 files, 1,000 changes (ms)", figure(out, "Source Control listed again", "shown\\)"),
             figure(out, "Source Control listed again", "porcelain=v2"), atMost(1.5));
    }

    if (wanted("rss")) await memoryRow(road, url, server.pid);
    loads.push(loadAverage());
  } finally {
    await browser.close();
    await server.stop();
    pty.stop();
    await nginx.stop();
    rmSync(work, { recursive: true, force: true });
  }
  printTable(loads.join(" / "));
}

// The worker started afresh and idle with the page open, then 10 tabs, 3 terminals and typing in
// turn in each tab (and now and then a command in a terminal) for `minutes`; RSS sampled every 30 s.
async function memoryRow(road, url, serverPid) {
  await quitApp(url, serverPid);
  const [page] = await road.navigate(MAIN_FILE, "hello road", { fromIndex: true });
  const ide = page.frameLocator("iframe.app-frame");
  await terminalReady(ide);
  await sleep(10_000);
  const pid = workerPid(serverPid);
  const idle = rssKiB(pid);
  for (const file of TAB_FILES) await road.openInTree(ide, file, ide.locator(`.tab[data-path="${abs(file)}"]`));
  for (let i = 0; i < 2; i++) {
    await ide.getByRole("button", { name: "New Terminal", exact: true }).first().click();
  }
  await ide.locator(".terminal-tab").nth(2).waitFor({ timeout: WAIT });
  const samples = [];
  const started = Date.now();
  const end = started + options.minutes * 60_000;
  let next = started;
  for (let round = 0; Date.now() < end; round++) {
    if (Date.now() >= next) {
      samples.push({ at: (Date.now() - started) / 1000, rss: rssKiB(pid) });
      next += 30_000;
    }
    const file = TAB_FILES[round % TAB_FILES.length];
    await ide.locator(`.tab[data-path="${abs(file)}"]`).click();
    await ide.locator(EDITOR_LINES).first().click();
    await page.keyboard.press("Control+End");
    await page.keyboard.press("Enter");
    await page.keyboard.type(`value_${round} = ${round}`, { delay: 60 });
    if (round % 10 === 9) {
      await ide.locator(".terminal-tab").nth(round % 3).click();
      await ide.locator(screenOf(TERMINAL_ROWS)).first().click();
      await page.keyboard.type("ls -l | tail -3\n", { delay: 40 });
    }
  }
  samples.push({ at: (Date.now() - started) / 1000, rss: rssKiB(pid) });
  await road.close(page);
  const last = samples.at(-1).rss;
  const window = Math.min(300, (samples.at(-1).at) / 2);
  const before = samples.filter((one) => one.at <= samples.at(-1).at - window).at(-1) || samples[0];
  const growth = (last - before.rss) / 1024;
  console.error(`  RSS samples (s, MiB): ${samples.map((one) => `${one.at.toFixed(0)}:${(one.rss / 1024).toFixed(1)}`).join(" ")}`);
  report(`worker RSS after ${options.minutes} min (MiB)`, last / 1024, idle / 1024, atMost(2),
         `${growth >= 0 ? "+" : ""}${growth.toFixed(1)} MiB in the last ${(window / 60).toFixed(1)} min`);
}

await main();
