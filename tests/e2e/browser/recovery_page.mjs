// The code app's page across what can go away under it (the server, the worker, the connection) and
// what a person sees of it, in headless Debian chromium, one scenario per run (see ide_support.mjs):
//   node recovery_page.mjs <scenario> <config json>
// The test stops and starts the server and kills the worker when a scenario asks ("stop", "start",
// "kill"); config also has "reload" (offline_save) and "other" (a second recent project).
import { readFileSync, writeFileSync } from "node:fs";
import { openSession, until, WAIT } from "./ide_support.mjs";

const session = await openSession();
const { config, page, seen, ide, ideFrame, abs, shot, openApp, editorText, openInTree, waitOpened, typeAtEnd, mirrored,
        mirrorAcks, tabDirty, save } = session;

const tab = (rel, on = page) => ide(on).locator(`.tab[data-path="${abs(rel)}"]`);

// The page's status texts, all of them, however briefly shown.
async function recordStatuses() {
  await page.evaluate(() => {
    window.statuses = [];
    const status = document.getElementById("app-status");
    new MutationObserver(() => window.statuses.push(status.textContent)).observe(status, { childList: true,
                                                                                        characterData: true,
                                                                                        subtree: true });
  });
}

async function appState(state, on = page) {
  await on.locator(`#app-root[data-app-state=${state}]`).waitFor({ timeout: WAIT });
}

// src/main.py opened, a line typed that the worker takes in, the server stopped and a line typed
// while it is away.
async function typeOnlineThenAway() {
  await openInTree("src/main.py");
  await waitOpened("src/main.py");
  const acks = await mirrorAcks();
  await typeAtEnd("print('online')\n");
  await mirrored(acks);
  session.away(true);
  await session.ask("stop");
  await appState("offline");
  await ide().locator("#ide[data-connection=offline]").waitFor({ timeout: WAIT });
  await typeAtEnd("print('offline')\n");
  await kept("src/main.py");
}

async function online(on = page) {
  await ide(on).locator("#ide[data-connection=online]").waitFor({ timeout: WAIT });
}

// The terminal panel's tabs, each as its name and state ("Terminal 1 live").
function terminalTabs() {
  return ideFrame().evaluate(() => [...document.querySelectorAll("#terminal .terminal-tab-head")]
    .map((head) => `${head.querySelector(".terminal-tab").textContent} ${head.dataset.state}`));
}

// A terminal renamed by F2 on its tab.
async function renameTerminal(from, to) {
  const terminal = ide().locator("#terminal");
  await terminal.getByRole("tab", { name: from }).press("F2");
  const rename = ide().getByRole("dialog", { name: "Rename Terminal" });
  await rename.getByRole("textbox", { name: "Terminal name" }).fill(to);
  await rename.getByRole("button", { name: "Rename" }).click();
  await terminal.getByRole("tab", { name: to }).waitFor({ timeout: WAIT });
}

// The server stopped and started again ("stop", "start"), the page online again.
async function restartServer() {
  session.away(true);
  await session.ask("stop");
  await ide().locator("#ide[data-connection=offline]").waitFor({ timeout: WAIT });
  await session.ask("start");
  await online();
  session.away(false);
}

// The buffer is in the browser's store with its last edit.
async function kept(rel, on = page) {
  await ide(on).locator(`.tab[data-path="${abs(rel)}"][data-kept="true"]`).waitFor({ timeout: WAIT });
}

async function terminalText(on = page) {
  return ide(on).locator(".terminal-host .xterm-rows").innerText();
}

// Tells the page inside the shell what the shell tells it when the worker goes and comes back.
async function holdPage(state, on = page) {
  await on.evaluate((wanted) => document.querySelector("iframe.app-frame").contentWindow
    .postMessage({ type: "zov-app-state", state: wanted }, location.origin), state);
}

