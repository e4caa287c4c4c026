// What the IDE page benchmarks share: a zov-server with the code app's worker on PATH (as
// scripts/start starts them) on a project made active in a temporary home, headless chromium, and the
// figures they print. Every server here takes one connection token; the requests here send it and the
// browser's contexts hold it as the cookie the printed URL sets.
import { chromium } from "playwright-core";
import { spawn, spawnSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const build = process.env.BUILD_DIR || path.join(root, "build");

export const p50 = (values) => [...values].sort((a, b) => a - b)[Math.floor((values.length - 1) / 2)];
export const ms = (value) => value.toFixed(1) + " ms";

const token = process.env.ZOV_SERVER_TOKEN || randomBytes(32).toString("hex");
export const authorization = { Authorization: "Bearer " + token };
const serverUrls = new Set();  // the servers started here: a context gets the cookie of each

// `accepted`: the exit statuses that are no failure (rg answers 1 when it found nothing).
export function sh(cmd, args, options = {}, accepted = [0]) {
  const out = spawnSync(cmd, args, { encoding: "utf8", maxBuffer: 1 << 30, ...options });
  if (!accepted.includes(out.status)) throw new Error(`${cmd} ${args.join(" ")}: ${out.stderr}`);
  return out.stdout;
}

// The environment of a server whose home is `home` (made here), on `port` (0: any free one).
export function serverEnv(home, port = 0) {
  mkdirSync(home, { recursive: true });
  return { ...process.env, HOME: home, ZOV_SERVER_PORT: String(port), NO_COLOR: "1", BUILD_DIR: build, ZOV_SERVER_TOKEN: token,
           ZOV_SERVER_APP_ROOTS: path.join(root, "app/apps"), PATH: `${path.join(build, "worker")}:${process.env.PATH}` };
}

// `project` becomes the active project of the server's home, as the app itself records it.
export function activate(env, project) {
  const script = "from app.apps.code_zov.history_store import HistoryStore\nimport sys\n" +
                 "h = HistoryStore()\nh.touch_project(sys.argv[1])\nh.set_active_project(sys.argv[1])\n";
  sh("/usr/bin/python3", ["-c", script, project], { cwd: root, env: { ...env, PYTHONPATH: root } });
}

// The server (zov-server, or `command` that ends in it, such as scripts/start) once it has said its
// port; `pid` is its process, `stop()` ends it.
export async function spawnServer(env, { command = path.join(build, "server/zov-server"), cwd = root } = {}) {
  const server = spawn(command, [], { cwd, env, stdio: ["ignore", "pipe", "pipe"] });
  server.stderr.resume();
  const port = await new Promise((resolve, reject) => {
    let text = "";
    const said = (chunk) => {
      text += chunk;
      const found = /starting ZOV framework server bind_addresses=\["[^"]*:(\d+)"/.exec(text);
      if (!found) return;
      // The rest of its log is not kept (a long run's would grow without end).
      server.stdout.off("data", said);
      server.stdout.resume();
      resolve(Number(found[1]));
    };
    server.stdout.on("data", said);
    server.on("exit", (code) => reject(new Error("zov-server exited " + code)));
  });
  const stop = async () => {
    if (server.exitCode !== null || server.signalCode !== null) return;
    const exited = new Promise((resolve) => server.once("exit", resolve));
    server.kill("SIGTERM");
    await exited;
  };
  const url = `http://127.0.0.1:${port}`;
  serverUrls.add(url);
  return { url, pid: server.pid, stop };
}

// The server with the code app opened; `stop()` ends it.
export async function startServer(env) {
  const started = await spawnServer(env);
  try {
    const opened = await fetch(started.url + "/api/apps/code_zov/open", { method: "POST", body: "{}",
                                                                          headers: { "Content-Type": "application/json", ...authorization } });
    if (!opened.ok) throw new Error("open: " + (await opened.text()));
  } catch (error) {
    await started.stop();
    throw error;
  }
  return started;
}

// The token's cookie of every server started here, as the printed URL sets it.
function serverCookies() {
  return [...serverUrls].map((url) => ({ name: "zov-token-" + new URL(url).port, value: token, url, httpOnly: true, sameSite: "Strict" }));
}

// A browser whose contexts (and pages of their own) hold the token's cookie for every server started here.
export async function launchBrowser() {
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium",
                                          args: ["--headless", "--no-sandbox", "--disable-gpu"] });
  const newContext = browser.newContext.bind(browser);
  browser.newContext = async (options) => {
    const context = await newContext(options);
    await context.addCookies(serverCookies());
    return context;
  };
  browser.newPage = async (options) => {
    const context = await browser.newContext(options);
    const page = await context.newPage();
    page.on("close", () => context.close().catch(() => {}));
    return page;
  };
  return browser;
}
