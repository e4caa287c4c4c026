// What every scenario driving the code app's IDE page shares: the browser, the page inside the app
// shell, the checks that fail a run (console errors, page errors, failed requests, a blank screenshot)
// and the moves a user makes. A driver is run as
//   node <driver>.mjs <scenario> <config json>
// config: {"url", "project", "artifacts", "expectedFailures", "headed", ...}; it prints one JSON line:
// what the scenario saw, the screenshots it wrote, and every problem of the run except those of the
// URL paths the scenario expects to fail. With "headed" the browser has a window on a virtual screen,
// where `session.pressKeys` presses keys as a person's keyboard does. A scenario can ask the test for
// a move of its own (stop the server, start it again): it prints "@ask <name>" and waits for the
// test's line on its standard input.
import { launchChromium } from "./chromium.mjs";
import { headedOn, pressKeys, startDisplay } from "./headed.mjs";
import path from "node:path";
import readline from "node:readline";

export const WAIT = 60_000;

// `what` names what is awaited; as a function it is asked at the timeout, to say what was seen instead.
export function until(predicate, what, timeout = WAIT) {
  const deadline = Date.now() + timeout;
  return (async () => {
    for (;;) {
      const value = await predicate();
      if (value) return value;
      if (Date.now() > deadline) throw new Error("timed out waiting for " + (typeof what === "function" ? await what() : what));
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  })();
}

// The browser and page of the scenario named on the command line; `session.run(scenarios)` runs it,
// prints what it saw and closes the browser.
export async function openSession() {
  const [scenario, configText] = process.argv.slice(2);
  const config = JSON.parse(configText);
  const screen = config.headed ? await startDisplay() : null;
  const browser = await launchChromium(screen ? headedOn(screen.display) : {});
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const seen = { scenario, problems: [], shots: {} };
  const expected = (url) => (config.expectedFailures || []).some((wanted) => new URL(url, config.url).pathname === wanted);
  // While the scenario keeps the server or the worker away, what fails for want of it is expected,
  // a frame sent onto a socket the server has just dropped among it.
  let away = false;
  const unreachable = (text) => away && /ERR_CONNECTION_REFUSED|ERR_CONNECTION_RESET|ERR_EMPTY_RESPONSE|ERR_INCOMPLETE_CHUNKED_ENCODING|ERR_FAILED|WebSocket connection|WebSocket is already in CLOSING or CLOSED state|status of 50[23]/.test(text);
  const watch = (target) => {
    target.on("console", (message) => {
      if (message.type() === "error" && !expected(message.location().url || "") && !unreachable(message.text())) {
        seen.problems.push("console: " + message.text());
      }
    });
    target.on("pageerror", (error) => seen.problems.push("page error: " + error.message));
    target.on("response", (response) => {
      if (response.status() >= 400 && !expected(response.url()) && !unreachable("status of " + response.status())) {
        seen.problems.push(`failed request: ${response.status()} ${response.url()}`);
      }
    });
    target.on("requestfailed", (request) => {
      // A reload or a removed frame aborts what was in flight; that is not a failure of the page.
      const why = request.failure() ? request.failure().errorText : "";
      if (why !== "net::ERR_ABORTED" && !unreachable(why)) seen.problems.push(`failed request: ${why} ${request.url()}`);
    });
  };
  // The test's answers, read only once a scenario asks: a reader left open would keep node running.
  let answers = null;
  watch(page);

  // Distinct colours of a screenshot, counted by the browser itself on a canvas.
  async function colours(png) {
    const probe = await context.newPage();
    try {
      return await probe.evaluate(async (data) => {
        const image = new Image();
        image.src = "data:image/png;base64," + data;
        await image.decode();
        const canvas = new OffscreenCanvas(image.width, image.height);
        const drawing = canvas.getContext("2d");
        drawing.drawImage(image, 0, 0);
        const pixels = drawing.getImageData(0, 0, image.width, image.height).data;
        const found = new Set();
        for (let i = 0; i < pixels.length && found.size < 1000; i += 4) {
          found.add((pixels[i] << 16) | (pixels[i + 1] << 8) | pixels[i + 2]);
        }
        return found.size;
      }, png.toString("base64"));
    } finally {
      await probe.close();
    }
  }

  const session = {
    config, browser, context, page, seen, watch,

    // Failures of what the scenario took away are not problems until it says the page is whole again.
    away(on) {
      away = on;
    },

    // A move the test makes (its answer line is returned).
    async ask(name) {
      if (!answers) {
        const lines = readline.createInterface({ input: process.stdin });
        answers = { lines, next: lines[Symbol.asyncIterator]() };
      }
      console.log("@ask " + name);
      const answer = await answers.next.next();
      if (answer.done) throw new Error("the test gave no answer to " + name);
      return answer.value;
    },

    // The worker killed by the test ("kill"), the page back online once the server has started another.
    async workerKilled() {
      await page.evaluate(() => {
        window.statuses = [];
        const status = document.getElementById("app-status");
        new MutationObserver(() => window.statuses.push(status.textContent))
          .observe(status, { childList: true, characterData: true, subtree: true });
      });
      session.away(true);
      await session.ask("kill");
      await until(() => page.evaluate(() => window.statuses.some((text) => text.includes("starting it again"))),
                  "the page to say the worker stopped");
      await page.locator("#app-root[data-app-state=ready]").waitFor({ timeout: WAIT });
      await session.ide().locator("#ide[data-connection=online]").waitFor({ timeout: WAIT });
      session.away(false);
    },

    async run(scenarios) {
      try {
        if (!scenarios[scenario]) throw new Error("no such scenario: " + scenario);
        await scenarios[scenario]();
      } catch (error) {
        seen.failure = String(error && error.stack || error);
        await session.shot("failure").catch(() => {});
      } finally {
        console.log(JSON.stringify(seen));
        if (answers) answers.lines.close();
        await browser.close();
        if (screen) screen.stop();
      }
    },

    // Keys pressed on the headed browser's window through the X server (see headed.mjs).
    pressKeys: (...keys) => pressKeys(screen.display, ...keys),

    abs: (rel) => path.join(config.project, rel),
    // The IDE inside the app shell's frame, as a locator root and as the frame itself.
    ide: (on = page) => on.frameLocator("iframe.app-frame"),
    ideFrame: (on = page) => on.frames().find((frame) => frame.url().includes("/api/app/code_zov/static/index.html")),

    async shot(name, on = page) {
      const file = path.join(config.artifacts, name + ".png");
      const png = await on.screenshot({ path: file });
      seen.shots[name] = { file, colours: await colours(png) };
    },

    // The screenshot `name` at 1280x800 and 800x600, in the light and the dark theme; the page is left
    // at 1280x800 and light. `atSize(width, height)`, when given, sets the scene again at each size
    // (what was placed at the other size, a menu, is not moved with it).
    async shotSizesAndThemes(name, on = page, atSize = null) {
      for (const [width, height] of [[1280, 800], [800, 600]]) {
        await on.setViewportSize({ width, height });
        if (atSize) await atSize(width, height);
        for (const scheme of ["light", "dark"]) {
          await on.emulateMedia({ colorScheme: scheme });
          await until(async () => (await session.ideFrame(on).evaluate(() => document.documentElement.dataset.themeKind)) === scheme,
                      "the " + scheme + " theme");
          await session.shot(`${name}_${width}x${height}_${scheme}`, on);
        }
      }
      await on.setViewportSize({ width: 1280, height: 800 });
      await on.emulateMedia({ colorScheme: "light" });
    },

    // A second window of the same browser, watched like the first.
    async newPage() {
      const other = await context.newPage();
      watch(other);
      return other;
    },

    async openApp(on = page) {
      await on.goto(config.url + "/app/code_zov");
      await session.ide(on).locator("#editor[data-state=ready]").waitFor({ timeout: WAIT });
    },

    async editorText(on = page) {
      const text = await session.ide(on).locator(".editor-host .view-lines").innerText();
      return text.replace(/\u00a0/g, " ");
    },

    // The text of `rel` as the window's editor holds it (null while its tab has not read it).
    async modelText(rel, on = page) {
      return session.ideFrame(on).evaluate((path) => {
        const model = globalThis.monaco && globalThis.monaco.editor.getModel(globalThis.monaco.Uri.file(path));
        return model ? model.getValue() : null;
      }, session.abs(rel));
    },

    // Go to File opened once and closed again, its list of the project's files loaded: a path typed
    // and Enter at once then open it.
    async goToFileListed(on = page) {
      const ide = session.ide(on);
      await ide.locator(".tree-row[data-rel]").first().click();
      await on.keyboard.press("Control+P");
      const rows = ide.locator(".pick-row .pick-label");
      await until(async () => (await rows.count()) > 1 && !(await rows.first().innerText()).startsWith("Loading"), "the files listed");
      await on.keyboard.press("Escape");
    },

    async openInTree(rel, on = page) {
      const ide = session.ide(on);
      const parts = rel.split("/");
      for (let i = 1; i < parts.length; i++) {
        const dir = ide.locator(`.tree-row[data-rel="${parts.slice(0, i).join("/")}"]`);
        await dir.waitFor({ timeout: WAIT });
        if ((await dir.getAttribute("aria-expanded")) !== "true") await dir.click();
      }
      const row = ide.locator(`.tree-row[data-rel="${rel}"]`);
      await row.waitFor({ timeout: WAIT });
      await row.click();
      await ide.locator(`.tab[data-path="${session.abs(rel)}"]`).waitFor({ timeout: WAIT });
    },

    async waitOpened(rel, on = page) {
      await session.ide(on).locator(`#editor[data-active-path="${session.abs(rel)}"] .editor-host:not([hidden]) .view-lines`)
        .waitFor({ timeout: WAIT });
    },

    // The palette's command `title`: F1, the title typed, and Enter once it is the first row.
    async runCommand(title, on = page) {
      const ide = session.ide(on);
      await on.keyboard.press("F1");
      const field = ide.getByRole("combobox", { name: "Command palette" });
      await field.fill(title);
      const labels = ide.getByRole("listbox", { name: "Command palette results" }).locator(".pick-label");
      await until(async () => (await labels.allInnerTexts())[0] === title, "the command " + title);
      await field.press("Enter");
    },

    // A line break is put in as typed text, not as the Enter key: a word suggestion that opens late
    // (a loaded machine) would take an Enter for itself, and the line would not break.
    async typeAtEnd(text, on = page) {
      await session.ide(on).locator(".editor-host .view-lines").click();
      await on.keyboard.press("Control+End");
      const lines = text.split("\n");
      for (const [index, line] of lines.entries()) {
        await on.keyboard.type(line);
        if (index < lines.length - 1) await on.keyboard.insertText("\n");
      }
    },

    // From now on each document of the IDE page in `target` (a context) counts the letters it gets from
    // the keyboard, the count kept across its reloads: `keysReceived(on)` reads it. A key the browser
    // gets between two documents reaches none.
    async countKeysReceived(target = context) {
      await target.addInitScript(() => {
        if (!location.pathname.endsWith("/code_zov/static/index.html")) return;
        window.addEventListener("keydown", (event) => {
          if (!event.isTrusted || event.key.length !== 1) return;
          sessionStorage.setItem("zov.test.keysReceived", String(Number(sessionStorage.getItem("zov.test.keysReceived") || 0) + 1));
        }, true);
      });
    },

    async keysReceived(on = page) {
      return Number(await session.ideFrame(on).evaluate(() => sessionStorage.getItem("zov.test.keysReceived") || 0));
    },

    // Letters typed one by one at a person's steady pace where the keyboard of `on` is, until the page
    // says it goes for another project (what it keeps for the next page says so), its document goes,
    // or `done()` answers true; answers what was typed.
    async typeSteadily(on, done = async () => false) {
      const letters = "abcdefghijklmnopqrstuvwxyz";
      let typed = "";
      const going = () => session.ideFrame(on).evaluate(() => (sessionStorage.getItem("zov.keysAcrossLoad") || "").includes('"otherProject":true'))
        .catch(() => true);
      while (!(await going()) && !(await done(typed))) {
        typed += letters[typed.length % letters.length];
        await on.keyboard.type(typed.at(-1));
        await new Promise((resolve) => setTimeout(resolve, 25));
      }
      return typed;
    },

    async mirrorAcks(on = page) {
      return Number(await session.ide(on).locator("#editor").getAttribute("data-mirror-acks") || 0);
    },

    async mirrored(before, on = page) {
      await until(async () => (await session.mirrorAcks(on)) > before, "the draft mirror to be acknowledged");
    },

    async tabDirty(rel, on = page) {
      return session.ide(on).locator(`.tab[data-path="${session.abs(rel)}"]`).getAttribute("data-dirty");
    },

    // How many lines of the editor's gutter carry each mark.
    async gutter(on = page) {
      const count = (kind) => session.ide(on).locator(`.editor-host .margin-view-overlays .gutter-${kind}`).count();
      return { added: await count("added"), modified: await count("modified"), deleted: await count("deleted") };
    },

    async save(on = page) {
      await on.keyboard.press("Control+s");
    },

    // Holds back, on every connection to the worker opened from now on, the socket.io packets the
    // worker sends that `fromWorker(text)` names and those the page sends that `fromPage(text)` names,
    // each with its binary attachments (`text` is the packet with them, MessagePack read as Latin-1, so
    // a method's name shows). Answers the page's packets as sent, `asked(namespace, method)`, how many
    // requests of `method` the page sent on `namespace` ("/ui_ipc", "/rpc/editor"), how many are held,
    // `release()`, which lets the held ones through in order and holds nothing more, and `hold()`,
    // which holds again.
    async holdPackets({ fromWorker = () => false, fromPage = () => false }) {
      const sent = [];
      const held = [];
      let holding = true;
      const textOf = (parts) => parts.map((part) => (typeof part === "string" ? part : Buffer.from(part).toString("latin1"))).join("");
      // Calls `take(parts)` once per packet, its header and attachments together.
      const packets = (take) => {
        let pending = null;
        return (message) => {
          if (pending) {
            pending.parts.push(message);
            if (--pending.left > 0) return;
            const { parts } = pending;
            pending = null;
            take(parts);
            return;
          }
          const binary = typeof message === "string" && /^4[56](\d+)-/.exec(message);
          if (binary && Number(binary[1]) > 0) pending = { parts: [message], left: Number(binary[1]) };
          else take([message]);
        };
      };
      await context.routeWebSocket(/\/api\/app\/code_zov\/socket\.io\//, (socket) => {
        const worker = socket.connectToServer();
        const pass = (to, wanted) => packets((parts) => {
          const text = textOf(parts);
          if (to === worker) sent.push(text);
          if (holding && wanted(text)) held.push([to, parts]);
          else for (const part of parts) to.send(part);
        });
        socket.onMessage(pass(worker, fromPage));
        worker.onMessage(pass(socket, fromWorker));
      });
      return {
        sent,
        asked: (namespace, method) => sent.filter((text) => /^4[25]/.test(text) && text.includes(namespace + ",") &&
                                                           text.includes(method)).length,
        heldCount: () => held.length,
        release() {
          holding = false;
          for (const [to, parts] of held.splice(0)) for (const part of parts) to.send(part);
        },
        hold() {
          holding = true;
        },
      };
    },
  };
  return session;
}
