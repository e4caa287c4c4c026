// The IDE page driven from the keyboard in headless Debian chromium, one scenario per run (see
// ide_support.mjs):   node keys_page.mjs <scenario> <config json>
import { appendFileSync } from "node:fs";
import { openSession, until, WAIT } from "./ide_support.mjs";

const session = await openSession();
const { page, seen, ide, shot, openApp, config, abs } = session;

const terminal = () => ide().locator("#terminal");
const shownPane = () => terminal().locator(".terminal-pane:not([hidden])");

// Where the keyboard is: the part of the page that holds the focused element.
async function focusIn() {
  return session.ideFrame().evaluate(() => {
    const at = document.activeElement;
    if (!at || at === document.body) return "body";
    for (const [name, selector] of [["terminal", "#terminal"], ["editor", "#editor"], ["side", "#side"],
                                    ["panel", "#panel"], ["sidebar", "#sidebar"]]) {
      if (at.closest(selector)) return name;
    }
    return at.tagName.toLowerCase();
  });
}

async function terminalScreen() {
  return (await shownPane().locator(".xterm-rows").innerText()).replace(/\u00a0/g, " ");
}

async function panelShown() {
  return ide().locator("#panel").isVisible();
}

async function showView(name) {
  const tab = ide().locator("#activity").getByRole("tab", { name });
  if ((await tab.getAttribute("aria-selected")) !== "true") await tab.click();
}

const showSettings = () => showView("Settings");

