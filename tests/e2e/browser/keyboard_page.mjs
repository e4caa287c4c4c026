// Where the keyboard is held and where it lands in the IDE page, in headless (or, with "headed", a
// real window's) Debian chromium, one scenario per run (see ide_support.mjs):
//   node keyboard_page.mjs <scenario> <config json>
import { readFileSync } from "node:fs";
import { openSession, until, WAIT } from "./ide_support.mjs";

const session = await openSession();
const { page, seen, ide, openApp, abs, config } = session;

// Where the keyboard is: "shell <name>" on the app shell around the IDE, "dialog <name>" in a modal
// question, else the focused control's name (or "body", "editor", "terminal <name>").
function where() {
  return page.evaluate(() => {
    const outer = document.activeElement;
    if (!outer || outer.tagName !== "IFRAME") return "shell " + (outer ? (outer.textContent.trim() || outer.tagName) : "none");
    const inner = outer.contentDocument.activeElement;
    const name = (node) => node.getAttribute("aria-label") || node.textContent.trim() || node.tagName.toLowerCase();
    if (!inner || inner === outer.contentDocument.body) return "body";
    if (inner.closest("dialog[open]")) return "dialog " + name(inner);
    if (inner.closest(".editor-host")) return "editor";
    if (inner.classList.contains("history-commit")) return "commit row";
    const pane = inner.closest(".terminal-pane");
    if (pane && inner.closest(".terminal-host")) return `terminal ${pane.getAttribute("aria-label")} ${pane.dataset.state}`;
    return name(inner);
  });
}

// Where the keyboard is once the page has drawn what the action changed.
async function settled() {
  await new Promise((resolve) => setTimeout(resolve, 500));
  return where();
}

async function showView(name) {
  const tab = ide().locator("#activity").getByRole("tab", { name });
  if ((await tab.getAttribute("aria-selected")) !== "true") await tab.click();
}