const scenarios = {
  // Started by scripts/start inside the project: the index lists Code; the app's address, asked for
  // before the app runs, starts it and shows the project.
  async start_in_project() {
    await page.goto(config.url + "/");
    const code = page.getByRole("link", { name: "Code" });
    await code.waitFor({ timeout: WAIT });
    seen.apps = await page.locator("#apps a").allInnerTexts();
    seen.mentionsServiceWorker = (await page.textContent("body")).includes("service worker");
    await shot("index");
    await page.addInitScript(() => {
      window.statuses = [];
      new MutationObserver(() => {
        const status = document.getElementById("app-status");
        if (status && status.textContent !== window.statuses.at(-1)) window.statuses.push(status.textContent);
      }).observe(document, { childList: true, characterData: true, subtree: true });
    });
    // The URL the server printed opens the code app itself.
    await page.goto(config.printed);
    await ide().locator('.tree-row[data-rel="README.md"]').waitFor({ timeout: WAIT });
    seen.landed = new URL(page.url()).pathname;
    seen.statuses = await page.evaluate(() => window.statuses);
    seen.project = await ide().locator("#ide").getAttribute("data-project");
    seen.tree = await ide().locator(".tree-row").evaluateAll((rows) => rows.map((row) => row.dataset.rel));
    seen.title = await until(async () => { const t = await page.title(); return t.includes("Code") && t; },
                             "the window's title");
    await shot("project");
  },

  // Typed before and while the server is away, saved while it is away: without a click the page
  // reconnects once it is back, keeps every character and saves it; with `reload`, the page is
  // reloaded while the server is away (no service worker keeps it: the browser cannot reach it), and
  // again once the server is back.
  async offline_save() {
    await openApp();
    await typeOnlineThenAway();
    writeFileSync(abs("made_while_away.txt"), "new\n");
    await save();
    const waiting = ide().locator(".editor-bar[data-kind=waiting]");
    await waiting.waitFor({ timeout: WAIT });
    seen.waiting = await waiting.innerText();
    seen.notice = await ide().locator(".editor-notice").innerText();
    await shot("waiting");
    if (config.reload) seen.reloadedWhileAway = await page.reload().then(() => "loaded", (error) => error.message);
    await session.ask("start");
    if (config.reload) await page.reload();
    // The server and the worker start again first (and, with `reload`, the page).
    await until(() => readFileSync(abs("src/main.py"), "utf8").includes("print('offline')"), "the save on disk", 3 * WAIT);
    await online();
    await until(async () => (await tabDirty("src/main.py")) === "false", "the tab to be clean");
    await ide().locator('.tree-row[data-rel="made_while_away.txt"]').waitFor({ timeout: WAIT });
    // The terminal answers again: its shell ended with the old worker, which the page kept on screen
    // says; a reloaded page shows the project's terminal afresh.
    await ide().locator(`#terminal[data-state=${config.reload ? "live" : "closed"}]`).waitFor({ timeout: WAIT });
    session.away(false);
    seen.text = await editorText();
    seen.bar = await ide().locator(".editor-bar").isVisible();
    seen.disk = readFileSync(abs("src/main.py"), "utf8");
    await shot("saved_after_restart");
  },

  // The server stopped and its address taken by another user's program, which answers everything as
  // itself (the test records what it is sent): the app shell with the IDE page inside it, the IDE page
  // in a window of its own and the index send it no more than their question for the server's proof,
  // and say that something else answers; once it has gone and the server is back, each connects again
  // by itself.
  async squatted_while_away() {
    await openApp();
    await openInTree("src/main.py");
    await waitOpened("src/main.py");
    const alone = await session.newPage();
    await alone.goto(config.url + "/api/app/code_zov/static/index.html");
    await alone.locator("#ide[data-connection=online]").waitFor({ timeout: WAIT });
    const index = await session.newPage();
    await index.goto(config.url + "/");
    await index.getByRole("link", { name: "Code" }).waitFor({ timeout: WAIT });
    session.away(true);
    await session.ask("stop");
    await appState("offline");
    await session.ask("squat");
    const says = (locator) => until(async () => {
      const text = await locator.innerText();
      return text.startsWith("Something else answers") && text;
    }, async () => "something else answering, not " + await locator.innerText());
    const connection = (on) => on.locator('#status-bar [data-part="connection"]');
    seen.shell = await says(page.locator("#app-status"));
    // The page inside the shell is held by it while the server is away.
    seen.ide = await ide().locator("#ide").getAttribute("data-connection");
    await alone.locator("#ide[data-connection=other]").waitFor({ timeout: WAIT });
    seen.alone = await connection(alone).innerText();
    seen.index = await says(index.locator("#apps-connection"));
    // The IDE's colour theme comes from its worker, which is away: the light one only.
    for (const [name, on, schemes] of [["squatted", page, ["light"]], ["squatted_alone", alone, ["light"]],
                                       ["squatted_index", index, ["light", "dark"]]]) {
      for (const [width, height] of [[1280, 800], [800, 600]]) {
        await on.setViewportSize({ width, height });
        for (const scheme of schemes) {
          await on.emulateMedia({ colorScheme: scheme });
          await shot(`${name}_${width}x${height}_${scheme}`, on);
        }
      }
      await on.setViewportSize({ width: 1280, height: 800 });
      await on.emulateMedia({ colorScheme: "light" });
    }
    // Ten seconds more of waiting, all of it the other program's to see.
    await page.waitForTimeout(10_000);
    await session.ask("unsquat");
    await session.ask("start");
    await online();
    await alone.locator("#ide[data-connection=online]").waitFor({ timeout: WAIT });
    seen.indexAfter = await until(async () => {
      const text = await index.locator("#apps-connection").innerText();
      return text === "" && (await index.getByRole("link", { name: "Code" }).count()) === 1 && "connected";
    }, "the index to connect again");
    session.away(false);
    // The worker hears the page again: a line typed reaches it.
    const acks = await mirrorAcks();
    await typeAtEnd("print('back')\n");
    await mirrored(acks);
  },

  // Saved while the server is away on a file that is changed on disk before it returns: the save, made
  // on the text the buffer was edited from, does not overwrite the change; the conflict bar says so and
  // every character typed, online and offline, stays in the editor and in the browser's store.
  async offline_save_conflict() {
    await openApp();
    await typeOnlineThenAway();
    // Go to Line, with nothing to ask the jump of, jumps here.
    await page.keyboard.press("Control+g");
    await ide().getByRole("combobox", { name: "Go to Line" }).fill("2");
    await page.keyboard.press("Enter");
    const cursor = () => ide().locator('#status-bar [data-part="cursor"]').innerText().catch(() => "");
    seen.jumpedAway = await until(async () => { const text = await cursor(); return /^Ln 2,/.test(text) && text; },
                                  async () => "the jump to line 2, the cursor at " + await cursor());
    await save();
    await ide().locator(".editor-bar[data-kind=waiting]").waitFor({ timeout: WAIT });
    writeFileSync(abs("src/main.py"), "changed meanwhile\n");
    await session.ask("start");
    const bar = ide().locator(".editor-bar[data-kind=conflict]");
    await bar.waitFor({ timeout: 3 * WAIT });
    await online();
    session.away(false);
    seen.bar = await bar.innerText();
    seen.actions = await bar.getByRole("button").allInnerTexts();
    seen.text = await editorText();
    seen.dirty = await tabDirty("src/main.py");
    seen.disk = readFileSync(abs("src/main.py"), "utf8");
    seen.stored = await ideFrame().evaluate(async (path) => {
      const { bufferGet, identity } = await import("./bundle/main.mjs");
      const kept = await bufferGet(identity.windowId, path);
      return kept ? { text: kept.text, saveWanted: kept.saveWanted } : null;
    }, abs("src/main.py"));
    await shot("offline_save_conflict");
  },

  // Closing an edited tab: "Don't Save" closes it and throws the draft away, here and in the worker
  // (opened again, the file is what the disk holds; its folder's draft mark goes); "Save" writes it and
  // closes the tab.
  async close_save_or_drop() {
    await openApp();
    const close = async (rel, choice) => {
      await tab(rel).click();
      await ide().locator(`[aria-label^="Close ${rel.split("/").pop()}"]`).click();
      const dialog = ide().getByRole("dialog", { name: "Unsaved changes" });
      await dialog.waitFor({ timeout: WAIT });
      await dialog.getByRole("button", { name: choice, exact: true }).click();
      await tab(rel).waitFor({ state: "detached", timeout: WAIT });
    };
    const folderMarked = async () => (await ide().locator('.tree-row[data-rel="src"]').getAttribute("data-draft")) === "true";
    for (const [rel, text] of [["README.md", "saved\n"], ["src/notes.txt", "dropped\n"]]) {
      await openInTree(rel);
      await waitOpened(rel);
      const acks = await mirrorAcks();
      await typeAtEnd(text);
      await mirrored(acks);
      await kept(rel);
    }
    seen.watcher = await ide().locator("#explorer").getAttribute("data-watcher");
    seen.folderMarked = await until(folderMarked, "the folder's draft mark");
    await shot("before_close");
    await close("src/notes.txt", "Don't Save");
    seen.droppedDisk = readFileSync(abs("src/notes.txt"), "utf8");
    seen.folderUnmarked = await until(async () => !(await folderMarked()), "the folder's draft mark to go");
    await close("README.md", "Save");
    seen.savedDisk = readFileSync(abs("README.md"), "utf8");
    await openInTree("src/notes.txt");
    await waitOpened("src/notes.txt");
    seen.reopened = await editorText();
    seen.reopenedDirty = await tabDirty("src/notes.txt");
    await shot("reopened");
  },

  // kill -9 of the worker: the page says it stopped and why and starts it again by itself, with its
  // tabs, its draft and the terminal's screen (its shell ended with the worker, so the terminal offers
  // a new one); a second kill within the minute offers "Start again".
  async worker_killed() {
    await openApp();
    await openInTree("src/main.py");
    await waitOpened("src/main.py");
    const acks = await mirrorAcks();
    await typeAtEnd("print('draft')\n");
    await mirrored(acks);
    await ide().locator("#terminal[data-state=live]").waitFor({ timeout: WAIT });
    await ide().locator(".terminal-host").click();
    await page.keyboard.type("echo before-$((6*7))\n");
    await until(async () => (await terminalText()).includes("before-42"), "the command's output");
    await recordStatuses();
    session.away(true);
    await session.ask("kill");
    await until(() => page.evaluate(() => window.statuses.some((text) => text.includes("starting it again"))),
                "the page to say the worker stopped");
    await appState("ready");
    await online();
    await ide().locator("#terminal[data-state=closed]").waitFor({ timeout: WAIT });
    seen.statuses = await page.evaluate(() => window.statuses);
    seen.text = await until(async () => { const t = await editorText(); return t.includes("draft") && t; },
                            "the draft after the restart");
    seen.dirty = await tabDirty("src/main.py");
    seen.terminal = await terminalText();
    seen.newTerminalOffered = await ide().locator("#terminal .terminal-ended:not([hidden])")
      .getByRole("button", { name: "New Terminal" }).isVisible();
    await shot("restarted");

    await session.ask("kill");
    await appState("stopped");
    seen.second = await page.locator("#app-status").innerText();
    const again = page.getByRole("button", { name: "Start again" });
    seen.startOffered = await again.isVisible();
    await shot("stopped_twice");
    await again.click();
    await appState("ready");
    await online();
    session.away(false);
    seen.textAfterStart = await until(async () => { const t = await editorText(); return t.includes("draft") && t; },
                                      "the draft after Start again");
  },

  // Keys typed a key every 60 ms at the end of src/main.py across a kill -9, the restart the page makes
  // by itself, a second kill within the minute, the page offering "Start again" and its start: every
  // key is in the editor, in order, and in the draft another window shows; the status bar says the
  // worker stopped meanwhile.
  async typing_across_a_second_kill() {
    await openApp();
    await openInTree("src/main.py");
    await waitOpened("src/main.py");
    const acks = await mirrorAcks();
    await typeAtEnd("print('draft')\n");
    await mirrored(acks);
    // Another window shows the file, its text the draft's.
    const other = await session.newPage();
    await openApp(other);
    await waitOpened("src/main.py", other);
    await page.bringToFront();
    await recordStatuses();
    await ide().locator(".editor-host .view-lines").click();
    await page.keyboard.press("Control+End");
    let going = true;
    let typed = "";
    const typing = (async () => {
      for (let i = 0; going; i++) {
        await page.keyboard.type(`k${i}`, { delay: 60 });
        typed += `k${i}`;
      }
    })();
    const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
    await pause(1000);
    session.away(true);
    await session.ask("kill");
    await until(() => page.evaluate(() => window.statuses.some((text) => text.includes("starting it again"))),
                "the page to say the worker stopped");
    await appState("ready");
    await online();
    await pause(1500);
    await session.ask("kill");
    await appState("stopped");
    await pause(1000);
    seen.statusBar = await ide().locator(".status-connection").innerText();
    // Start again clicked while the keys go on: they go on into the editor.
    await page.getByRole("button", { name: "Start again" }).click();
    await appState("ready");
    await online();
    await pause(1500);
    going = false;
    await typing;
    session.away(false);
    seen.expected = "print('hello')\nprint('draft')\n" + typed;
    seen.text = await until(async () => {
      const text = await session.modelText("src/main.py");
      return text === seen.expected && text;
    }, "every key in the editor", 10_000).catch(() => session.modelText("src/main.py"));
    await pause(1000);
    seen.textLater = await session.modelText("src/main.py");
    await kept("src/main.py");
    await page.reload();
    await ide().locator("#editor[data-state=ready]").waitFor({ timeout: WAIT });
    await waitOpened("src/main.py");
    seen.reloaded = await session.modelText("src/main.py");
    seen.other = await until(async () => {
      const text = await session.modelText("src/main.py", other);
      return text === seen.expected && text;
    }, "the draft in the other window", 10_000).catch(() => session.modelText("src/main.py", other));
  },

  // src/util.py opened from the tree while the server is away, until its open gives up; the server
  // back, its tab reads the file: by itself in front, or (config.behind, src/main.py brought to the
  // front meanwhile) once its tab is chosen.
  async opened_while_away() {
    await openApp();
    await openInTree("src/main.py");
    await waitOpened("src/main.py");
    session.away(true);
    await session.ask("stop");
    await ide().locator("#ide[data-connection=offline]").waitFor({ timeout: WAIT });
    await ide().locator('.tree-row[data-rel="src/util.py"]').click();
    const refusal = ide().locator(".editor-refusal:not([hidden])");
    seen.refusal = await until(async () => (await refusal.count()) && await refusal.innerText(), "the open to give up");
    if (config.behind) await tab("src/main.py").click();
    await session.ask("start");
    await online();
    session.away(false);
    if (config.behind) {
      await waitOpened("src/main.py");
      await tab("src/util.py").click();
    }
    seen.text = await until(() => session.modelText("src/util.py"), "src/util.py read", 15_000).catch(() => null);
    seen.refusalAfter = (await refusal.count()) ? await refusal.innerText() : "";
    await waitOpened("src/util.py").catch(() => {});
    seen.shown = await editorText();
  },

  // The worker stopped (a second kill within the minute): a tab opened from the tree and Go to File
  // say so at once; after Start again the tab reads its file and Go to File lists the project's files.
  async opened_while_the_worker_is_stopped() {
    await openApp();
    await openInTree("src/main.py");
    await waitOpened("src/main.py");
    await recordStatuses();
    session.away(true);
    await session.ask("kill");
    await until(() => page.evaluate(() => window.statuses.some((text) => text.includes("starting it again"))),
                "the page to say the worker stopped");
    await appState("ready");
    await online();
    await session.ask("kill");
    await appState("stopped");
    await ide().locator('.tree-row[data-rel="src/util.py"]').click();
    const refusal = ide().locator(".editor-refusal:not([hidden])");
    seen.refusal = await until(async () => (await refusal.count()) && await refusal.innerText(), "why the tab is empty", 10_000)
      .catch(() => null);
    await page.keyboard.press("Control+P");
    const first = ide().locator(".pick-row .pick-label").first();
    seen.goto = await until(async () => (await first.count()) && await first.innerText(), "Go to File's first row", 10_000)
      .catch(() => null);
    await shot("stopped_go_to_file");
    await page.keyboard.press("Escape");
    await page.getByRole("button", { name: "Start again" }).click();
    await appState("ready");
    await online();
    session.away(false);
    seen.text = await until(() => session.modelText("src/util.py"), "src/util.py read", 15_000).catch(() => null);
    seen.refusalAfter = (await refusal.count()) ? await refusal.innerText() : "";
    await ide().locator(".tree-row[data-rel]").first().click();
    await page.keyboard.press("Control+P");
    seen.listed = await until(async () => { const labels = await ide().locator(".pick-row .pick-label").allInnerTexts();
                                            return labels.includes("src/util.py") && labels; }, "the files listed", 15_000)
      .catch(() => ide().locator(".pick-row .pick-label").allInnerTexts());
  },

  // The app quit while the page shows it, the terminal running a job that outlives SIGTERM and
  // SIGHUP (as a server started in the background may): the page takes the worker's exit for a
  // death and opens the app again at once, while the quit still waits for that job. Once the page is
  // still, it is opened again (Start again when it offers that) and serves: the test counts the
  // workers.
  async quit_while_open() {
    await openApp();
    await ide().locator("#terminal[data-state=live]").waitFor({ timeout: WAIT });
    await ide().locator(".terminal-host").click();
    await page.keyboard.type("(trap '' TERM HUP; exec sleep 30) & echo started-$((6*7))\n");
    await until(async () => (await terminalText()).includes("started-42"), "the job started");
    await recordStatuses();
    session.away(true);
    await session.ask("quit");
    // Still for two seconds: no status shown since.
    let last = -1;
    await until(async () => {
      const count = await page.evaluate(() => window.statuses.length);
      const still = count === last;
      last = count;
      if (!still) await new Promise((resolve) => setTimeout(resolve, 2000));
      return still;
    }, "the page to settle after the quit");
    seen.statuses = await page.evaluate(() => window.statuses);
    const again = page.getByRole("button", { name: "Start again" });
    if (await again.isVisible()) await again.click();
    await appState("ready");
    await online();
    session.away(false);
    await openInTree("src/util.py");
    await waitOpened("src/util.py");
    seen.text = await editorText();
    await shot("opened_again");
    seen.workers = await session.ask("workers");
  },

  // A server restart ends every terminal: once the new run's list comes, the ended ones are one "Ended"
  // tab with the screen of the one in front; a new terminal is numbered from 1 again, no number is
  // shown twice, and the next restart adds no tab.
  async terminals_after_restart() {
    await openApp();
    const terminal = ide().locator("#terminal");
    const shown = terminal.locator(".terminal-pane:not([hidden])");
    const tabs = terminalTabs;
    const newTerminal = async (count) => {
      await terminal.locator(".terminal-bar").getByRole("button", { name: "New Terminal" }).click();
      await until(async () => { const now = await tabs(); return now.length === count && / live$/.test(now.at(-1)) && now; },
                  async () => count + " live terminals, not " + JSON.stringify(await tabs()));
    };
    await terminal.locator(".terminal-pane:not([hidden])[data-state=live]").waitFor({ timeout: WAIT });
    await newTerminal(2);
    await page.keyboard.type("echo second-$((40+2))\n");
    await until(async () => (await shown.locator(".xterm-rows").innerText()).includes("second-42"), "the command's output");
    seen.before = await tabs();
    for (const round of [1, 2]) {
      session.away(true);
      await session.ask("stop");
      await ide().locator("#ide[data-connection=offline]").waitFor({ timeout: WAIT });
      await session.ask("start");
      await online();
      seen["restart" + round] = await until(async () => { const now = await tabs(); return now.length === 1 && now[0] === "Ended closed" && now; },
                                           async () => "one ended tab, not " + JSON.stringify(await tabs()), 30_000);
      session.away(false);
      seen["screen" + round] = (await shown.locator(".xterm-rows").innerText()).includes(round === 1 ? "second-42" : "third-43");
      seen["offered" + round] = await shown.locator(".terminal-ended").getByRole("button", { name: "New Terminal" }).isVisible();
      if (round === 1) await session.shotSizesAndThemes("terminals_after_restart");
      await newTerminal(2);
      seen["new" + round] = await tabs();
      if (round === 1) {
        await page.keyboard.type("echo third-$((40+3))\n");
        await until(async () => (await shown.locator(".xterm-rows").innerText()).includes("third-43"), "the command's output");
      }
    }
    await terminal.getByRole("tab", { name: "Ended", exact: true }).click();
    const names = terminal.getByRole("group", { name: "Ended terminals" }).getByRole("button");
    seen.endedNames = await names.allInnerTexts();
    // One of them closes alone (Delete on its name); the keyboard stays on the names.
    await names.first().focus();
    await page.keyboard.press("Delete");
    await until(async () => (await names.count()) === 2, "two ended terminals left");
    seen.afterMemberClose = await names.allInnerTexts();
    seen.keyboardOnName = await ideFrame().evaluate(() => document.activeElement.classList.contains("terminal-ended-name"));
    await terminal.locator('[aria-label="Close Ended"]').click();
    seen.afterClose = await until(async () => { const now = await tabs(); return now.length === 1 && now; },
                                  async () => "the ended tab to go, not " + JSON.stringify(await tabs()));
  },

  // Play across a restart ("restart": the server stopped and started; "kill": the worker killed): a
  // file without unsaved work runs without a question, before and after; after it the ended terminals
  // are one Ended tab that names each of them and shows each one's screen, Play runs in a new project
  // terminal that shows as "Terminal 1" and says so, New Terminal follows it as "Terminal 2", and an
  // edit is asked about before it is saved and run.
  async play_after_restart() {
    await openApp();
    const terminal = ide().locator("#terminal");
    const shown = terminal.locator(".terminal-pane:not([hidden])");
    const tabs = terminalTabs;
    const screen = async (of = shown) => (await of.locator(".xterm-rows").innerText()).replace(/\u00a0/g, " ");
    const liveScreen = () => screen(terminal.locator(".terminal-pane:not([hidden])[data-state=live]")).catch(() => "");
    const lastRun = ide().locator('#status-bar [data-part="run"]');
    const question = ide().getByRole("dialog", { name: "Save drafts before running?" });
    // F5 in the editor, the draft question answered with "Save and Run" when it comes: answers whether
    // it came before `printed` showed in the terminal.
    const play = async (printed) => {
      await ide().locator(".editor-host .view-lines").click();
      await page.keyboard.press("F5");
      const how = await until(async () => ((await question.count()) ? "asked"
        : (await liveScreen()).includes(printed) ? "ran" : null),
                              async () => `${printed} in the terminal; tabs ${JSON.stringify(await tabs())}, ` +
                                          "the status bar: " + JSON.stringify(await lastRun.innerText()));
      if (how === "asked") {
        await question.getByRole("button", { name: "Save and Run" }).click();
        await until(async () => (await liveScreen()).includes(printed),
                    async () => `${printed} in the terminal after the question; tabs ${JSON.stringify(await tabs())}, ` +
                                "the status bar: " + JSON.stringify(await lastRun.innerText()));
      }
      return how;
    };
    await terminal.locator(".terminal-pane:not([hidden])[data-state=live]").waitFor({ timeout: WAIT });
    await renameTerminal("Terminal 1", "server");
    await page.keyboard.type("echo first-$((40+1))\n");
    await until(async () => (await screen()).includes("first-41"), "the first terminal's output");
    await terminal.locator(".terminal-bar").getByRole("button", { name: "New Terminal" }).click();
    await until(async () => { const now = await tabs(); return now.length === 2 && now[1] === "Terminal 2 live"; },
                async () => "a second terminal, not " + JSON.stringify(await tabs()));
    await page.keyboard.type("echo second-$((40+2))\n");
    await until(async () => (await screen()).includes("second-42"), "the second terminal's output");
    await openInTree("src/main.py");
    await waitOpened("src/main.py");
    seen.before = await play("hello");
    seen.tabsBefore = await tabs();

    session.away(true);
    await session.ask(config.how);
    if (config.how === "kill") {
      await appState("ready");
    } else {
      await ide().locator("#ide[data-connection=offline]").waitFor({ timeout: WAIT });
      await session.ask("start");
    }
    await online();
    seen.ended = await until(async () => { const now = await tabs(); return now.length === 1 && now; },
                             async () => "one ended tab, not " + JSON.stringify(await tabs()), 30_000);
    session.away(false);
    const names = terminal.getByRole("group", { name: "Ended terminals" }).getByRole("button");
    seen.endedNames = await names.allInnerTexts();
    const screens = {};
    for (const name of seen.endedNames) {
      await names.filter({ hasText: name }).click();
      screens[name] = await screen();
    }
    seen.endedScreens = Object.fromEntries(Object.entries(screens).map(([name, text]) =>
      [name, ["first-41", "second-42"].filter((word) => text.includes(word))]));
    await session.shotSizesAndThemes("play_after_" + config.how);

    // What the status bar says of the run, however briefly (it goes when the command ends).
    await ideFrame().evaluate(() => {
      const item = document.querySelector('#status-bar [data-part="run"]');
      window.runSaid = [];
      new MutationObserver(() => window.runSaid.push(item.textContent)).observe(item, { childList: true, characterData: true,
                                                                                       subtree: true });
    });
    seen.after = await play("hello");
    seen.said = await ideFrame().evaluate(() => window.runSaid.filter(Boolean));
    seen.tabsAfterPlay = await tabs();
    await terminal.locator(".terminal-bar").getByRole("button", { name: "New Terminal" }).click();
    seen.tabsAfterNew = await until(async () => { const now = await tabs(); return now.length === 3 && / live$/.test(now[2]) && now; },
                                    async () => "a new terminal, not " + JSON.stringify(await tabs()));
    const acks = await mirrorAcks();
    await typeAtEnd("print('edited')\n");
    await mirrored(acks);
    seen.edited = await play("edited");
    seen.disk = readFileSync(abs("src/main.py"), "utf8");
  },

  // An untracked file's tab keeps its mark through a server restart and through a Play after it.
  async marks_after_restart_and_play() {
    await openApp();
    const mark = async () => ({ git: await tab("src/new.py").getAttribute("data-git"),
                                letter: await tab("src/new.py").locator(".tab-git").innerText() });
    const marked = (when) => until(async () => { const now = await mark(); return now.git === "untracked" && now; },
                                   async () => `the tab's untracked mark ${when}, not ${JSON.stringify(await mark())}`);
    await openInTree("src/new.py");
    await waitOpened("src/new.py");
    seen.before = await marked("at first");
    // Play's terminal is loaded before the server goes.
    await ide().locator("#terminal .terminal-pane[data-state=live]").waitFor({ timeout: WAIT });
    await restartServer();
    seen.afterRestart = await marked("after a server restart");
    await ide().locator(".editor-host .view-lines").click();
    await page.keyboard.press("F5");
    const played = ide().locator("#terminal .terminal-pane:not([hidden])[data-state=live] .xterm-rows");
    await until(async () => (await played.innerText().catch(() => "")).includes("played-new"), "Play's output");
    seen.afterPlay = await marked("after Play");
    await shot("marks_after_play");
  },

  // The terminals the restarts ended keep their names and screens in the Ended tab through a reload
  // (with "reload") and a second restart, until the tab is closed.
  async ended_across_reloads_and_restarts() {
    await openApp();
    const terminal = ide().locator("#terminal");
    const shown = terminal.locator(".terminal-pane:not([hidden])");
    const tabs = terminalTabs;
    const screen = async () => (await shown.locator(".xterm-rows").innerText()).replace(/\u00a0/g, " ");
    const live = terminal.locator(".terminal-pane:not([hidden])[data-state=live]");
    const names = terminal.getByRole("group", { name: "Ended terminals" }).getByRole("button");
    const endedScreens = async () => {
      await terminal.getByRole("tab", { name: "Ended" }).click();
      const screens = {};
      for (const name of await names.allInnerTexts()) {
        await names.filter({ hasText: name }).click();
        const text = await screen();
        screens[name] = ["first-41", "second-42"].filter((word) => text.includes(word));
      }
      return screens;
    };
    // The Ended tab with `others` tabs beside it: after a restart, none until the panel has listed the
    // project again and taken the terminal the restart ended (the Ended tab may be there from before).
    const endedTab = async (when, others = 0) => until(async () => {
      const now = await tabs();
      return now.some((one) => one.startsWith("Ended ")) && now.filter((one) => !one.startsWith("Ended ")).length === others && now;
    }, async () => `the Ended tab ${when}, not ${JSON.stringify(await tabs())}`);
    const typed = async (command, output) => {
      await live.waitFor({ timeout: WAIT });
      await live.locator(".terminal-host").click();
      await page.keyboard.type(command + "\n");
      await until(async () => (await screen()).includes(output), "the terminal's output " + output);
    };
    await live.waitFor({ timeout: WAIT });
    await renameTerminal("Terminal 1", "first");
    await typed("echo first-$((40+1))", "first-41");
    await restartServer();
    await endedTab("after a restart");
    await terminal.locator(".terminal-bar").getByRole("button", { name: "New Terminal" }).click();
    await typed("echo second-$((40+2))", "second-42");

    if (config.reload) {
      await page.reload();
      await ide().locator("#editor[data-state=ready]").waitFor({ timeout: WAIT });
      await endedTab("after a reload", 1);
    }
    seen.firstScreens = await endedScreens();
    await shot("ended_after_first_restart");

    await restartServer();
    await endedTab("after a second restart");
    seen.secondScreens = await endedScreens();
    await session.shotSizesAndThemes("ended_after_second_restart");
    await terminal.locator('[aria-label="Close Ended"]').click();
    await until(async () => !(await tabs()).some((one) => one.startsWith("Ended ")), "the Ended tab to go");
    await page.reload();
    await ide().locator("#editor[data-state=ready]").waitFor({ timeout: WAIT });
    await live.waitFor({ timeout: WAIT });
    seen.afterClose = await tabs();
  },

  // The panel's first list of the project's terminals after a restart fails (the worker answers it
  // with an error): the panel asks again, and the terminal the restart ended joins the Ended tab with
  // its screen.
  async ended_when_the_first_list_fails() {
    // The first list asked for once the page is back is made a request of no method.
    let spoil = false;
    seen.spoiled = 0;
    await session.context.routeWebSocket(/\/api\/app\/code_zov\/socket\.io\//, (socket) => {
      const server = socket.connectToServer();
      socket.onMessage((message) => {
        if (spoil && typeof message === "string" && /"terminal:request".*"shells\.get"/.test(message)) {
          spoil = false;
          seen.spoiled += 1;
          server.send(message.replace('"shells.get"', '"shells.none"'));
          return;
        }
        server.send(message);
      });
      server.onMessage((message) => socket.send(message));
    });
    await openApp();
    const terminal = ide().locator("#terminal");
    const live = terminal.locator(".terminal-pane:not([hidden])[data-state=live]");
    await live.waitFor({ timeout: WAIT });
    await live.locator(".terminal-host").click();
    await page.keyboard.type("echo first-$((40+1))\n");
    const screen = async () => (await terminal.locator(".terminal-pane:not([hidden]) .xterm-rows").innerText()).replace(/\u00a0/g, " ");
    await until(async () => (await screen()).includes("first-41"), "the terminal's output");
    spoil = true;
    await restartServer();
    await until(async () => (await terminalTabs()).some((one) => one.startsWith("Ended ")),
                async () => "the Ended tab, not " + JSON.stringify(await terminalTabs()));
    await terminal.getByRole("tab", { name: "Ended", exact: true }).click();
    seen.endedScreen = (await screen()).includes("first-41");
  },

  // Two windows show the terminals a restart ended; closing them in one closes them in the other.
  async ended_closed_in_another_window() {
    await openApp();
    const other = await session.browser.newContext({ viewport: { width: 1280, height: 800 } });
    const second = await other.newPage();
    session.watch(second);
    await openApp(second);
    for (const on of [page, second]) {
      await ide(on).locator("#terminal .terminal-pane[data-state=live]").first().waitFor({ timeout: WAIT });
    }
    await restartServer();
    await online(second);
    const ended = (on) => ide(on).locator("#terminal").getByRole("tab", { name: "Ended", exact: true });
    for (const on of [page, second]) await ended(on).waitFor({ timeout: WAIT });
    await ide().locator('#terminal [aria-label="Close Ended"]').click();
    await ended(second).waitFor({ state: "detached", timeout: WAIT });
    seen.secondTabs = await ideFrame(second).evaluate(() => [...document.querySelectorAll("#terminal .terminal-tab")]
      .map((tab) => tab.textContent));
    await other.close();
  },

  // The terminal's code could not be fetched (the server went away as the page loaded it): once the
  // server is back the panel loads it and shows the project's terminal.
  async terminal_loads_after_a_failed_fetch() {
    session.away(true);
    await page.route("**/vendor/xterm/xterm.mjs", (route) => route.abort("connectionreset"));
    await openApp();
    const terminal = ide().locator("#terminal");
    seen.failed = await until(async () => { const text = await terminal.locator(".terminal-notice").innerText();
                                            return text.startsWith("The terminal could not be loaded") && text; },
                              "the panel to say its code did not load");
    await page.unroute("**/vendor/xterm/xterm.mjs");
    await session.ask("stop");
    await ide().locator("#ide[data-connection=offline]").waitFor({ timeout: WAIT });
    await session.ask("start");
    await online();
    session.away(false);
    await terminal.locator(".terminal-pane:not([hidden])[data-state=live]").waitFor({ timeout: WAIT });
    seen.tabs = await terminalTabs();
    seen.notice = await terminal.locator(".terminal-notice").innerText();
  },

  // Two windows edit the same file while one of them cannot reach the worker: when it can again, it
  // keeps its own text and shows the other beside it.
  async both_edited() {
    await openApp();
    await openInTree("src/util.py");
    await waitOpened("src/util.py");
    const other = await session.newPage();
    await openApp(other);
    await waitOpened("src/util.py", other);
    await holdPage("down");
    await ide().locator("#ide[data-connection=offline]").waitFor({ timeout: WAIT });
    await typeAtEnd("mine = 1\n");
    await kept("src/util.py");
    const acks = await mirrorAcks(other);
    await typeAtEnd("theirs = 2\n", other);
    await mirrored(acks, other);
    await holdPage("ready");
    await online();
    // The bar offers the comparison; no tab opens by itself.
    const bar = ide().locator(".editor-bar[data-kind=conflict]:not([hidden])");
    await bar.waitFor({ timeout: WAIT });
    seen.diffTabs = await ide().locator('.tab[data-kind="diff"]').count();
    await bar.getByRole("button", { name: "Compare" }).click();
    await ide().locator('.tab[data-kind="diff"]').waitFor({ timeout: WAIT });
    const sides = ide().locator(".editor-diff-host");
    seen.diff = await until(async () => {
      const t = (await sides.innerText()).replace(/\u00a0/g, " ");
      return t.includes("theirs") && t.includes("mine") && t;
    }, "both texts side by side");
    await shot("both_versions");
    await tab("src/util.py").click();
    seen.bar = await ide().locator(".editor-bar").innerText();
    seen.mine = await until(async () => { const t = await editorText(); return t.includes("mine") && t; },
                            "this window's text shown again");
    seen.theirs = await editorText(other);
  },

  // The title, the tree, the status bar, the notices, closing an edited tab, the projects panel.
  async what_a_person_sees() {
    await openApp();
    seen.title = await until(async () => { const t = await page.title(); return t.includes("Code") && t; },
                             "the window's title");
    await ide().locator('.tree-row[data-rel="src"]').waitFor({ timeout: WAIT });
    seen.gitRows = await ide().locator('.tree-row[data-rel=".git"]').count();
    const file = ide().locator('#status-bar [data-part="file"]');
    await openInTree("src/main.py");
    await waitOpened("src/main.py");
    await typeAtEnd("x = 1\n");
    seen.statusEdited = await file.innerText();
    await openInTree("src/util.py");
    await waitOpened("src/util.py");
    seen.statusOther = await file.innerText();
    await tab("src/main.py").click();
    await waitOpened("src/main.py");
    await save();
    await until(async () => (await tabDirty("src/main.py")) === "false", "the save");
    seen.noticeSaved = await ide().locator(".editor-notice").innerText();
    // An edit, and the disk changed under it: the conflict is said at once.
    await typeAtEnd("y = 2\n");
    writeFileSync(abs("src/main.py"), "theirs\n");
    await ide().locator(".editor-bar[data-kind=conflict]").waitFor({ timeout: WAIT });
    seen.noticeAtConflict = await ide().locator(".editor-notice").innerText();
    await ide().locator('[aria-label^="Close main.py"]').click();
    const dialog = ide().getByRole("dialog", { name: "Unsaved changes" });
    await dialog.waitFor({ timeout: WAIT });
    seen.closeAsks = await dialog.innerText();
    await shot("close_asks");
    await dialog.getByRole("button", { name: "Cancel" }).click();
    seen.tabAfterCancel = await tab("src/main.py").count();

    await ide().getByRole("button", { name: "Projects" }).click();
    const message = ide().locator(".projects-message");
    await ide().getByRole("textbox", { name: "Folder path" }).fill("/no/such/folder");
    await ide().getByRole("button", { name: "Open folder" }).click();
    seen.folderMissing = await until(async () => { const t = await message.innerText(); return !t.startsWith("Checking") && t; },
                                     "the refusal");
    await ide().locator(`#projects li[data-path="${config.other}"] button.projects-open`).click();
    const confirm = ide().locator(".projects-confirm");
    seen.recentAsks = await until(async () => (await confirm.innerText()) || false, "the question");
    await shot("recent_asks");
    await confirm.getByRole("button", { name: "Cancel" }).click();
    seen.projectAfterCancel = await ide().locator("#ide").getAttribute("data-project");
  },

  // The side bar's width and the panel's height, dragged, are the same after a reload.
  async layout_remembered() {
    await openApp();
    const drag = async (handle, dx, dy) => {
      const box = await ide().locator(`[data-split="${handle}"]`).boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.down();
      await page.mouse.move(box.x + box.width / 2 + dx, box.y + box.height / 2 + dy, { steps: 8 });
      await page.mouse.up();
    };
    const sizes = async () => ({ side: Math.round((await ide().locator("#side").boundingBox()).width),
                                 panel: Math.round((await ide().locator("#panel").boundingBox()).height) });
    seen.initial = await sizes();
    await drag("side", 120, 0);
    await drag("panel", 0, -100);
    seen.dragged = await sizes();
    await page.reload();
    await ide().locator("#editor[data-state=ready]").waitFor({ timeout: WAIT });
    seen.reloaded = await sizes();
  },

  // The open tabs are the project's: a new browser tab opens them too, without the one closed.
  async tabs_in_new_window() {
    await openApp();
    await openInTree("README.md");
    await openInTree("src/util.py");
    await openInTree("src/notes.txt");
    await ide().locator('[aria-label^="Close notes.txt"]').click();
    await tab("src/notes.txt").waitFor({ state: "detached", timeout: WAIT });
    const other = await session.newPage();
    await openApp(other);
    await tab("src/util.py", other).waitFor({ timeout: WAIT });
    await tab("README.md", other).waitFor({ timeout: WAIT });
    seen.tabs = await ide(other).locator(".tab[data-kind=file]").evaluateAll((tabs) => tabs.map((t) => t.dataset.path));
    await shot("new_window", other);
  },

  // The window types steadily into db.py while a server is started again on the port from another
  // folder (config.other, with a db.py of its own): it types on until it shows that folder. Nothing it
  // typed goes into the other folder's files or a read-only tab; it says a new server was started
  // there, and back on this project db.py holds the start of what was typed.
  async typing_while_a_new_server_takes_the_port() {
    const otherAbs = (rel) => config.other + "/" + rel;
    const textOf = (path) => ideFrame().evaluate((file) => {
      const model = globalThis.monaco && globalThis.monaco.editor.getModel(globalThis.monaco.Uri.file(file));
      return model ? model.getValue() : null;
    }, path);
    await session.countKeysReceived();
    await openApp();
    await openInTree("db.py");
    await waitOpened("db.py");
    await ide().locator(".editor-host .view-lines").click();
    await page.keyboard.press("Control+End");
    let takenOver = false;
    const typing = session.typeSteadily(page, async (typed) => {
      if ((await ide().locator(".tab[data-kind=readonly]").count().catch(() => 0)) > 0) seen.readOnlySeen = typed.length;
      if (!takenOver && typed.length > 300) throw new Error("the new server took long to start");
      return (await ide().locator(`#ide[data-project="${config.other}"]`).count().catch(() => 0)) > 0;
    });
    session.away(true);
    await session.ask("takeover");
    takenOver = true;
    const typed = await typing;
    seen.typed = typed;
    await ide().locator(`#ide[data-project="${config.other}"]`).waitFor({ timeout: WAIT });
    await ide().locator(`#editor[data-state=ready]`).waitFor({ timeout: WAIT });
    await ide().locator("#ide[data-connection=online]").waitFor({ timeout: WAIT });
    session.away(false);
    seen.received = await session.keysReceived();
    const notice = ide().locator(".project-notice");
    seen.notice = await until(async () => (await notice.isVisible()) && (await notice.innerText()), "the window's notice");
    // What would land has landed by now: the page's first screen is drawn and its keys handed over.
    await new Promise((resolve) => setTimeout(resolve, 1500));
    seen.tabs = await ide().locator(".tab").evaluateAll((nodes) => nodes.map((node) => [node.textContent, node.dataset.kind, node.dataset.path, node.title]));
    seen.readOnly = await ide().locator(".tab[data-kind=readonly]").count();
    seen.otherDb = await textOf(otherAbs("db.py"));
    await ide().getByRole("button", { name: "Projects" }).click();
    await ide().locator(`#projects li[data-path="${config.project}"] button.projects-open`).click();
    await ide().locator(".projects-confirm").getByRole("button", { name: "Switch", exact: true }).click();
    await ide().locator(`#ide[data-project="${config.project}"]`).waitFor({ timeout: WAIT });
    await openInTree("db.py");
    await waitOpened("db.py");
    seen.db = await until(async () => { const text = await textOf(abs("db.py")); return text !== null && text; }, "db.py");
    await shot("typed_through_a_new_server");
  },
};

await session.run(scenarios);