const scenarios = {
  // Ctrl+` brings the keyboard to the shell and, pressed there, hides the panel; Ctrl+1 always goes
  // back to the editor, and the terminal's tooltip says so.
  async terminal_keys() {
    await openApp();
    await terminal().locator(".terminal-pane:not([hidden])[data-state=live]").waitFor({ timeout: WAIT });
    await session.openInTree("notes.txt");
    await session.waitOpened("notes.txt");
    await ide().locator(".editor-host .view-lines").click();
    seen.start = await focusIn();
    await page.keyboard.press("Control+Backquote");
    seen.afterShow = await focusIn();
    await page.keyboard.type("echo typed-$((20+3))\n");
    await until(async () => /typed-23/.test(await terminalScreen()), "the typed command's output in the shell");
    await page.keyboard.press("Tab");
    seen.afterTab = await focusIn();
    await page.keyboard.press("Control+1");
    seen.afterEditorKey = await focusIn();
    await page.keyboard.press("Control+Backquote");
    seen.again = await focusIn();
    await page.keyboard.press("Control+Backquote");
    seen.afterHide = { focus: await focusIn(), panel: await panelShown() };
    await shot("terminal_hidden");
    await page.keyboard.press("Control+Backquote");
    seen.afterReshow = { focus: await focusIn(), panel: await panelShown() };
    seen.tooltip = await shownPane().locator(".terminal-host").getAttribute("title");
    seen.notes = await session.editorText();
  },

  // Keys go from tab to tab (Ctrl+Alt+PageDown on, Ctrl+Alt+PageUp back, Alt+<n> to the n-th and Alt+9
  // to the last), and a tab reached with Tab opens with Enter or Space.
  async tab_keys() {
    await openApp();
    for (const rel of ["notes.txt", "src/app.py", "third.md"]) {
      await session.openInTree(rel);
      await session.waitOpened(rel);
    }
    const activeTab = async () => (await ide().locator("#editor").getAttribute("data-active-path")).split("/").pop();
    await ide().locator(".editor-host .view-lines").click();
    const after = async (key) => { await page.keyboard.press(key); return activeTab(); };
    seen.moves = [await after("Control+Alt+PageDown"), await after("Control+Alt+PageDown"), await after("Control+Alt+PageUp"),
                  await after("Control+Alt+PageUp"), await after("Alt+1"), await after("Alt+9"), await after("Alt+2")];
    const tab = (name) => ide().locator(`.tab[data-path$="/${name}"]`);
    await tab("notes.txt").focus();
    seen.enter = await after("Enter");
    await tab("third.md").focus();
    seen.space = await after("Space");
    seen.focusAfterSpace = await focusIn();
    await shot("tab_keys");
  },

  // In a headed browser, keys pressed as a person's keyboard presses them: the keys that go from editor
  // to editor, close the one in front and reopen it reach the page and do so; the browser's own keys
  // for its tabs never reach the page; and what the page offers (the palette's keys, the menus', every
  // tooltip) names only keys that reach it.
  async browser_keys() {
    await openApp();
    for (const rel of ["notes.txt", "src/app.py", "third.md"]) {
      await session.openInTree(rel);
      await session.waitOpened(rel);
    }
    await ide().locator(".editor-host .view-lines").click();
    const front = async () => ((await ide().locator("#editor").getAttribute("data-active-path")) || "").split("/").pop();
    const tabCount = () => ide().locator(".tabs .tab").count();
    seen.moves = [];
    for (const key of ["ctrl+alt+Next", "ctrl+alt+Next", "ctrl+alt+Prior", "alt+w", "alt+shift+t"]) {
      const before = [await front(), await tabCount()];
      session.pressKeys(key);
      const after = await until(async () => { const now = [await front(), await tabCount()]; return now.join() !== before.join() && now; },
                                key + " to do something", 5000).catch(() => before);
      seen.moves.push([key, ...after]);
    }

    await session.ideFrame().evaluate(() => {
      globalThis.keysSeen = [];
      addEventListener("keydown", (event) => { if (!["Control", "Shift", "Alt"].includes(event.key)) globalThis.keysSeen.push(event.key); }, true);
    });
    session.pressKeys("ctrl+Tab", "ctrl+shift+Tab", "ctrl+Next", "ctrl+Prior", "F9");
    // F9, which no one takes, comes last: once it is there, the others have had their moment.
    seen.browserKeysSeen = await until(async () => {
      const keys = await session.ideFrame().evaluate(() => globalThis.keysSeen);
      return keys.includes("F9") && keys.filter((key) => key !== "F9");
    }, "F9 in the page");
    seen.pages = { count: page.context().pages().length, closed: page.isClosed() };

    session.pressKeys("F1");
    const palette = ide().getByRole("listbox", { name: "Command palette results" });
    await palette.locator(".pick-row").first().waitFor({ timeout: WAIT });
    seen.palette = Object.fromEntries(await palette.locator(".pick-row").evaluateAll((rows) => rows.map((row) =>
      [row.querySelector(".pick-label").textContent, row.querySelector(".pick-detail").textContent])));
    session.pressKeys("Escape");
    seen.menus = {};
    for (const [name, target] of [["tab", ide().locator(".tabs .tab").first()], ["tree", ide().locator('.tree-row[data-rel="notes.txt"]')],
                                  ["terminal", terminal().getByRole("tab").first()]]) {
      await target.click({ button: "right" });
      const menu = ide().getByRole("menu");
      await menu.waitFor({ timeout: WAIT });
      seen.menus[name] = await menu.locator(".menu-keys").allInnerTexts();
      await page.keyboard.press("Escape");
    }
    const titles = (frame) => frame.evaluate(() => [...document.querySelectorAll("[title]")].map((node) => node.title));
    seen.tooltips = [...await titles(page), ...await titles(session.ideFrame())];
  },

  // After an action whose control goes, the keyboard is on what a person acts on next: the row after
  // the file deleted in the tree, the editor after Discard All in Review, the profile's Run after its
  // Stop, the editor when Ctrl+B hides the side bar and the side bar's control again when it shows it;
  // and the explorer's key lands on the row of the file in front.
  async focus_after_actions() {
    await openApp();
    const where = () => session.ideFrame().evaluate(() => {
      const at = document.activeElement;
      if (!at || at === document.body) return "body";
      if (at.closest(".editor-host")) return "editor";
      return at.dataset.rel ? "row " + at.dataset.rel : at.getAttribute("aria-label") || at.textContent.trim() || at.tagName;
    });
    // Where the keyboard is once the page has drawn what the action changed.
    const settled = async () => {
      await new Promise((resolve) => setTimeout(resolve, 500));
      return where();
    };
    seen.after = {};
    const notes = ide().locator('.tree-row[data-rel="notes.txt"]');
    await notes.click();
    await page.keyboard.press("Delete");
    await ide().getByRole("dialog", { name: "Delete notes.txt?" }).waitFor({ timeout: WAIT });
    // From Cancel, where the question starts, to Delete.
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Enter");
    await notes.waitFor({ state: "detached", timeout: WAIT });
    seen.after.delete = await settled();

    await session.openInTree("third.md");
    await session.waitOpened("third.md");
    const acks = await session.mirrorAcks();
    await session.typeAtEnd("draft");
    await session.mirrored(acks);
    await showView("Review");
    const review = ide().locator("#review");
    await review.locator('.review-entry[data-rel="third.md"]').waitFor({ timeout: WAIT });
    await review.getByRole("button", { name: "Discard All" }).focus();
    await page.keyboard.press("Enter");
    await ide().getByRole("dialog", { name: "Discard Drafts" }).waitFor({ timeout: WAIT });
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Enter");
    await until(async () => (await review.getAttribute("data-count")) === "0", "the drafts discarded");
    seen.after.discardAll = await settled();

    await showView("Run");
    const run = ide().locator("#run");
    await run.getByRole("button", { name: "Run sleeper" }).click();
    const stop = run.getByRole("button", { name: "Stop sleeper" });
    await stop.waitFor({ timeout: WAIT });
    await stop.focus();
    await page.keyboard.press("Enter");
    await stop.waitFor({ state: "detached", timeout: WAIT });
    seen.after.stop = await settled();

    await showView("Explorer");
    await ide().locator('.tree-row[data-rel="third.md"]').click();
    await page.keyboard.press("Control+b");
    seen.after.sideBarHidden = await settled();
    await page.keyboard.press("Control+b");
    seen.after.sideBarShown = await settled();

    await page.keyboard.press("Control+P");
    await page.keyboard.type("src/app.py");
    await until(async () => (await ide().locator(".pick-row .pick-label").first().innerText()).trim() === "src/app.py", "app.py first");
    await page.keyboard.press("Enter");
    await session.waitOpened("src/app.py");
    await page.keyboard.press("Control+Shift+E");
    seen.after.explorerKey = await settled();
    await session.shotSizesAndThemes("focus_after_actions");
  },

  // Each view's key brings the keyboard into it, and it stays in the view after a row is staged with
  // its "+", a run profile is saved and a replace is undone (whose controls go away).
  async focus_stays() {
    await openApp();
    await session.openInTree("notes.txt");
    await session.waitOpened("notes.txt");
    seen.views = {};
    for (const key of ["Control+Shift+E", "Control+Shift+G", "Control+Shift+D", "Control+Shift+X", "Control+Comma",
                       "Control+Shift+M"]) {
      await ide().locator(".editor-host .view-lines").click();
      await page.keyboard.press(key);
      seen.views[key] = await focusIn();
    }

    await page.keyboard.press("Control+Shift+G");
    const scm = ide().locator("#scm");
    const stage = scm.locator('.scm-row[data-group="changes"][data-path="notes.txt"] button[aria-label="Stage"]');
    await stage.waitFor({ timeout: WAIT });
    await stage.focus();
    await page.keyboard.press("Enter");
    await scm.locator('.scm-row[data-group="staged"][data-path="notes.txt"]').waitFor({ timeout: WAIT });
    seen.afterStage = { in: await focusIn(), title: await session.ideFrame().evaluate(() => document.activeElement.title) };

    await page.keyboard.press("Control+Shift+D");
    const run = ide().locator("#run");
    await run.getByRole("button", { name: "Add run profile" }).click();
    const form = run.getByRole("form", { name: "New run profile" });
    await form.getByLabel("Profile ID").fill("api");
    await form.getByLabel("Runner").selectOption("custom");
    await form.getByLabel("Included Files").fill("src/*.py");
    await form.getByLabel("Exec", { exact: true }).fill("/usr/bin/python3 src/app.py");
    await form.getByRole("button", { name: "Save" }).press("Enter");
    await until(async () => (await run.locator('.run-profile[data-profile="api"]').count()) > 0,
                async () => "the saved profile, the view showing " + await run.innerText());
    seen.afterProfileSave = { in: await focusIn(),
                              label: await session.ideFrame().evaluate(() => document.activeElement.getAttribute("aria-label")) };

    await page.keyboard.press("Control+Shift+F");
    const search = ide().locator("#search");
    await page.keyboard.type("second");
    await search.locator(".search-results .search-count").first().waitFor({ timeout: WAIT });
    await search.getByRole("textbox", { name: "Replace" }).fill("2nd");
    await search.getByRole("button", { name: "Replace All", exact: true }).click();
    const dialog = ide().locator("dialog.modal");
    await dialog.getByRole("button", { name: "Replace", exact: true }).click();
    const message = search.locator(".search-message");
    await until(async () => (await message.innerText()).startsWith("Replaced"), "the replace to end");
    await search.getByRole("button", { name: "Undo Replace" }).focus();
    await page.keyboard.press("Enter");
    await until(async () => (await message.innerText()).startsWith("Restored"), "the undo to end");
    seen.afterUndo = { in: await focusIn(),
                       label: await session.ideFrame().evaluate(() => document.activeElement.getAttribute("aria-label")) };
    await shot("focus_after_undo");
  },

  // A page zoomed to 200% (a 700x450 window): the editor keeps room for its text, the panel gives
  // way, and the status bar's items stay whole, but for those that shorten with an ellipsis by design
  // (the file's path, the language back end's state, what the last run said: each keeps its title).
  async zoomed() {
    await page.setViewportSize({ width: 700, height: 450 });
    await openApp();
    await session.openInTree("src/app.py");
    await session.waitOpened("src/app.py");
    seen.sizes = await session.ideFrame().evaluate(() => {
      const height = (selector) => document.querySelector(selector).getBoundingClientRect().height;
      const bar = document.getElementById("status-bar").getBoundingClientRect();
      const cut = [...document.getElementById("status-bar").children]
        .filter((item) => item.textContent && getComputedStyle(item).textOverflow !== "ellipsis")
        .filter((item) => item.getBoundingClientRect().right > bar.right + 0.5 || item.scrollWidth > item.clientWidth + 0.5)
        .map((item) => item.textContent);
      return { editor: height(".editor-host"), panel: height("#panel"), cut };
    });
    await shot("zoomed_700x450");
  },

  // The line numbers against the editor's background, in the light and the dark default theme.
  async line_numbers() {
    seen.colours = {};
    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme });
      await openApp();
      await until(async () => (await session.ideFrame().evaluate(() => document.documentElement.dataset.themeKind)) === scheme,
                  "the " + scheme + " theme");
      await session.openInTree("notes.txt");
      await session.waitOpened("notes.txt");
      await ide().locator(".editor-host .view-lines").click();
      await page.keyboard.press("Control+End");
      seen.colours[scheme] = await session.ideFrame().evaluate(() => {
        const number = [...document.querySelectorAll(".editor-host .line-numbers")].find((node) => !node.classList.contains("active-line-number"));
        return { numbers: getComputedStyle(number).color,
                 active: getComputedStyle(document.querySelector(".editor-host .line-numbers.active-line-number")).color,
                 background: getComputedStyle(document.querySelector(".editor-host .monaco-editor-background")).backgroundColor };
      });
      await shot("line_numbers_" + scheme);
    }
  },

  // A theme chosen in one window colours a second one at once, and stays after a project switch and
  // a reload, the picker marking as current the theme shown.
  async theme_windows() {
    await openApp();
    const other = await session.newPage();
    await openApp(other);
    const themeOf = (on) => session.ideFrame(on).evaluate(() => ({ theme: document.documentElement.dataset.theme,
                                                                    kind: document.documentElement.dataset.themeKind }));
    await showSettings();
    await ide().getByRole("button", { name: "Choose color theme" }).click();
    const field = ide().getByRole("combobox", { name: "Color theme" });
    await field.fill("GitHub Dark");
    await ide().locator(".pick-row", { hasText: "GitHub Dark" }).first().waitFor({ timeout: WAIT });
    await field.press("Enter");
    seen.chosen = await until(async () => { const now = await themeOf(page); return now.kind === "dark" && now; }, "the dark theme here");
    seen.otherWindow = await until(async () => { const now = await themeOf(other); return now.theme === seen.chosen.theme && now; },
                                   async () => "the other window's theme, still " + JSON.stringify(await themeOf(other)));
    await other.close();
    await ide().getByRole("button", { name: "Projects" }).click();
    await ide().getByRole("textbox", { name: "Folder path" }).fill(config.other);
    await ide().getByRole("button", { name: "Open folder" }).click();
    await ide().locator(".projects-confirm").getByRole("button", { name: "Switch" }).click({ timeout: WAIT });
    await ide().locator(`#ide[data-project="${config.other}"]`).waitFor({ timeout: WAIT });
    await page.reload();
    await ide().locator(`#ide[data-project="${config.other}"]`).waitFor({ timeout: WAIT });
    await ide().locator("#editor[data-state=ready]").waitFor({ timeout: WAIT });
    // A window left in the wrong theme stays so.
    seen.afterSwitch = await until(async () => { const now = await themeOf(page); return now.theme === seen.chosen.theme && now; },
                                   async () => "the chosen theme after the reload, still " + JSON.stringify(await themeOf(page)),
                                   15_000);
    await showSettings();
    await ide().getByRole("button", { name: "Choose color theme" }).click();
    seen.current = (await ide().locator(".pick-row", { hasText: "current" }).first().innerText()).split("\n")[0];
    await page.keyboard.press("Escape");
    await shot("theme_after_switch");
  },

  // Many tabs in a narrow window: the tab shown is always in the strip's view, and the wheel scrolls
  // the strip; the same for the terminals' tabs.
  async many_tabs() {
    await page.setViewportSize({ width: 800, height: 600 });
    await openApp();
    const inView = (selector) => session.ideFrame().evaluate((selector) => {
      const tab = document.querySelector(selector);
      const strip = tab.closest('[role="tablist"]').getBoundingClientRect();
      const box = tab.getBoundingClientRect();
      return box.left >= strip.left - 0.5 && box.right <= strip.right + 0.5;
    }, selector);
    const scrolled = (selector) => session.ideFrame().evaluate((selector) => document.querySelector(selector).scrollLeft, selector);
    for (const rel of config.files) await session.openInTree(rel);
    await session.waitOpened(config.files.at(-1));
    seen.lastInView = await inView(".tabs .tab.active");
    await ide().locator(".editor-host .view-lines").click();
    await page.keyboard.press("Alt+1");
    seen.firstInView = await inView(".tabs .tab.active");
    await ide().locator(".tabs").hover();
    await page.mouse.wheel(0, 400);
    seen.wheeled = await until(async () => (await scrolled(".tabs")) > 0 && (await scrolled(".tabs")), "the strip to scroll");
    await shot("many_tabs");
    // The tab in front growing (marked edited) leaves the strip where the wheel put it.
    await ide().locator(".editor-host .view-lines").click();
    await page.keyboard.type("x");
    await ide().locator(".tabs .tab.active[data-dirty=true]").waitFor({ timeout: WAIT });
    await session.ideFrame().evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    seen.afterEdit = await scrolled(".tabs");

    const terminals = terminal().getByRole("tab");
    await terminal().locator(".terminal-pane:not([hidden])[data-state=live]").waitFor({ timeout: WAIT });
    for (let count = 2; count <= 9; count++) {
      await terminal().getByRole("button", { name: "New Terminal" }).first().click();
      await until(async () => (await terminals.count()) === count, count + " terminals");
    }
    await terminal().locator(".terminal-pane:not([hidden])[data-state=live]").waitFor({ timeout: WAIT });
    seen.lastTerminalInView = await inView('#terminal .terminal-tab[aria-selected="true"]');
    await ide().locator("#terminal .terminal-tabs").hover();
    await page.mouse.wheel(0, -2000);
    seen.terminalsWheeled = await until(async () => (await scrolled("#terminal .terminal-tabs")) === 0,
                                  async () => "the terminal strip to scroll back, " + JSON.stringify(await session.ideFrame().evaluate(() => {
                                    const strip = document.querySelector("#terminal .terminal-tabs");
                                    return [strip.scrollLeft, strip.scrollWidth, strip.clientWidth];
                                  })));
    await shot("many_terminals");
  },

  // Notices go once they stop being true: "restored" after the next edit, the comparison with the
  // disk after an Overwrite made the disk hold the text.
  async stale_notices() {
    await openApp();
    await session.openInTree("notes.txt");
    await session.waitOpened("notes.txt");
    const acks = await session.mirrorAcks();
    await session.typeAtEnd("draft");
    await session.mirrored(acks);
    await page.reload();
    await ide().locator("#editor[data-state=ready]").waitFor({ timeout: WAIT });
    await session.waitOpened("notes.txt");
    const notice = ide().locator(".editor-notice");
    seen.restored = await until(async () => { const text = await notice.innerText(); return /restored/.test(text) && text; }, "the restored notice");
    await session.typeAtEnd(" more");
    seen.afterEdit = await notice.innerText();

    await session.ask("disk");
    await session.save();
    const bar = ide().locator(".editor-bar");
    await until(async () => /changed on disk/.test(await bar.innerText().catch(() => "")), "the conflict bar");
    await bar.getByRole("button", { name: "Compare" }).click();
    await ide().locator('.tab[data-key^="disk:"]').waitFor({ timeout: WAIT });
    seen.compareNote = await notice.innerText();
    await bar.getByRole("button", { name: "Overwrite" }).click();
    seen.afterOverwrite = await until(async () => { const text = await notice.innerText(); return /^Saved/.test(text) && text; },
                                      async () => "the comparison's new note, not " + await notice.innerText());
    seen.sides = await session.ideFrame().evaluate(() => {
      const [diff] = globalThis.monaco.editor.getDiffEditors();
      const { original, modified } = diff.getModel();
      return original.getValue() === modified.getValue();
    });
    await shot("compare_after_overwrite");
  },

  // Ctrl+B hides the side bar and shows it again; the status bar shows the cursor's line and column.
  async side_bar_and_cursor() {
    await openApp();
    await session.openInTree("notes.txt");
    await session.waitOpened("notes.txt");
    const side = () => ide().locator("#side").evaluate((node) => getComputedStyle(node).visibility !== "hidden" && node.offsetWidth > 0);
    const cursor = () => ide().locator('#status-bar [data-part="cursor"]').innerText().catch(() => "");
    await ide().locator(".editor-host .view-lines").click();
    await page.keyboard.press("Control+End");
    seen.cursor = await until(async () => { const text = await cursor(); return /Ln 3/.test(text) && text; },
                              async () => "the cursor's place, not " + JSON.stringify(await cursor()));
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("End");
    seen.moved = await cursor();
    seen.sideShown = [await side()];
    await page.keyboard.press("Control+b");
    seen.sideShown.push(await side());
    await shot("side_bar_hidden");
    await page.keyboard.press("Control+b");
    seen.sideShown.push(await side());
    seen.notes = await session.editorText();
  },

  // An empty editor says how to open a file, search and run; a tab takes its place.
  async empty_editor() {
    await openApp();
    const note = ide().getByRole("note", { name: "Getting started" });
    await note.waitFor({ timeout: WAIT });
    seen.empty = (await note.locator("p").allInnerTexts()).map((line) => line.replace(/\s+/g, " "));
    await shot("empty_editor");
    await session.openInTree("notes.txt");
    await session.waitOpened("notes.txt");
    seen.withTab = await note.isVisible();
    await ide().locator('[aria-label^="Close notes.txt"]').click();
    seen.closed = await until(() => note.isVisible(), "the note again");
  },

  // In an 800x600 window with the sidebar open, the Search view keeps room for its fields and results.
  async narrow_search() {
    await page.setViewportSize({ width: 800, height: 600 });
    await openApp();
    await ide().getByRole("button", { name: "Sidebar" }).first().click();
    await ide().locator("#sidebar").waitFor({ timeout: WAIT });
    await ide().locator(".editor-host").first().evaluate(() => {});
    await page.keyboard.press("Control+Shift+F");
    await page.keyboard.type("line");
    const search = ide().locator("#search");
    await search.locator(".search-results .search-count").first().waitFor({ timeout: WAIT });
    seen.widths = await session.ideFrame().evaluate(() => ({
      side: document.getElementById("side").getBoundingClientRect().width,
      field: document.querySelector('#search input[aria-label="Search"]').getBoundingClientRect().width,
      main: document.querySelector(".ide-main").getBoundingClientRect().width,
    }));
    await shot("narrow_search");
    await page.emulateMedia({ colorScheme: "dark" });
    await until(async () => (await session.ideFrame().evaluate(() => document.documentElement.dataset.themeKind)) === "dark",
                "the dark theme");
    await shot("narrow_search_dark");
  },

  // A file's changes open at the first one; Alt+F5 and the buttons go to the next, Shift+Alt+F5 back.
  async diff_changes() {
    await openApp();
    await showView("Source Control");
    const open = ide().locator('#scm .scm-row[data-path="long.txt"] .scm-open');
    await open.waitFor({ timeout: WAIT });
    await open.click();
    await ide().locator(".editor-diff-host:not([hidden]) .view-lines").first().waitFor({ timeout: WAIT });
    const place = () => session.ideFrame().evaluate(() => {
      const [diff] = globalThis.monaco.editor.getDiffEditors();
      const modified = diff.getModifiedEditor();
      const shown = modified.getVisibleRanges()[0];
      return { cursor: modified.getPosition().lineNumber, top: shown.startLineNumber, bottom: shown.endLineNumber };
    });
    seen.opened = await until(async () => { const now = await place(); return now.cursor > 1 && now; },
                              async () => "the first change, not " + JSON.stringify(await place()));
    await page.keyboard.press("Alt+F5");
    seen.next = (await place()).cursor;
    await page.keyboard.press("Shift+Alt+F5");
    seen.previous = (await place()).cursor;
    await ide().getByRole("button", { name: "Next Change" }).click();
    seen.button = (await place()).cursor;
    await shot("diff_at_change");
  },

  // The tree's open folders come back after a reload.
  async tree_reload() {
    await openApp();
    const src = ide().locator('.tree-row[data-rel="src"]');
    await src.click();
    await ide().locator('.tree-row[data-rel="src/app.py"]').waitFor({ timeout: WAIT });
    await ide().locator('.tree-row[data-rel="src/deep"]').click();
    await ide().locator('.tree-row[data-rel="src/deep/inner.txt"]').waitFor({ timeout: WAIT });
    await page.reload();
    await ide().locator("#editor[data-state=ready]").waitFor({ timeout: WAIT });
    await ide().locator('.tree-row[data-rel="notes.txt"]').waitFor({ timeout: WAIT });
    seen.reopened = await until(async () => (await ide().locator('.tree-row[data-rel="src/deep/inner.txt"]').count()) > 0,
                                "the open folders after the reload", 15_000);
    seen.expanded = await src.getAttribute("aria-expanded");
  },

  // A dark theme chosen in a light system: the app shell's header above the page is dark too.
  async shell_header() {
    await page.emulateMedia({ colorScheme: "light" });
    await openApp();
    const header = () => page.evaluate(() => {
      const bar = document.querySelector(".bar") || document.body;
      return { background: getComputedStyle(document.body).backgroundColor, text: getComputedStyle(bar).color };
    });
    seen.before = await header();
    await showSettings();
    await ide().getByRole("button", { name: "Choose color theme" }).click();
    const field = ide().getByRole("combobox", { name: "Color theme" });
    await field.fill("GitHub Dark");
    await ide().locator(".pick-row", { hasText: "GitHub Dark" }).first().waitFor({ timeout: WAIT });
    await field.press("Enter");
    seen.after = await until(async () => { const now = await header(); return now.background !== seen.before.background && now; },
                             async () => "the header's new colours, not " + JSON.stringify(await header()));
    await shot("shell_header_dark");
  },

  // Where code-server is not installed, the Extensions view and the Problems panel each say so once,
  // in a line, and what to install by hand behind its Details.
  async code_server_note() {
    await openApp();
    await showView("Extensions");
    const notes = (root) => ide().locator(root).getByRole("note", { name: "code-server" });
    await notes("#extensions").waitFor({ timeout: WAIT });
    seen.extensions = await notes("#extensions").allInnerTexts();
    await ide().locator("#panel-tabs").getByRole("tab", { name: "Problems" }).click();
    await notes("#problems").waitFor({ timeout: WAIT });
    seen.problemsView = await notes("#problems").allInnerTexts();
    await session.shotSizesAndThemes("code_server_note");
    const details = notes("#problems").getByRole("button", { name: "Details" });
    await details.click();
    seen.details = { text: await notes("#problems").innerText(), expanded: await details.getAttribute("aria-expanded") };
    await shot("code_server_note_details");
  },

  // A profile's program that ended with status 0 is shown in the colour of success, one that failed in
  // that of failure; the status bar's sentence about its start gives way to its end.
  async exit_colours() {
    await openApp();
    await session.openInTree("notes.txt");
    await session.waitOpened("notes.txt");
    seen.colours = {};
    for (const profile of ["good", "bad"]) {
      await showView("Run");
      await ide().getByRole("button", { name: "Run " + profile }).click();
      const state = ide().locator(`.run-pane[data-profile="${profile}"] .run-state`);
      seen.colours[profile] = await until(async () => {
        const text = await state.innerText().catch(() => "");
        return /^Exited/.test(text) && { text, colour: await state.evaluate((node) => getComputedStyle(node).color) };
      }, "the end of " + profile);
      seen.colours[profile].lastRun = await until(async () => {
        const text = await ide().locator('#status-bar [data-part="run"]').innerText();
        return !/started/.test(text) && text;
      }, "the status bar's sentence about the run's end");
    }
    seen.palette = await session.ideFrame().evaluate(() => {
      const probe = document.createElement("span");
      document.body.append(probe);
      const colour = (variable) => { probe.style.color = `var(${variable})`; return getComputedStyle(probe).color; };
      const found = { ok: colour("--ok"), danger: colour("--danger"), warn: colour("--warn") };
      probe.remove();
      return found;
    });
    await shot("exit_colours");
  },

  // F12 on a name another open file defines opens that file at the definition.
  async definition_across_files() {
    await openApp();
    await session.openInTree("lib.js");
    await session.waitOpened("lib.js");
    await session.openInTree("use.js");
    await session.waitOpened("use.js");
    await ide().locator(".editor-host .view-lines").click();
    await page.keyboard.press("Control+End");
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("Home");
    await page.keyboard.press("F12");
    const activePath = () => ide().locator("#editor").getAttribute("data-active-path");
    seen.opened = await until(async () => { const path = await activePath(); return path.endsWith("/lib.js") && path; },
                              async () => "lib.js in front, not " + await activePath(), 20_000);
    seen.cursor = await ide().locator('#status-bar [data-part="cursor"]').innerText();
    await shot("definition");
  },

  // A first load with no file open: the IDE's frame has the keyboard, so Ctrl+P opens Go to File at once.
  async first_load_keys() {
    await openApp();
    seen.frameFocused = await until(() => page.evaluate(() => document.activeElement === document.querySelector("iframe.app-frame")),
                                    "the frame to take the keyboard", 10_000).catch(() => false);
    // Go to File lists the project's files: it opens once the page knows the project.
    await ide().locator(`#ide[data-project="${config.project}"]`).waitFor({ timeout: WAIT });
    await page.keyboard.press("Control+P");
    seen.goTo = await ide().getByRole("combobox", { name: "Go to file", exact: true }).waitFor({ timeout: 10_000 })
      .then(() => true, () => false);
    await session.shotSizesAndThemes("first_load_keys");
  },

  // The search results move as the tree does: one Tab stop (and its Replace after it), Down and Up from
  // row to row, Left up to a match's file and closing it, Right opening it and down to its first match,
  // Enter opening the match in the editor.
  async search_keys() {
    await openApp();
    await showView("Search");
    const search = ide().locator("#search");
    await search.getByRole("textbox", { name: "Search", exact: true }).fill("i");
    await until(async () => (await search.getAttribute("data-state")) === "done" &&
                            (await search.locator(".search-file-toggle").count()) === 3, "the search's three files");
    const label = () => session.ideFrame().evaluate(() => {
      const at = document.activeElement;
      return at.closest(".search-results") ? at.getAttribute("aria-label") : "outside";
    });
    seen.order = await session.ideFrame().evaluate(() => [...document.querySelectorAll(
      "#search .search-file-toggle, #search .search-match-open")].map((row) => row.getAttribute("aria-label")));
    seen.files = await search.locator(".search-file-toggle").evaluateAll((rows) => rows.map((row) => row.getAttribute("aria-label")));
    seen.tabStops = await search.locator(".search-results").evaluate((list) =>
      [...list.querySelectorAll("button")].filter((button) => button.tabIndex >= 0 && !button.disabled).length);
    // Down from the search box goes to the results, Up from their first row back to the box.
    await search.getByRole("textbox", { name: "Search", exact: true }).focus();
    await page.keyboard.press("ArrowDown");
    seen.fromBox = await label();
    await page.keyboard.press("ArrowUp");
    seen.backToBox = await session.ideFrame().evaluate(() => document.activeElement.getAttribute("aria-label"));
    await search.getByRole("textbox", { name: "Files to exclude" }).focus();
    seen.moves = [];
    for (const key of ["Tab", "ArrowDown", "ArrowDown", "ArrowUp", "ArrowLeft", "ArrowLeft", "ArrowDown", "ArrowUp",
                       "ArrowRight", "ArrowRight", "Tab", "Tab", "Shift+Tab", "Shift+Tab", "End", "Home", "PageDown",
                       "PageUp", "ArrowDown"]) {
      await page.keyboard.press(key);
      const expanded = await search.locator(".search-file-toggle").first().getAttribute("aria-expanded");
      seen.moves.push([key, await label(), expanded]);
    }
    await session.shotSizesAndThemes("search_keys");
    await page.keyboard.press("Enter");
    await until(async () => (await ide().locator("#editor").getAttribute("data-active-path") || "").endsWith("/" + seen.files[0]),
                "the match's file in front");
    seen.opened = { in: await until(async () => { const now = await focusIn(); return now === "editor" && now; },
                                    async () => "the keyboard in the editor, not " + await focusIn(), 10_000).catch(() => "not the editor"),
                    cursor: await ide().locator('#status-bar [data-part="cursor"]').innerText() };
  },

  // The Problems and History rows take the keyboard one at a time, as the tree's do: one Tab stop with
  // the row's button after it, the arrows, Home and End from row to row, Right and Left into a commit's
  // files and out, Enter opening.
  async list_keys() {
    await openApp();
    // A commit's row by its subject, a file's by its path.
    const label = () => session.ideFrame().evaluate(() => {
      const at = document.activeElement;
      if (at.classList.contains("history-commit")) return at.querySelector(".history-subject").textContent;
      if (at.classList.contains("history-file-name")) return at.closest(".history-file").getAttribute("aria-label");
      return at.getAttribute("aria-label") || at.textContent.trim();
    });
    const moves = async (keys) => {
      const seenMoves = [];
      for (const key of keys) {
        await page.keyboard.press(key);
        seenMoves.push([key, await label()]);
      }
      return seenMoves;
    };
    const tabStops = (selector) => ide().locator(selector).evaluate((list) =>
      [...list.querySelectorAll("button")].filter((button) => button.tabIndex >= 0).map((button) => button.className));

    await session.openInTree(config.bad);
    await session.waitOpened(config.bad);
    await ide().getByRole("tab", { name: "Problems" }).click();
    const problems = ide().locator("#problems .problem-open");
    await until(async () => (await problems.count()) >= 4, "the problems listed");
    seen.problemRows = await problems.evaluateAll((rows) => rows.map((row) => row.getAttribute("aria-label")));
    seen.problemStops = await tabStops("#problems .problems-list");
    await ide().getByRole("button", { name: "Export problems" }).focus();
    await page.keyboard.press("Tab");
    for (let presses = 0; presses < 5 && !(await label()).startsWith("error "); presses++) await page.keyboard.press("Tab");
    seen.problemMoves = [["Tab", await label()], ...await moves(["ArrowDown", "ArrowDown", "ArrowUp", "End", "Home", "ArrowDown",
                                                                  "Tab", "Shift+Tab"])];
    // The markers change (a language service reports again): the list is drawn anew, the keyboard stays on its row.
    await session.ideFrame().evaluate((path) => {
      const model = globalThis.monaco.editor.getModel(globalThis.monaco.Uri.file(path));
      globalThis.monaco.editor.setModelMarkers(model, "e2e", [{ severity: 4, message: "reported again", startLineNumber: 6,
                                                                startColumn: 3, endLineNumber: 6, endColumn: 6 }]);
    }, abs(config.bad));
    await until(async () => (await problems.count()) === seen.problemRows.length + 1, "the new problem listed");
    seen.afterRedraw = await label();
    await session.shotSizesAndThemes("problems_keys");
    await page.keyboard.press("Enter");
    seen.problemOpened = await until(async () => {
      const cursor = await ide().locator('#status-bar [data-part="cursor"]').innerText();
      return (await focusIn()) === "editor" && cursor;
    }, "the problem's place in the editor");

    await showView("History");
    const commits = ide().locator("#history .history-commit");
    await until(async () => (await commits.count()) === config.commits, "the commits listed");
    seen.commits = await ide().locator("#history .history-subject").allInnerTexts();
    seen.historyStops = await tabStops("#history .history-list");
    await commits.first().focus();
    seen.historyMoves = await moves(["ArrowDown", "ArrowRight"]);
    await ide().locator("#history .history-file-name").first().waitFor({ timeout: WAIT });
    seen.historyMoves.push(...await moves(["ArrowRight", "ArrowLeft", "ArrowLeft", "End", "Home", "Tab", "Shift+Tab"]));
    seen.expanded = await commits.evaluateAll((rows) => rows.map((row) => row.getAttribute("aria-expanded")));
    await session.shotSizesAndThemes("history_keys");
  },

  // Tabs of files with the same name show the folders that tell them apart, and lose them when the
  // name no longer clashes.
  async same_named_tabs() {
    await openApp();
    const tabs = () => ide().locator(".tabs .tab").evaluateAll((nodes) => nodes.map((node) => ({
      label: node.querySelector(".tab-label").textContent, hint: node.querySelector(".tab-hint").textContent,
      close: node.querySelector(".tab-close").getAttribute("aria-label") })));
    for (const rel of config.files) await session.openInTree(rel);
    await session.waitOpened(config.files.at(-1));
    seen.opened = await tabs();
    await session.shotSizesAndThemes("same_named_tabs");
    for (const rel of config.closed) {
      await ide().locator(`.tab[data-path="${abs(rel)}"] .tab-close`).click();
      await ide().locator(`.tab[data-path="${abs(rel)}"]`).waitFor({ state: "detached", timeout: WAIT });
    }
    seen.afterClose = await tabs();
  },

  // F2 on a terminal's tab renames it, as a double click does.
  async terminal_rename_key() {
    await openApp();
    await terminal().locator(".terminal-pane:not([hidden])[data-state=live]").waitFor({ timeout: WAIT });
    await terminal().getByRole("tab").first().focus();
    await page.keyboard.press("F2");
    const field = ide().getByRole("textbox", { name: "Terminal name" });
    seen.asked = await field.waitFor({ timeout: 10_000 }).then(() => true, () => false);
    if (!seen.asked) return;
    await session.shotSizesAndThemes("terminal_rename_key");
    await page.keyboard.type("build");
    await page.keyboard.press("Enter");
    seen.label = await until(async () => { const text = await terminal().getByRole("tab").first().innerText(); return text === "build" && text; },
                             "the new name");
    seen.focus = await session.ideFrame().evaluate(() => document.activeElement.textContent);
  },

  // The sidebar's "+" opened from the keyboard shows its menu under the button, at either window size.
  async sidebar_menu_keys() {
    await openApp();
    await ide().getByRole("button", { name: "Sidebar" }).first().click();
    const add = ide().getByRole("button", { name: "Open in the sidebar" });
    const menu = ide().getByRole("menu", { name: "Open in the sidebar" });
    const box = (locator) => locator.evaluate((node) => {
      const { left, right, top, bottom } = node.getBoundingClientRect();
      return { left, right, top, bottom };
    });
    seen.places = {};
    await session.shotSizesAndThemes("sidebar_menu_keys", page, async (width, height) => {
      if (await menu.count()) await page.keyboard.press("Escape");
      await add.focus();
      await page.keyboard.press("Enter");
      await menu.waitFor({ timeout: WAIT });
      seen.places[`${width}x${height}`] = { button: await box(add), menu: await box(menu), width,
                                            focused: await session.ideFrame().evaluate(() => document.activeElement.getAttribute("role")) };
    });
  },

  // The palette's "View: History" puts the keyboard in the view.
  async history_focus() {
    await openApp();
    await ide().locator("#editor").click();
    await page.keyboard.press("F1");
    await page.keyboard.type("View: History");
    await ide().locator(".pick-row", { hasText: "View: History" }).first().waitFor({ timeout: WAIT });
    await page.keyboard.press("Enter");
    await ide().locator("#history:not([hidden])").waitFor({ timeout: WAIT });
    seen.focus = { in: await focusIn(),
                   view: await session.ideFrame().evaluate(() => Boolean(document.activeElement.closest("#history"))) };
    await session.shotSizesAndThemes("history_focus");
  },

  // An inline question puts the keyboard on its answer that keeps and gives it back to the control that
  // asked once answered: the editor's Discard (and, the asker gone with the changes, the editor), the
  // projects panel's Switch; a modal question gives it back too.
  async inline_answers() {
    await openApp();
    await session.openInTree("notes.txt");
    await session.waitOpened("notes.txt");
    await session.typeAtEnd("draft");
    const focused = () => session.ideFrame().evaluate(() => document.activeElement.getAttribute("aria-label") ||
                                                            document.activeElement.textContent.trim());
    const discard = ide().getByRole("button", { name: "Discard changes" });
    await discard.waitFor({ timeout: WAIT });
    await discard.focus();
    await page.keyboard.press("Enter");
    seen.asked = await focused();
    await session.shotSizesAndThemes("inline_answers");
    await page.keyboard.press("Enter");
    seen.afterKeep = await focused();
    await page.keyboard.press("Enter");
    seen.askedAgain = await focused();
    await page.keyboard.press("Shift+Tab");
    seen.before = await focused();
    await page.keyboard.press("Enter");
    await until(async () => !(await session.editorText()).includes("draft"), "the draft discarded");
    seen.afterDiscard = await until(async () => { const now = await focusIn(); return now === "editor" && now; },
                                    async () => "the keyboard in the editor, not " + await focusIn(), 10_000).catch(() => "not the editor");

    await ide().getByRole("button", { name: "Projects" }).click();
    const folder = ide().getByRole("textbox", { name: "Folder path" });
    await folder.fill(config.other);
    await folder.press("Enter");
    await ide().locator(".projects-confirm").getByRole("button", { name: "Switch" }).waitFor({ timeout: WAIT });
    seen.projectAsked = await focused();
    await page.keyboard.press("Tab");
    await page.keyboard.press("Enter");
    seen.afterCancel = await focused();
    seen.said = await until(() => ide().locator(".projects-message").innerText(), "the Projects panel's message");
    await ide().getByRole("button", { name: "Projects" }).click();

    await ide().locator('.tree-row[data-rel="third.md"]').click();
    await page.keyboard.press("Delete");
    const modal = ide().locator("dialog.modal");
    await modal.waitFor({ timeout: WAIT });
    seen.modalAsked = await focused();
    // The row that asked is drawn anew under the question (its file changed on disk).
    appendFileSync(abs("third.md"), "changed\n");
    await ide().locator('.tree-row[data-rel="third.md"][data-git]').waitFor({ timeout: WAIT });
    await page.keyboard.press("Escape");
    await modal.waitFor({ state: "detached", timeout: WAIT });
    seen.afterModal = await session.ideFrame().evaluate(() => document.activeElement.dataset.rel || document.activeElement.tagName);
  },

  // A run profile stopped from the Run view says "Stopped." there, on its tab and in the status bar,
  // not the status its signal left.
  async stopped_run() {
    await openApp();
    await session.openInTree("notes.txt");
    await session.waitOpened("notes.txt");
    await showView("Run");
    await ide().locator("#run").getByRole("button", { name: "Run sleeper" }).click();
    const state = ide().locator('.run-pane[data-profile="sleeper"] .run-state');
    await until(async () => (await state.innerText().catch(() => "")) === "Running", "the run to start");
    const other = await session.newPage();
    await openApp(other);
    const otherState = ide(other).locator('.run-pane[data-profile="sleeper"] .run-state');
    await until(async () => (await otherState.innerText().catch(() => "")) === "Running", "the run in the other window");
    await ide().locator("#run").getByRole("button", { name: "Stop sleeper" }).click();
    seen.otherWindow = await until(async () => { const text = await otherState.innerText(); return !/Running|Stopping/.test(text) && text; },
                                   "the run's end in the other window");
    await other.close();
    const row = ide().locator('#run .run-profile[data-profile="sleeper"] .run-profile-state');
    seen.stopped = await until(async () => {
      const now = { tab: await state.innerText(), row: await row.innerText(),
                    status: await ide().locator('#status-bar [data-part="run"]').innerText() };
      return !/Stopping|running|Running/.test(now.tab + now.row) && now;
    }, "the run's end");
    await session.shotSizesAndThemes("stopped_run");
  },

  // The IDE links to the process dashboard, which opens in a tab of its own.
  async dashboard_link() {
    await openApp();
    const link = ide().getByRole("link", { name: "Process dashboard" });
    seen.link = { href: await link.getAttribute("href"), target: await link.getAttribute("target") };
    const [opened] = await Promise.all([page.context().waitForEvent("page"), link.click()]);
    await opened.waitForLoadState();
    seen.opened = new URL(opened.url()).pathname;
    await opened.close();
  },
};

await session.run(scenarios);
