// A second headless chromium driven over the DevTools protocol alone, through the pipe it is started
// with: no domain is enabled but the page's own, so the browser reports nothing of its requests, as a
// person's browser does not (a harness that follows every request, as Playwright does, adds its cost
// to each of them, and the IDE page makes many more than the floor page). Windows are fresh browser
// contexts; a window's page is read with `Runtime.evaluate` only.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

const CHROMIUM = "/usr/bin/chromium";
const WAIT = 300_000;

class Connection {
  constructor(child) {
    this.child = child;
    this.next = 1;
    this.pending = new Map();
    let buffered = "";
    child.stdio[4].on("data", (chunk) => {
      buffered += chunk.toString("utf8");
      for (let end = buffered.indexOf("\0"); end >= 0; end = buffered.indexOf("\0")) {
        const message = JSON.parse(buffered.slice(0, end));
        buffered = buffered.slice(end + 1);
        const waiting = message.id && this.pending.get(message.id);
        if (!waiting) continue;
        this.pending.delete(message.id);
        if (message.error) waiting.reject(new Error(`${waiting.method}: ${message.error.message}`));
        else waiting.resolve(message.result);
      }
    });
  }

  send(method, params = {}, sessionId = undefined) {
    const id = this.next++;
    const message = { id, method, params, ...(sessionId ? { sessionId } : {}) };
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject, method });
      this.child.stdio[3].write(JSON.stringify(message) + "\0");
    });
  }
}

// One browser context with one page of `width` x `height`.
class Window {
  constructor(connection, contextId, targetId, sessionId) {
    Object.assign(this, { connection, contextId, targetId, sessionId });
  }

  send(method, params) {
    return this.connection.send(method, params, this.sessionId);
  }

  // The value of `expression` in the page's top document.
  async evaluate(expression) {
    const { result, exceptionDetails } = await this.send("Runtime.evaluate", { expression, returnByValue: true, awaitPromise: true });
    if (exceptionDetails) throw new Error(`${expression}: ${exceptionDetails.exception?.description || exceptionDetails.text}`);
    return result.value;
  }

  // `fn(args)` in every document of the window before its own scripts run.
  async addInitScript(fn, args) {
    await this.send("Page.addScriptToEvaluateOnNewDocument", { source: `(${fn})(${JSON.stringify(args)});` });
  }

  navigate(url) {
    return this.send("Page.navigate", { url });
  }

  reload() {
    return this.send("Page.reload", {});
  }

  // Polls `expression` every 20 ms until it is truthy; its value.
  async until(expression, what) {
    const deadline = Date.now() + WAIT;
    for (;;) {
      const value = await this.evaluate(expression).catch(() => null);
      if (value) return value;
      if (Date.now() > deadline) throw new Error("never: " + what);
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  }

  async close() {
    await this.connection.send("Target.disposeBrowserContext", { browserContextId: this.contextId });
  }
}

// `cookies`: what every window holds (CDP's Network.CookieParam, with `url`).
export async function launchBare({ width, height, cookies = [] }) {
  const profile = mkdtempSync(path.join(tmpdir(), "zov-road-chromium-"));
  const child = spawn(CHROMIUM, ["--headless", "--no-sandbox", "--disable-gpu", "--remote-debugging-pipe", "--no-first-run",
                                 "--no-default-browser-check", `--user-data-dir=${profile}`, "about:blank"],
                      { stdio: ["ignore", "ignore", "ignore", "pipe", "pipe"] });
  const exited = new Promise((resolve) => child.once("exit", resolve));
  const connection = new Connection(child);
  await connection.send("Browser.getVersion");
  return {
    async newWindow() {
      const { browserContextId } = await connection.send("Target.createBrowserContext", { disposeOnDetach: false });
      if (cookies.length) await connection.send("Storage.setCookies", { cookies, browserContextId });
      const { targetId } = await connection.send("Target.createTarget", { url: "about:blank", browserContextId, width, height });
      const { sessionId } = await connection.send("Target.attachToTarget", { targetId, flatten: true });
      const window = new Window(connection, browserContextId, targetId, sessionId);
      await window.send("Page.enable");
      // The page's own size, as Playwright's viewport gives it (the target's size holds the window's too).
      await window.send("Emulation.setDeviceMetricsOverride", { width, height, deviceScaleFactor: 1, mobile: false });
      return window;
    },
    async close() {
      await connection.send("Browser.close").catch(() => {});
      await exited;
      rmSync(profile, { recursive: true, force: true });
    },
  };
}
