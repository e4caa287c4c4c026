// What the IDE page's benchmarks share: the repository's own build of zov-server started with the
// code app on a project of a work folder, the project made the active one first, and a command run to
// its end.
import { chromium } from "playwright-core";
import { spawn, spawnSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const build = process.env.BUILD_DIR || path.join(root, "build");

export const p50 = (values) => [...values].sort((a, b) => a - b)[Math.floor((values.length - 1) / 2)];
export const ms = (value) => value.toFixed(1) + " ms";

export function sh(cmd, args, options = {}) {
  const out = spawnSync(cmd, args, { encoding: "utf8", maxBuffer: 1 << 28, ...options });
  if (out.status !== 0) throw new Error(`${cmd} ${args.join(" ")}: ${out.stderr}`);
  return out.stdout;
}

// The server's environment with its home in `work`, the code app's worker on PATH, `project` active.
function serverEnv(work, project) {
  const env = { ...process.env, HOME: path.join(work, "home"), ZOV_SERVER_PORT: "0", NO_COLOR: "1",
                ZOV_SERVER_APP_ROOTS: path.join(root, "app/apps"),
                PATH: `${path.join(build, "worker")}:${process.env.PATH}` };
  mkdirSync(env.HOME, { recursive: true });
  const script = "from app.apps.code_zov.history_store import HistoryStore\nimport sys\n" +
                 "h = HistoryStore()\nh.touch_project(sys.argv[1])\nh.set_active_project(sys.argv[1])\n";
  sh("/usr/bin/python3", ["-c", script, project], { cwd: root, env: { ...env, PYTHONPATH: root } });
  return env;
}

async function startServer(env) {
  const server = spawn(path.join(build, "server/zov-server"), [], { cwd: root, env, stdio: ["ignore", "pipe", "pipe"] });
  server.stderr.resume();
  const port = await new Promise((resolve, reject) => {
    let text = "";
    server.stdout.on("data", (chunk) => {
      text += chunk;
      const found = /starting ZOV framework server bind_addresses=\["[^"]*:(\d+)"/.exec(text);
      if (found) resolve(Number(found[1]));
    });
    server.on("exit", (code) => reject(new Error("zov-server exited " + code)));
  });
  return { server, url: `http://127.0.0.1:${port}` };
}

async function stopServer(server) {
  server.kill("SIGTERM");
  await new Promise((resolve) => server.once("exit", resolve));
}

// The server on `project` with the code app opened, and a headless chromium: { server, url, browser }.
export async function startCodeApp(work, project) {
  const { server, url } = await startServer(serverEnv(work, project));
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium",
                                          args: ["--headless", "--no-sandbox", "--disable-gpu"] });
  const started = { server, url, browser };
  const opened = await fetch(url + "/api/apps/code_zov/open", { method: "POST", body: "{}",
                                                                headers: { "Content-Type": "application/json" } });
  if (!opened.ok) {
    const why = await opened.text();
    await stopCodeApp(started);
    throw new Error("open: " + why);
  }
  return started;
}

export async function stopCodeApp({ server, browser }) {
  await browser.close();
  await stopServer(server);
}