const scenarios = {
  // In a real window: the "Unsaved changes" question holds the keyboard (Tab and Shift+Tab go round
  // its buttons), Ctrl+S answers it as Save; with the keyboard on the shell's header, F1 still opens
  // the palette (not the browser's help).
  async dialog_holds_the_keyboard() {
    await openApp();
    await session.openInTree("notes.txt");
    await session.waitOpened("notes.txt");
    await session.typeAtEnd("kept");
    session.pressKeys("alt+w");
    const dialog = ide().getByRole("dialog", { name: "Unsaved changes" });
    await dialog.waitFor({ timeout: WAIT });
    seen.round = [await where()];
    for (const key of ["shift+Tab", "shift+Tab", "Tab", "Tab", "Tab"]) {
      session.pressKeys(key);
      seen.round.push(await settled());
    }
    await session.shotSizesAndThemes("unsaved_dialog");
    session.pressKeys("ctrl+s");
    // The tab closes once the save it answered is done.
    await until(async () => !(await dialog.isVisible()) && (await ide().locator(".tabs .tab").count()) === 0,
                "the dialog answered and the tab closed", 10_000).catch(() => {});
    seen.afterCtrlS = { dialog: await dialog.isVisible(), tabs: await ide().locator(".tabs .tab").count(),
                        disk: readFileSync(abs("notes.txt"), "utf8") };
    if (seen.afterCtrlS.dialog) session.pressKeys("Escape");

    await page.locator("a.home").focus();
    seen.shellStart = await where();
    session.pressKeys("F1");
    const palette = ide().getByRole("combobox", { name: "Command palette" });
    seen.f1 = await until(async () => (await palette.isVisible()) && await where(), "the palette", 5000).catch(() => "no palette");
    seen.pages = page.context().pages().length;
  },

  // After Back to HEAD in History, Cancel in a run profile's form and Stop on a run's tab, whose
  // controls go, the keyboard is on what a person acts on next.
  async focus_after_going_controls() {
    await openApp();
    seen.after = {};
    await showView("History");
    const history = ide().locator("#history");
    const row = history.locator(".history-commit").first();
    await row.waitFor({ timeout: WAIT });
    await history.getByRole("button", { name: "Compare with working tree" }).first().click();
    const back = history.getByRole("button", { name: "Back to HEAD" });
    await back.waitFor({ timeout: WAIT });
    await back.focus();
    await page.keyboard.press("Enter");
    await back.waitFor({ state: "detached", timeout: WAIT });
    seen.after.backToHead = await settled();

    await showView("Run");
    const run = ide().locator("#run");
    await run.getByRole("button", { name: "Edit sleeper" }).focus();
    await page.keyboard.press("Enter");
    const cancel = run.getByRole("button", { name: "Cancel" });
    await cancel.focus();
    await page.keyboard.press("Enter");
    await cancel.waitFor({ state: "detached", timeout: WAIT });
    seen.after.cancelEdit = await settled();
    await run.getByRole("button", { name: "Add run profile" }).focus();
    await page.keyboard.press("Enter");
    await cancel.focus();
    await page.keyboard.press("Enter");
    await cancel.waitFor({ state: "detached", timeout: WAIT });
    seen.after.cancelNew = await settled();

    // A profile runs the file in front.
    await showView("Explorer");
    await session.openInTree("src/app.py");
    await session.waitOpened("src/app.py");
    await showView("Run");
    await run.getByRole("button", { name: "Run sleeper" }).click();
    const stop = ide().locator('#terminal .run-pane button[aria-label="Stop sleeper"]');
    await until(async () => (await stop.isVisible()) && !(await stop.isDisabled()),
                async () => "the run's Stop, the panel showing " + await ide().locator("#terminal").innerText());
    await stop.focus();
    await page.keyboard.press("Enter");
    await stop.waitFor({ state: "hidden", timeout: WAIT });
    seen.after.stopOnTab = await settled();
  },

  // After the worker was killed, the panel shows the Ended tab: Ctrl+` goes to a live terminal (a new
  // one, as none is left), the Ended tab's screen gives the keyboard to its New Terminal, and what is
  // typed into that screen is said to go nowhere.
  async ctrl_backquote_after_restart() {
    await openApp();
    const terminal = ide().locator("#terminal");
    const tabs = () => session.ideFrame().evaluate(() => [...document.querySelectorAll("#terminal .terminal-tab-head")]
      .map((head) => `${head.querySelector(".terminal-tab").textContent} ${head.dataset.state}`));
    await terminal.locator(".terminal-pane:not([hidden])[data-state=live]").waitFor({ timeout: WAIT });
    await session.openInTree("notes.txt");
    await session.waitOpened("notes.txt");
    session.away(true);
    await session.ask("kill");
    seen.ended = await until(async () => { const now = await tabs(); return now.length === 1 && now[0] === "Ended closed" && now; },
                             async () => "one ended tab, not " + JSON.stringify(await tabs()));
    await ide().locator("#ide[data-connection=online]").waitFor({ timeout: WAIT });
    session.away(false);
    await ide().locator(".editor-host .view-lines").click();
    await page.keyboard.press("Control+Backquote");
    seen.afterKey = await until(async () => { const at = await where(); return at.endsWith(" live") && at; }, "a live shell", 15_000)
      .catch(() => where());
    seen.tabs = await tabs();
    await page.keyboard.type("echo live-$((40+4))\n");
    const shown = terminal.locator(".terminal-pane:not([hidden])");
    seen.ran = await until(async () => (await shown.locator(".xterm-rows").innerText()).includes("live-44"), "the command's output", 15_000)
      .catch(() => false);

    await terminal.getByRole("tab", { name: "Ended" }).click();
    await page.keyboard.press("Control+1");
    await page.keyboard.press("Control+Backquote");
    seen.fromEndedTab = await where();
    await terminal.getByRole("tab", { name: "Ended" }).click();
    seen.endedTab = await where();
    await shown.locator(".xterm-screen").click();
    await page.keyboard.type("ls\n");
    seen.said = await shown.locator(".terminal-status").innerText();
    await session.shotSizesAndThemes("typed_into_ended");
  },

  // In a real window: the key that shows Problems, and View: History, put the keyboard on their first
  // row; the arrows go along the terminals' tabs; Alt+PageDown and Alt+PageUp go to the next and the
  // previous terminal, and the palette offers them.
  async lists_and_terminal_tabs() {
    await openApp();
    const terminal = ide().locator("#terminal");
    await terminal.locator(".terminal-pane:not([hidden])[data-state=live]").waitFor({ timeout: WAIT });
    await session.openInTree(config.bad);
    await session.waitOpened(config.bad);
    const problems = ide().locator("#problems .problem-open");
    await until(async () => (await problems.count()) >= 2, "the problems listed");
    const firstProblem = await problems.first().getAttribute("aria-label");
    await ide().locator(".editor-host .view-lines").click();
    await page.keyboard.press("Control+Shift+M");
    seen.problemsKey = [(await where()) === firstProblem ? "first problem" : await where()];
    await page.keyboard.press("ArrowDown");
    seen.problemsKey.push((await where()) === await problems.nth(1).getAttribute("aria-label") ? "second problem" : await where());

    await page.keyboard.press("Control+1");
    await session.runCommand("View: History");
    await ide().locator("#history .history-commit").first().waitFor({ timeout: WAIT });
    seen.history = await until(async () => { const at = await where(); return at === "commit row" && at; }, "a commit row", 5000)
      .catch(() => where());

    await ide().locator("#panel-tabs").getByRole("tab", { name: "Terminal" }).click();
    await terminal.locator(".terminal-bar").getByRole("button", { name: "New Terminal" }).click();
    await terminal.locator(".terminal-pane:not([hidden])[data-state=live]").waitFor({ timeout: WAIT });
    const strip = terminal.getByRole("tablist", { name: "Terminals" });
    await until(async () => (await strip.getByRole("tab").count()) === 2, "two terminals");
    seen.stripStops = await strip.evaluate((list) => [...list.querySelectorAll("button")].filter((node) => node.tabIndex >= 0)
      .map((node) => node.getAttribute("aria-label") || node.textContent));
    await strip.getByRole("tab", { name: "Terminal 1" }).focus();
    seen.arrows = [];
    const front = () => strip.locator('[aria-selected="true"]').innerText();
    for (const key of ["ArrowRight", "ArrowRight", "End", "ArrowLeft"]) {
      await page.keyboard.press(key);
      seen.arrows.push([key, await where(), await front()]);
    }

    await page.keyboard.press("Control+1");
    seen.nextKeys = [];
    for (const key of ["alt+Next", "alt+Next", "alt+Prior"]) {
      session.pressKeys(key);
      seen.nextKeys.push([key, await settled()]);
    }
    session.pressKeys("F1");
    const field = ide().getByRole("combobox", { name: "Command palette" });
    await field.fill("Terminal: Focus");
    const rows = ide().getByRole("listbox", { name: "Command palette results" }).locator(".pick-row");
    await until(async () => (await rows.count()) >= 2, "the terminal commands", 5000).catch(() => {});
    seen.palette = Object.fromEntries(await rows.evaluateAll((all) => all.map((row) =>
      [row.querySelector(".pick-label").textContent, row.querySelector(".pick-detail").textContent])));
    await page.keyboard.press("Escape");
    await session.shotSizesAndThemes("terminal_tabs");
  },

  // The sidebar's window tabs: one Tab stop, the arrows go along them showing each, Delete closes the
  // one the keyboard is on and leaves the keyboard on the strip.
  async sidebar_window_tabs() {
    await openApp();
    await ide().getByRole("button", { name: "Sidebar" }).first().click();
    const strip = ide().getByRole("tablist", { name: "Sidebar windows" });
    for (const [index, address] of config.addresses.entries()) {
      await ide().getByRole("button", { name: "Open in the sidebar" }).click();
      await ide().getByRole("menu", { name: "Open in the sidebar" }).getByRole("menuitem", { name: "Web Address…" }).click();
      await ide().getByRole("dialog", { name: "Open a web address" }).getByRole("textbox", { name: "Address" })
        .waitFor({ timeout: WAIT });
      await page.keyboard.type(address);
      await page.keyboard.press("Enter");
      await until(async () => (await strip.getByRole("tab").count()) === index + 1, "the window of " + address);
    }
    const label = (node) => node && node.querySelector(".sidebar-tab-label")?.textContent;
    const state = () => session.ideFrame().evaluate((read) => {
      const name = new Function("node", "return (" + read + ")(node)");
      return { focused: name(document.activeElement) || document.activeElement.getAttribute("aria-label"),
               front: name(document.querySelector('.sidebar-tab[aria-selected="true"]')) };
    }, label.toString());
    seen.stops = await strip.evaluate((list) => [...list.querySelectorAll("*")].filter((node) => node.tabIndex >= 0)
      .map((node) => node.querySelector(".sidebar-tab-label")?.textContent ?? node.getAttribute("aria-label")));
    seen.controlsInTabs = await strip.locator('[role="tab"] button, [role="tab"] [tabindex]').count();
    await strip.getByRole("tab", { selected: true }).focus();
    seen.arrows = [];
    for (const key of ["ArrowRight", "ArrowRight", "End", "Home", "ArrowLeft"]) {
      await page.keyboard.press(key);
      await until(async () => { const now = await state(); return now.focused === now.front && now; }, "the tab shown", 5000)
        .catch(() => {});
      seen.arrows.push([key, await state()]);
    }
    await session.shotSizesAndThemes("sidebar_window_tabs");
    await page.keyboard.press("Delete");
    await until(async () => (await strip.getByRole("tab").count()) === config.addresses.length - 1, "the window closed");
    seen.afterDelete = await state();
  },

  // A question whose answer destroys starts with the keyboard on the answer that keeps: the tree's
  // Delete, the editor's Discard changes, Review's Discard and Source Control's Discard. Enter at once
  // keeps everything.
  async safe_answers() {
    await openApp();
    seen.landed = {};
    const answered = async (name, dialog) => {
      const question = ide().getByRole("dialog", { name: dialog });
      await question.waitFor({ timeout: WAIT });
      seen.landed[name] = await where();
      await page.keyboard.press("Enter");
      await question.waitFor({ state: "detached", timeout: WAIT });
    };
    await session.openInTree(config.deleted);
    await ide().locator(`.tree-row[data-rel="${config.deleted}"]`).focus();
    await page.keyboard.press("Delete");
    await answered("treeDelete", `Delete ${config.deleted.split("/").pop()}?`);

    await session.openInTree(config.drafted);
    await session.waitOpened(config.drafted);
    const acks = await session.mirrorAcks();
    await session.typeAtEnd("draft");
    await session.mirrored(acks);
    await ide().getByRole("button", { name: "Discard changes" }).focus();
    await page.keyboard.press("Enter");
    const keep = ide().locator(".editor-bar").getByRole("button", { name: "Keep" });
    await keep.waitFor({ timeout: WAIT });
    seen.landed.editorDiscard = await where();
    await page.keyboard.press("Enter");
    await keep.waitFor({ state: "detached", timeout: WAIT });

    await showView("Review");
    const entry = ide().locator(`#review .review-entry[data-rel="${config.drafted}"]`);
    await entry.waitFor({ timeout: WAIT });
    await entry.getByRole("button", { name: "Discard" }).focus();
    await page.keyboard.press("Enter");
    await answered("reviewDiscard", "Discard Drafts");

    await showView("Source Control");
    const row = ide().locator(`#scm .scm-row[data-path="${config.changed}"]`);
    await row.waitFor({ timeout: WAIT });
    await row.getByRole("button", { name: "Discard" }).focus();
    await page.keyboard.press("Enter");
    await answered("scmDiscard", "Discard Changes");
    seen.draftKept = await session.tabDirty(config.drafted);
    seen.reviewCount = await ide().locator("#review").getAttribute("data-count");
  },

  // Where a view's key lands: Ctrl+Alt+B in the sidebar (on + while it has no window, on the window in
  // front when it has), and back to the editor; Ctrl+Shift+G on the first change, Down and Up from
// change to change; Ctrl+Shift+M on the
  // first problem, the second time too. Go to File closed with Escape while the file in front is still
  // read after a reload: the keyboard goes into that file, not on a box no one sees.
  async keys_land() {
    await openApp();
    for (const rel of [config.bad, "notes.txt"]) {
      await session.openInTree(rel);
      await session.waitOpened(rel);
    }
    const text = ide().locator(".editor-host .view-lines");
    const inEditor = async (key) => {
      await text.click();
      await page.keyboard.press(key);
      return settled();
    };
    const front = () => session.ideFrame().evaluate(() => {
      const at = document.activeElement;
      return at.getAttribute("role") === "tab" && at.closest("#sidebar") ? "window in front" : at.getAttribute("aria-label");
    });
    seen.sidebar = { empty: await inEditor("Control+Alt+B") };
    seen.sidebar.again = await (async () => { await page.keyboard.press("Control+Alt+B"); return settled(); })();
    await ide().getByRole("button", { name: "Sidebar" }).first().click();
    await ide().getByRole("button", { name: "Open in the sidebar" }).click();
    await ide().getByRole("menu", { name: "Open in the sidebar" }).getByRole("menuitem", { name: "Web Address…" }).click();
    await ide().getByRole("dialog", { name: "Open a web address" }).getByRole("textbox", { name: "Address" }).waitFor({ timeout: WAIT });
    await page.keyboard.type("http://127.0.0.1:1/");
    await page.keyboard.press("Enter");
    await ide().locator("#sidebar .sidebar-tab").waitFor({ timeout: WAIT });
    await ide().getByRole("button", { name: "Sidebar" }).first().click();
    await inEditor("Control+Alt+B");
    seen.sidebar.withWindow = await front();

    await ide().locator("#activity button").first().focus();
    await page.keyboard.press("Control+Shift+G");
    await ide().locator('#scm .scm-row[data-path="notes.txt"]').waitFor({ timeout: WAIT });
    seen.scm = await inEditor("Control+Shift+G");
    // Down and Up walk the changes, from one group to the next.
    seen.scmWalk = [];
    for (const key of ["ArrowDown", "ArrowDown", "ArrowUp"]) {
      await page.keyboard.press(key);
      seen.scmWalk.push(await where());
    }

    const problems = ide().locator("#problems .problem-open");
    await until(async () => (await problems.count()) >= 2, "the problems listed");
    const labels = await problems.evaluateAll((rows) => rows.map((row) => row.getAttribute("aria-label")));
    const which = async () => { const at = await where(); return labels.includes(at) ? "problem " + (labels.indexOf(at) + 1) : at; };
    await inEditor("Control+Shift+M");
    seen.problemRows = [await which()];
    await page.keyboard.press("ArrowDown");
    seen.problemRows.push(await which());
    await inEditor("Control+Shift+M");
    seen.problemRows.push(await which());

    // The file in front after the reload is read only once Go to File was closed.
    const held = await session.holdPackets({ fromPage: (packet) => packet.includes("editor.open") &&
                                                                   packet.includes(abs("notes.txt")) });
    await page.reload();
    await ide().locator("#editor[data-state=ready]").waitFor({ timeout: WAIT });
    await until(() => held.heldCount() > 0, "the read of notes.txt held");
    await page.keyboard.press("Control+P");
    await page.keyboard.type("nosuchfile");
    await ide().locator(".pick-row", { hasText: "No matching files" }).waitFor({ timeout: WAIT });
    seen.noMatchCount = await ide().locator(".pick .pick-count").innerText();
    await page.keyboard.press("Escape");
    held.release();
    await session.waitOpened("notes.txt");
    seen.afterEscape = await settled();
  },
};

await session.run(scenarios);
