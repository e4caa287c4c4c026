// The code app's IDE page in headless Debian chromium, driven as a user drives it, one scenario per
// run (see ide_support.mjs):   node ide_page.mjs <scenario> <config json>
// config also has, for the app shell scenarios, "appId" and "appName".
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { openSession, until, WAIT } from "./ide_support.mjs";

const session = await openSession();
const { config, page, seen, ide, ideFrame, abs, shot, openApp, editorText, openInTree, waitOpened, typeAtEnd, mirrored,
        mirrorAcks, tabDirty, gutter, save } = session;

const scenarios = {
  async main_road() {
    await page.goto(config.url + "/");
    await page.getByRole("link", { name: "Code" }).click();
    await page.waitForURL("**/app/code_zov");
    await ide().locator(`#projects:not([hidden]) li[data-path="${config.project}"] button.projects-open`).waitFor({ timeout: WAIT });
    await shot("projects");
    // With no project behind it, Esc leaves the page where it is.
    await page.keyboard.press("Escape");
    seen.afterEscape = await ide().locator("#projects:not([hidden])").count();
    await ide().locator(`#projects li[data-path="${config.project}"] button.projects-open`).click();
    await ide().locator(`#ide[data-project="${config.project}"]`).waitFor({ timeout: WAIT });
    await ide().locator("#editor[data-state=ready]").waitFor({ timeout: WAIT });
    // The page's modules came as its bundle, none on its own. The vendored ones (xterm and its fit
    // addon, fetched once a project opens) are not the page's: whether they are in yet is a race.
    seen.unbundled = await ideFrame().evaluate(() => performance.getEntriesByType("resource")
      .map((entry) => new URL(entry.name).pathname)
      .filter((path) => path.endsWith(".mjs") && !path.includes("/bundle/") && !path.includes("/vendor/")));
    // The tree by keyboard: the folder, opened with the right arrow, then its file with Enter.
    const folder = ide().locator('.tree-row[data-rel="src"]');
    await folder.waitFor({ timeout: WAIT });
    await folder.focus();
    await page.keyboard.press("ArrowRight");
    await ide().locator('.tree-row[data-rel="src/main.py"]').waitFor({ timeout: WAIT });
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    await waitOpened("src/main.py");
    await typeAtEnd("print('road')\n");
    seen.dirtyBeforeSave = await tabDirty("src/main.py");
    await save();
    await until(async () => (await tabDirty("src/main.py")) === "false", "the tab to be clean");
    seen.disk = readFileSync(abs("src/main.py"), "utf8");
    seen.gitMark = await until(() => ide().locator('.tree-row[data-rel="src/main.py"]').getAttribute("data-git"),
                               "the git mark of the saved file");
    seen.branch = await ide().locator('#status-bar [data-part="branch"]').innerText();
    seen.changes = await ide().locator('#status-bar [data-part="changes"]').innerText();
    await shot("saved");
  },

  // A reload with a file open: what the page fetched for the new document, and whether each came
  // over the network (a revalidation's headers count) or from the browser's copy alone.
  async reload_with_a_file_open() {
    await openApp();
    await openInTree("src/main.py");
    await waitOpened("src/main.py");
    await page.reload();
    await waitOpened("src/main.py");
    seen.text = await editorText();
    seen.fetched = await ideFrame().evaluate(() => performance.getEntriesByType("resource")
      .map((entry) => ({ path: new URL(entry.name).pathname, network: entry.transferSize > 0 })));
  },

  async open_folder() {
    await page.goto(config.url + "/app/code_zov");
    const field = ide().locator('#projects:not([hidden]) input[name="directory"]');
    await field.waitFor({ timeout: WAIT });
    await field.fill(config.project);
    await ide().getByRole("button", { name: "Open folder" }).click();
    await ide().locator(`#ide[data-project="${config.project}"]`).waitFor({ timeout: WAIT });
    await ide().locator('.tree-row[data-rel="README.md"]').waitFor({ timeout: WAIT });
    seen.projectsHidden = await ide().locator("#projects").isHidden();
    await shot("folder_opened");
  },

  // The recent projects: one that is not active removed, the active one reset, another opened.
  async recent_projects() {
    await openApp();
    await openInTree("README.md");
    await ide().getByRole("button", { name: "Projects" }).click();
    const row = (path) => ide().locator(`#projects li[data-path="${path}"]`);
    const message = ide().locator(".projects-message");
    await row(config.removed).waitFor({ timeout: WAIT });
    seen.activeActions = await row(config.project).getByRole("button").allInnerTexts();
    await ide().getByRole("button", { name: "Remove removed" }).click();
    const asked = ide().getByRole("dialog", { name: "Remove removed?" });
    seen.removeAsks = await asked.locator(".modal-message").innerText();
    await shot("remove_asks");
    await asked.getByRole("button", { name: "Remove" }).click();
    await row(config.removed).waitFor({ state: "detached", timeout: WAIT });
    seen.removed = await message.innerText();
    seen.beforeReset = await session.ask("recent files");
    await ide().getByRole("button", { name: "Reset repo" }).click();
    await ide().getByRole("dialog", { name: "Reset repo?" }).getByRole("button", { name: "Reset" }).click();
    seen.reset = await until(async () => { const t = await message.innerText(); return t.includes("reset") && t; },
                             "the reset");
    seen.afterReset = await session.ask("recent files");
    await row(config.next).getByRole("button", { name: "next", exact: true }).click();
    await ide().locator(".projects-confirm").getByRole("button", { name: "Switch" }).click();
    await ide().locator(`#ide[data-project="${config.next}"]`).waitFor({ timeout: WAIT });
    await ide().locator('.tree-row[data-rel="n.txt"]').waitFor({ timeout: WAIT });
  },

  // The first screen is drawn from the window's boot snapshot, asked for once: with everything the
  // editor channel sends held back, the page shows its project, tree and restored tab; let through,
  // the editor takes over.
  async boot_snapshot() {
    // An event of "/rpc/editor" (engine.io "4", socket.io "2" or "5" with its binary attachments).
    const held = await session.holdPackets({ fromWorker: (text) => /^4(2|5\d+-)\/rpc\/editor,/.test(text) });
    await page.goto(config.url + "/app/code_zov");
    await ide().locator(`#ide[data-project="${config.project}"]`).waitFor({ timeout: WAIT });
    await ide().locator('.tree-row[data-rel="src"]').waitFor({ timeout: WAIT });
    await ide().locator(`.tab[data-path="${abs("README.md")}"]`).waitFor({ timeout: WAIT });
    seen.header = await ide().locator("#project-name").innerText();
    seen.projectsHidden = await ide().locator("#projects").isHidden();
    seen.editorHeld = held.heldCount() > 0;
    await shot("boot_snapshot");
    held.release();
    await ide().locator("#editor[data-state=ready]").waitFor({ timeout: WAIT });
    await waitOpened("README.md");
    seen.text = await editorText();
    seen.snapshotRequests = held.sent.filter((text) => text.includes("ui.host.bootSnapshot.get")).length;
  },

  // What the code inspector's panel shows once the page has loaded.
  async inspector_first() {
    await openApp();
    await ide().locator('#ide[data-boot="snapshot"]').waitFor({ state: "attached", timeout: WAIT });
    seen.status = await ide().locator("#inspector .inspector-status").textContent();
    seen.matches = await ide().locator("#inspector .inspector-match").allTextContents();
  },

  // The active project's folder is gone: the window says so where a project is picked.
  async project_missing() {
    await page.goto(config.url + "/app/code_zov");
    const panel = ide().locator("#projects:not([hidden])");
    await panel.waitFor({ timeout: WAIT });
    seen.message = await until(() => panel.locator(".projects-message").innerText(), "the panel's message");
    seen.header = await ide().locator("#project-name").innerText();
    await shot("project_missing");
  },

  // Every view the boot snapshot covers draws its first state from it: with the worker's notifications
  // of those views and the views' own first requests held back after a reload, the tree shows its
  // stored open folder, the file in front and the open files, and follows the watcher's mode; the Run
  // view shows the running profile; the code inspector its last result.
  async boot_snapshot_views() {
    await openApp();
    await openInTree("src/greet.js");
    await waitOpened("src/greet.js");
    await ide().locator(".editor-host .view-lines").click();
    await page.keyboard.press("Control+Home");
    for (let i = 0; i < 10; i++) await page.keyboard.press("ArrowRight");
    await session.runCommand("Code Inspector: Find All References");
    await ide().locator('#inspector[data-status="ready"]').waitFor({ timeout: WAIT });
    await openInTree("loop.py");
    await waitOpened("loop.py");
    await page.keyboard.press("Control+Shift+D");
    const loop = ide().locator('.run-profile[data-profile="loop"]');
    await loop.getByRole("button", { name: "Run loop" }).click();
    await ide().locator('.run-profile[data-profile="loop"][data-state="running"]').waitFor({ timeout: WAIT });
    // The worker has taken loop.py as the file in front once the tree marks it so.
    await ide().locator('.tree-row[data-rel="loop.py"][aria-current="true"]').waitFor({ state: "attached", timeout: WAIT });

    const heldViews = /explorer\.(openDirs|openState|activeFile|watcher)\.|ui\.runProfile\.state\.changed/;
    const heldAsks = /ui\.host\.runProfile\.state\.get|editor\.preferences\.get/;
    const held = await session.holdPackets({ fromWorker: (text) => heldViews.test(text), fromPage: (text) => heldAsks.test(text) });
    await page.reload();
    await ide().locator(`#ide[data-project="${config.project}"]`).waitFor({ timeout: WAIT });
    const row = (rel) => ide().locator(`.tree-row[data-rel="${rel}"]`);
    // The Run view is in front, as before the reload; the views behind it are drawn all the same.
    for (const shown of ['.tree-row[data-rel="src/main.py"]', '.tree-row[data-rel="loop.py"][aria-current="true"]',
                         '.tree-row[data-rel="src/greet.js"][data-open="true"]', '#explorer[data-watcher="poll"]',
                         '.run-profile[data-profile="loop"][data-state="running"]', '#inspector[data-status="ready"]']) {
      await ide().locator(shown).waitFor({ state: "attached", timeout: WAIT });
    }
    seen.srcOpen = await row("src").getAttribute("aria-expanded");
    seen.inspector = await ide().locator("#inspector .inspector-status").textContent();
    seen.matches = await ide().locator("#inspector .inspector-match").allTextContents();
    seen.asked = held.sent.filter((text) => heldAsks.test(text)).length;
    await shot("boot_snapshot_views");
    held.release();
    await ide().locator("#editor[data-state=ready]").waitFor({ timeout: WAIT });
    await loop.getByRole("button", { name: "Stop loop" }).click();
    await until(async () => !["running", "starting"].includes(await loop.getAttribute("data-state")), "loop to stop");
  },

  // The code inspector's symbols: the declarations of the file in front, each a link to its line; a
  // file of a language without a script worker answers that it is not supported.
  async code_inspector_symbols() {
    await openApp();
    const panel = ide().locator("#inspector");
    const inspect = async (status) => {
      await ide().locator("#explorer").click();
      await session.runCommand("Code Inspector: Show Symbols of the File");
      await ide().locator(`#inspector[data-status="${status}"]`).waitFor({ timeout: WAIT });
      return panel.locator(".inspector-status").innerText();
    };
    await openInTree("src/shapes.js");
    await waitOpened("src/shapes.js");
    seen.status = await inspect("ready");
    seen.matches = await panel.locator(".inspector-match").allInnerTexts();
    await shot("code_inspector_symbols");
    seen.projection = JSON.parse(await session.ask("projection"));
    await panel.getByRole("button", { name: "shapes.js line 6: method area" }).click();
    seen.line = await until(() => session.ideFrame().evaluate(() => globalThis.monaco.editor.getEditors()
      .map((view) => view.getPosition() && view.getPosition().lineNumber).includes(6)), "the cursor on line 6");
    await openInTree("src/main.py");
    await waitOpened("src/main.py");
    seen.python = await inspect("unsupported");
  },

  // The code inspector: the references of the name under the cursor, asked from the palette, found by
  // this window's editor, published and shown; a reference opens its line.
  async code_inspector() {
    await openApp();
    await openInTree("src/greet.js");
    await waitOpened("src/greet.js");
    await ide().locator(".editor-host .view-lines").click();
    await page.keyboard.press("Control+Home");
    for (let i = 0; i < 10; i++) await page.keyboard.press("ArrowRight");
    await ide().locator("#explorer").click();
    await session.runCommand("Code Inspector: Find All References");
    const panel = ide().locator("#inspector");
    await ide().locator('#inspector[data-status]:not([data-status="loading"])').waitFor({ timeout: WAIT });
    seen.status = await panel.locator(".inspector-status").innerText();
    seen.matches = await panel.locator(".inspector-match").allInnerTexts();
    await shot("code_inspector");
    seen.projection = JSON.parse(await session.ask("projection"));
    await panel.getByRole("button", { name: "greet.js line 5: greet('b');" }).click();
    seen.line = await until(() => session.ideFrame().evaluate(() => globalThis.monaco.editor.getEditors()
      .map((view) => view.getPosition() && view.getPosition().lineNumber).includes(5)), "the cursor on line 5");
  },

  // The code inspector's implementations of the interface under the cursor and the calls of the function
  // under it, each asked from the palette, found by the script workers and shown, each a link to its line.
  async code_inspector_queries() {
    await openApp();
    await openInTree("src/shapes.ts");
    await waitOpened("src/shapes.ts");
    const panel = ide().locator("#inspector");
    const inspect = async (line, column, command) => {
      await ide().locator(".editor-host .view-lines").click();
      await page.keyboard.press("Control+Home");
      for (let i = 1; i < line; i++) await page.keyboard.press("ArrowDown");
      for (let i = 1; i < column; i++) await page.keyboard.press("ArrowRight");
      await ide().locator("#explorer").click();
      await page.keyboard.press("F1");
      const field = ide().getByRole("combobox", { name: "Command palette" });
      await field.fill(command);
      const labels = ide().getByRole("listbox", { name: "Command palette results" }).locator(".pick-label");
      await until(async () => (await labels.allInnerTexts())[0] === command, "the command");
      // The answer before this one is no answer to it.
      await panel.evaluate((node) => node.removeAttribute("data-status"));
      await field.press("Enter");
      await ide().locator('#inspector[data-status]:not([data-status="loading"])').waitFor({ timeout: WAIT });
      return { status: await panel.locator(".inspector-status").innerText(),
               matches: await panel.locator(".inspector-match").allInnerTexts() };
    };
    seen.implementations = await inspect(1, 11, "Code Inspector: Find All Implementations");
    await shot("code_inspector_implementations");
    await panel.getByRole("button", { name: "shapes.ts line 7: class Circle implements Shape {" }).click();
    seen.line = await until(() => session.ideFrame().evaluate(() => globalThis.monaco.editor.getEditors()
      .map((view) => view.getPosition() && view.getPosition().lineNumber).includes(7)), "the cursor on line 7");
    seen.calls = await inspect(10, 11, "Code Inspector: Show Call Hierarchy");
    await shot("code_inspector_calls");
    seen.projection = JSON.parse(await session.ask("projection"));
  },

  // The session the app keeps follows the file in front and its unsaved edits.
  async session_kept() {
    await openApp();
    await openInTree("src/util.py");
    await waitOpened("src/util.py");
    const kept = (wanted) => until(async () => {
      const now = JSON.parse(await session.ask("session"));
      return now.currentPath === wanted.currentPath && now.unsaved === wanted.unsaved && now;
    }, "the kept session " + JSON.stringify(wanted));
    seen.opened = await kept({ currentPath: abs("src/util.py"), unsaved: false });
    await typeAtEnd("Y = 2\n");
    seen.edited = await kept({ currentPath: abs("src/util.py"), unsaved: true });
    await save();
    seen.saved = await kept({ currentPath: abs("src/util.py"), unsaved: false });
  },

  async conflict() {
    await openApp();
    await openInTree("src/main.py");
    await waitOpened("src/main.py");
    const acks = await mirrorAcks();
    await typeAtEnd("mine\n");
    await mirrored(acks);
    writeFileSync(abs("src/main.py"), "theirs\n");
    await save();
    const bar = ide().locator(".editor-bar[data-kind=conflict]");
    await bar.waitFor({ timeout: WAIT });
    seen.bar = await bar.innerText();
    await shot("conflict");
    await bar.getByRole("button", { name: "Reload from disk" }).click();
    seen.reloaded = await until(async () => { const t = await editorText(); return t.startsWith("theirs") && t; },
                                "the disk text in the editor");
    seen.diskAfterReload = readFileSync(abs("src/main.py"), "utf8");
    seen.dirtyAfterReload = await tabDirty("src/main.py");
    await typeAtEnd("mine again\n");
    writeFileSync(abs("src/main.py"), "theirs again\n");
    await save();
    await bar.waitFor({ timeout: WAIT });
    await bar.getByRole("button", { name: "Overwrite" }).click();
    await until(async () => (await tabDirty("src/main.py")) === "false", "the overwrite to finish");
    seen.diskAfterOverwrite = readFileSync(abs("src/main.py"), "utf8");
    await shot("overwritten");
  },

  async reload_draft() {
    await openApp();
    await openInTree("README.md");
    await waitOpened("README.md");
    const acks = await mirrorAcks();
    await typeAtEnd("a draft line");
    await mirrored(acks);
    await page.reload();
    await ide().locator("#editor[data-state=ready]").waitFor({ timeout: WAIT });
    await waitOpened("README.md");
    seen.text = await until(async () => { const t = await editorText(); return t.includes("a draft line") && t; },
                            "the draft in the editor");
    seen.notice = await ide().locator(".editor-notice").innerText();
    seen.dirty = await tabDirty("README.md");
    seen.disk = readFileSync(abs("README.md"), "utf8");
    await shot("draft_restored");
  },

  async terminal() {
    await openApp();
    await ide().locator("#terminal[data-state=live]").waitFor({ timeout: WAIT });
    await ide().locator(".terminal-host").click();
    await page.keyboard.type("echo hi > made.txt && cat made.txt\n");
    const rows = ide().locator(".terminal-host .xterm-rows");
    seen.screen = await until(async () => { const t = await rows.innerText(); return /\nhi\s*\n/.test(t + "\n") && t; },
                              "the command's output on the terminal");
    await until(() => existsSync(abs("made.txt")), "made.txt on disk");
    await shot("terminal");
    await page.reload();
    await ide().locator("#terminal[data-state=live]").waitFor({ timeout: WAIT });
    seen.restored = await until(async () => { const t = await rows.innerText(); return t.includes("echo hi > made.txt") && t; },
                                "the screen after the reload");
    await shot("terminal_restored");
  },

  // The file changes on disk while the editor's connection is down; after the reconnect the clean tab
  // shows the disk's text and saves against it.
  async reconnect() {
    await openApp();
    await openInTree("src/util.py");
    await waitOpened("src/util.py");
    await ideFrame().evaluate(async () => {
      const { editor } = await import("./bundle/main.mjs");
      editor.socket.io.engine.close();
    });
    writeFileSync(abs("src/util.py"), "X = 2\n");
    await ide().locator("#ide[data-connection=online]").waitFor({ timeout: WAIT });
    seen.text = await until(async () => { const t = await editorText(); return t.startsWith("X = 2") && t; },
                            "the disk's text after the reconnect");
    await typeAtEnd("Y = 3\n");
    await save();
    await until(async () => (await tabDirty("src/util.py")) === "false", "the save after the reconnect");
    seen.bar = await ide().locator(".editor-bar").isVisible();
    seen.disk = readFileSync(abs("src/util.py"), "utf8");
  },

  // Files made and removed in the terminal show in the tree, with their git mark, without a reload.
  async new_file_in_tree() {
    await openApp();
    seen.watcher = await until(() => ide().locator("#explorer").getAttribute("data-watcher"), "the watcher mode");
    await ide().locator('.tree-row[data-rel="src"]').click();
    await ide().locator('.tree-row[data-rel="src/util.py"]').waitFor({ timeout: WAIT });
    await ide().locator("#terminal[data-state=live]").waitFor({ timeout: WAIT });
    await ide().locator(".terminal-host").click();
    await page.keyboard.type("echo hi > made.txt && echo 'Z = 0' > src/new.py\n");
    await until(() => existsSync(abs("src/new.py")), "the files on disk");
    const made = ide().locator('.tree-row[data-rel="made.txt"]');
    seen.made = await until(() => made.getAttribute("data-git"), "made.txt with its git mark in the tree");
    await ide().locator('.tree-row[data-rel="src/new.py"]').waitFor({ timeout: WAIT });
    seen.inSrc = true;
    await shot("new_file_in_tree");
    await page.keyboard.type("rm made.txt\n");
    await made.waitFor({ state: "detached", timeout: WAIT });
    seen.removed = true;
  },

  // Edits mark the tree's row as holding a draft and the gutter as against the committed text; the
  // draft thrown away brings the disk's text back everywhere, and a reload finds no draft.
  async drafts() {
    const rel = "src/notes.txt";
    const row = ide().locator(`.tree-row[data-rel="${rel}"]`);
    await openApp();
    await openInTree(rel);
    await waitOpened(rel);
    const acks = await mirrorAcks();
    // Word suggestions open late on a loaded machine and then take Up, Down, Home, End and Enter for
    // themselves: the moves come before the typing that can bring them up, and the line break goes
    // in as text.
    await ide().locator(".editor-host .view-line", { hasText: "three" }).click();
    await page.keyboard.press("Home");
    await page.keyboard.press("Shift+ArrowDown");
    await page.keyboard.press("Delete");
    await page.keyboard.press("Control+End");
    await page.keyboard.type("five");
    await page.keyboard.press("Escape");
    await page.keyboard.insertText("\n");
    await page.keyboard.press("Control+Home");
    await page.keyboard.type("ONE ");
    await page.keyboard.press("Escape");
    await mirrored(acks);
    seen.draftMark = await until(() => row.getAttribute("data-draft"), "the draft mark in the tree");
    let marks;
    seen.gutter = await until(async () => { const g = marks = await gutter(); return g.added && g.modified && g.deleted && g; },
                              async () => `the gutter marks: ${JSON.stringify(marks)} on ${JSON.stringify(await editorText())}`);
    await shot("draft_marks");
    await ide().getByRole("button", { name: "Discard changes" }).click();
    await ide().locator(".editor-bar").getByRole("button", { name: "Discard", exact: true }).click();
    seen.discarded = await until(async () => { const t = await editorText(); return t.startsWith("one") && t; },
                                 "the disk's text after the discard");
    seen.dirtyAfterDiscard = await tabDirty(rel);
    await until(async () => (await row.getAttribute("data-draft")) === null, "the draft mark to go");
    seen.gutterAfterDiscard = await until(async () => { const g = await gutter(); return !g.added && !g.modified && !g.deleted && g; },
                                          "the gutter without marks");
    seen.disk = readFileSync(abs(rel), "utf8");
    await page.reload();
    await ide().locator("#editor[data-state=ready]").waitFor({ timeout: WAIT });
    await waitOpened(rel);
    seen.afterReload = await editorText();
    seen.dirtyAfterReload = await tabDirty(rel);
  },

  async refused() {
    await openApp();
    seen.refusals = {};
    for (const rel of ["logo.png", "big.txt"]) {
      await openInTree(rel);
      const refusal = ide().locator(".editor-refusal:not([hidden])");
      await refusal.waitFor({ timeout: WAIT });
      seen.refusals[rel] = await refusal.innerText();
      await shot("refused_" + rel.replace(".", "_"));
    }
  },

  // The app shell around an app whose readiness the scenario reports itself.
  async shell_states() {
    const report = (body) => fetch(`${config.url}/api/apps/${config.appId}/readiness`, {
      method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
    await page.goto(config.url + "/");
    await page.getByRole("link", { name: config.appName }).click();
    await page.waitForURL("**/app/" + config.appId);
    await page.locator("#app-root[data-app-state=starting]").waitFor({ timeout: WAIT });
    seen.starting = await page.locator("#app-status").innerText();
    await shot("starting");
    const answer = await report({ status: "error", error: "the model did not load" });
    if (!answer.ok) throw new Error("readiness report refused: " + await answer.text());
    await page.locator("#app-root[data-app-state=failed]").waitFor({ timeout: WAIT });
    seen.failed = await page.locator("#app-status").innerText();
    seen.startOffered = await page.getByRole("button", { name: "Start again" }).isVisible();
    await shot("failed");
    await report({ status: "ready" });
    await page.locator("iframe.app-frame").waitFor({ timeout: WAIT });
    seen.ready = await page.locator("#app-root").getAttribute("data-app-state");
    seen.frame = await page.locator("iframe.app-frame").getAttribute("src");
  },

  // An app whose worker cannot start: the page the browser ends on says why, the app's own page
  // while the worker still runs, else the index it is sent back to.
  async start_failure() {
    await page.goto(config.url + "/");
    await page.getByRole("link", { name: config.appName }).click();
    seen.failed = await until(async () => {
      try {
        if (await page.locator("#app-root[data-app-state=failed]").count()) {
          return await page.locator("#app-status").innerText();
        }
        const notes = await page.locator("#apps .app-note").allInnerTexts();
        return notes.map((text) => text.trim()).find((text) => text.startsWith("failed")) || false;
      } catch {
        return false;  // between two pages
      }
    }, async () => "the reason the worker did not start; the page at " + page.url() + " said " + JSON.stringify(
      await page.locator("#app-status, #apps .app-note").allInnerTexts().catch(() => [])) + ", the server's readiness " +
      await page.evaluate(() => fetch("/api/apps/code_zov/readiness").then((r) => r.text())).catch(String));
    await shot("start_failure");
  },

  // The index page opens an app before it goes there; an open that fails is said beside the app.
  async index_open_fails() {
    await page.goto(config.url + "/");
    await page.getByRole("link", { name: config.appName }).click();
    const note = page.locator("#apps .app-note");
    seen.note = await until(async () => { const t = await note.innerText(); return !t.includes("opening") && t; },
                            "the outcome of the open");
    seen.url = new URL(page.url()).pathname;
    await shot("open_failed");
  },

  // The page at the smaller size the look is checked at.
  async small() {
    await page.setViewportSize({ width: 800, height: 600 });
    await openApp();
    await openInTree("src/main.py");
    await waitOpened("src/main.py");
    seen.fits = await ide().locator("#status-bar").isVisible();
    await shot("small");
  },
};

await session.run(scenarios);
