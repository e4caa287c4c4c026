// The IDE page's editor for a person who keeps to the keyboard, in headless Debian chromium, one
// scenario per run (see ide_support.mjs):   node editor_keys_page.mjs <scenario> <config json>
// Closing and reopening tabs, Back and Forward, Tab moving the keyboard, a save during a conflict, the
// notices that pass, and the scope line pinned over a long signature.
import { openSession, until, WAIT } from "./ide_support.mjs";

const session = await openSession();
const { page, seen, ide, shot, openApp, config, abs } = session;

const editorRoot = () => ide().locator("#editor");
const notice = () => ide().locator(".editor-notice");
const bar = () => ide().locator(".editor-bar");
const statusPart = (part) => ide().locator(`#status-bar [data-part="${part}"]`);
const tabNames = async () => (await ide().locator(".tabs .tab .tab-label").allInnerTexts()).map((label) => label.replace(/^● /, ""));
const tab = (rel) => ide().locator(`.tab[data-path="${session.abs(rel)}"]`);

async function open(...rels) {
  for (const rel of rels) {
    await session.openInTree(rel);
    await session.waitOpened(rel);
  }
}

async function clickText() {
  await ide().locator(".editor-host .view-lines").click();
}

// Runs a command of the palette by its title, as typed.
async function fromPalette(title) {
  await page.keyboard.press("F1");
  const field = ide().getByRole("combobox", { name: "Command palette" });
  await field.waitFor({ timeout: WAIT });
  await field.fill(title);
  await until(async () => (await ide().locator(".pick-row .pick-label").first().innerText()).trim() === title,
              "the palette to offer " + title);
  await field.press("Enter");
}

// The file in front and the cursor's line in it, as "name:line".
async function place() {
  const path = (await editorRoot().getAttribute("data-active-path")) || "";
  const cursor = (await statusPart("cursor").innerText().catch(() => "")).match(/Ln (\d+)/);
  return path.split("/").pop() + ":" + (cursor ? cursor[1] : "?");
}

// The place once it moved from `before` and stayed a moment (an open shows the file, then its line).
async function settledPlace(before, what) {
  let last = await until(async () => { const now = await place(); return now !== before && now; },
                         async () => what + ", still at " + before);
  for (;;) {
    await new Promise((resolve) => setTimeout(resolve, 300));
    const now = await place();
    if (now === last) return now;
    last = now;
  }
}

async function pressAndSettle(key) {
  const before = await place();
  await page.keyboard.press(key);
  return settledPlace(before, "a move after " + key);
}

// What the notice line says, waited for; then how long it stays, up to `limit` ms.
async function noticeAndStay(pattern, limit = 15_000) {
  const text = await until(async () => { const now = await notice().innerText(); return pattern.test(now) && now; },
                           async () => "the notice " + pattern + ", not " + JSON.stringify(await notice().innerText()));
  const start = Date.now();
  const gone = await until(async () => (await notice().innerText()) === "", "the notice to go", limit).then(() => true, () => false);
  return { text, gone, stayedMs: Date.now() - start };
}

// Where the keyboard is: "text" in the editor's text, else the focused field's name and value.
async function keyboardAt() {
  return session.ideFrame().evaluate(() => {
    const at = document.activeElement;
    if (at && at.closest(".editor-host")) return { in: "text" };
    return { in: !at || at === document.body ? "body" : at.tagName.toLowerCase(), name: at && at.getAttribute("aria-label"),
             value: at && at.value !== undefined ? at.value : null };
  });
}

// The text of `rel` once it is `wanted`, or as it stands after a while.
async function textOnce(rel, wanted) {
  return until(async () => { const text = await session.modelText(rel); return text === wanted && text; }, rel + "'s text", 10_000)
    .catch(() => session.modelText(rel));
}

// The texts of `rels` held back on their way to the page while it does `meanwhile`.
async function whileHeld(held, meanwhile) {
  held.hold();
  await meanwhile();
  held.release();
}

const scenarios = {
  // Keys pressed all at once right after an action: Go to Line 20 (the worker's jump held back a
  // moment on its way), then End and text; Run (F5) on a file with nothing unsaved, then text. The
  // keys go where the action put the cursor, and Run takes the file as it was when F5 was pressed.
  async keys_after_an_action() {
    const held = await session.holdPackets({ fromWorker: (text) => text.includes("jumpToLine") });
    held.release();
    await openApp();
    await open(config.lines);
    await clickText();
    await page.keyboard.press("Control+Home");
    held.hold();
    setTimeout(() => held.release(), 500);
    await page.keyboard.press("Control+G");
    await page.keyboard.type("20");
    for (const key of ["Enter", "End", "G", "L", "Q"]) await page.keyboard.press(key);
    const text = await until(async () => { const now = await session.modelText(config.lines); return now.includes("GLQ") && now; },
                             "the text typed after Go to Line");
    seen.goToLine = { line: text.split("\n").findIndex((line) => line.includes("GLQ")) + 1,
                      atEnd: text.split("\n").some((line) => line.endsWith("GLQ")) };
    await open(config.play);
    await clickText();
    await page.keyboard.press("Control+Home");
    await page.keyboard.press("End");
    // Every sentence the status bar says of the run, however briefly (the run may end at once).
    await session.ideFrame().evaluate(() => {
      const item = document.querySelector('#status-bar [data-part="run"]');
      window.runSaid = [];
      new MutationObserver(() => { if (item.textContent) window.runSaid.push(item.textContent); })
        .observe(item, { childList: true, characterData: true, subtree: true });
    });
    await page.keyboard.press("F5");
    await page.keyboard.type("zz");
    const question = ide().getByRole("dialog", { name: "Save drafts before running?" });
    seen.play = await until(async () => {
      if (await question.isVisible()) return "asked";
      const [said] = await session.ideFrame().evaluate(() => window.runSaid);
      return said && "said: " + said;
    }, async () => "Run to start or ask; the keyboard is at " + JSON.stringify(await keyboardAt()));
    seen.playText = await textOnce(config.play, config.playText.replace("\n", "zz\n"));
    await shot("keys_after_an_action");
  },

  // Keys typed right after an open, while the file's text is on its way (held back until they are
  // typed), at 60 ms a key and as fast as keys go: after Go to File and Enter, and after a key to a tab
  // a reload left unread; and typed at once after Go to File with nothing held. Each file gets every
  // key, in order, at its cursor, and keeps the keyboard.
  async keys_ahead_of_the_text() {
    const marks = Object.values(config.files).map((text) => text.trim());
    const held = await session.holdPackets({ fromWorker: (text) => marks.some((mark) => text.includes(mark)) });
    held.release();
    await openApp();
    await session.goToFileListed();
    const [slow, fast, unheld, behind, front, atLine] = Object.keys(config.files);
    seen.opens = {};
    const goTo = async (rel) => {
      await page.keyboard.press("Control+P");
      await page.keyboard.type(rel);
      await until(async () => (await ide().locator(".pick-row .pick-label").first().innerText()).trim() === rel, rel + " first");
      await page.keyboard.press("Enter");
    };
    // Saved, so that the reload below has no drafts to bring back.
    const typedInto = async (rel, name) => {
      seen.opens[name] = { text: await textOnce(rel, config.typed + config.files[rel]), keyboard: await keyboardAt() };
      await session.save();
      await until(async () => (await session.tabDirty(rel)) === "false", rel + " saved", 10_000).catch(() => {});
    };
    for (const [rel, delay] of [[slow, 60], [fast, 0]]) {
      await whileHeld(held, async () => {
        await goTo(rel);
        await until(() => held.heldCount() > 0, "the open's text held");
        await page.keyboard.type(config.typed, { delay });
      });
      await typedInto(rel, delay ? "goToFile60ms" : "goToFileFast");
    }
    await goTo(unheld);
    await page.keyboard.type(config.typed);
    await typedInto(unheld, "goToFileNothingHeld");

    await session.openInTree(behind);
    await session.openInTree(front);
    await session.waitOpened(front);
    await page.reload();
    await ide().locator("#editor[data-state=ready]").waitFor({ timeout: WAIT });
    await session.waitOpened(front);
    await clickText();
    const place = (await ide().locator(".tabs .tab").evaluateAll((nodes) => nodes.map((node) => node.dataset.path))).indexOf(abs(behind));
    await whileHeld(held, async () => {
      await page.keyboard.press("Alt+" + (place + 1));
      await until(() => held.heldCount() > 0, "the unread tab's text held");
      await page.keyboard.type(config.typed);
    });
    await typedInto(behind, "unreadTabFast");
    // "name:2": the worker sends the jump back before the file is asked for; the file in front keeps its text.
    const inFront = await session.modelText(behind);
    await whileHeld(held, async () => {
      await page.keyboard.press("Control+P");
      await page.keyboard.type(atLine + ":2");
      await until(async () => (await ide().locator(".pick-row .pick-label").first().innerText()).trim() === atLine, atLine + " first");
      await page.keyboard.press("Enter");
      await page.keyboard.type(config.typed);
      await until(() => held.heldCount() > 0, "the open's text held");
    });
    const [first, second] = config.files[atLine].split(/(?<=\n)/);
    seen.opens.goToFileLine = { text: await textOnce(atLine, first + config.typed + second), keyboard: await keyboardAt(),
                                frontKept: (await session.modelText(behind)) === inFront };
    await session.save();
    await shot("keys_ahead_of_the_text");
  },

  // A reload with nothing pressed: the restored tab takes the keyboard. Then Go to File opened as soon
  // as the tree shows after a reload, while the restored tab's text is on its way (the page's first
  // state held back): the name typed stays in Go to File, the file as it was.
  async go_to_file_during_restore() {
    const [front] = Object.keys(config.files);
    const held = await session.holdPackets({ fromWorker: (text) => text.includes("explorer_bootstrap") });
    held.release();
    await openApp();
    await session.openInTree(front);
    await session.waitOpened(front);
    await page.reload();
    await session.waitOpened(front);
    seen.untouched = await until(async () => { const at = await keyboardAt(); return at.in === "text" && at; }, "the keyboard in the text",
                                 10_000).catch(keyboardAt);
    held.hold();
    await page.reload();
    await ide().locator(".tree-row[data-rel]").first().waitFor({ timeout: WAIT });
    await page.keyboard.press("Control+P");
    const field = ide().getByRole("combobox", { name: "Go to file", exact: true });
    await field.waitFor({ timeout: WAIT });
    await page.keyboard.type(config.name.slice(0, 3), { delay: 60 });
    held.release();
    await session.waitOpened(front);
    await page.keyboard.type(config.name.slice(3), { delay: 60 });
    await new Promise((resolve) => setTimeout(resolve, 500));
    seen.keyboard = await keyboardAt();
    seen.text = await session.modelText(front);
    await shot("go_to_file_during_restore");
  },

  // On a page slowed as a slow machine's, Go to File the moment a reload shows the tree, a query typed
  // as fast as keys go, Enter and more keys, before Go to File's list is there (the page's request for
  // it held back, then not): an exact path opens at once, another query once the list is there, and
  // the keys after Enter go into that file; a query that names nothing says so, the keyboard in the box.
  async go_to_file_before_its_list() {
    const held = await session.holdPackets({ fromPage: (text) => text.includes("explorer.search.files") });
    held.release();
    page.on("dialog", (dialog) => dialog.accept());
    await openApp();
    await open(Object.keys(config.files)[0]);
    // Each file's text as it should be: what was typed into it, else the disk's.
    const wanted = { ...config.files };
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Emulation.setCPUThrottlingRate", { rate: 4 });
    const field = ide().getByRole("combobox", { name: "Go to file", exact: true });
    seen.rounds = [];
    for (const { query, typed, hold, opens } of config.rounds) {
      if (hold) held.hold();
      await page.reload();
      await ide().locator(".tree-row[data-rel]").first().waitFor({ timeout: WAIT });
      await page.keyboard.press("Control+P");
      await field.waitFor({ timeout: WAIT });
      await page.keyboard.type(query);
      await page.keyboard.press("Enter");
      await page.keyboard.type(typed);
      const round = { query };
      // An exact path opens while the list is still held back.
      if (opens && hold !== "exact") held.release();
      if (opens) {
        round.text = await textOnce(opens, typed + config.files[opens]);
        round.keyboard = await keyboardAt();
      } else {
        held.release();
        const note = ide().locator(".pick-note");
        await note.waitFor({ timeout: 10_000 }).catch(() => {});
        round.note = (await note.isVisible()) ? await note.innerText() : "";
        await page.keyboard.press("Enter");
        await new Promise((resolve) => setTimeout(resolve, 500));
        round.keyboard = await keyboardAt();
        await shot("go_to_file_names_nothing");
        await session.shotSizesAndThemes("go_to_file_names_nothing");
        await page.keyboard.press("Escape");
      }
      held.release();
      if (opens) wanted[opens] = typed + config.files[opens];
      // The files whose tabs hold another text than they should (none read is none).
      round.strayKeys = [];
      for (const rel of Object.keys(wanted)) {
        const text = await session.modelText(rel);
        if (text !== null && text !== wanted[rel]) round.strayKeys.push(rel);
      }
      seen.rounds.push(round);
    }
    await cdp.send("Emulation.setCPUThrottlingRate", { rate: 1 });
  },

  // New File from the tree's menu, its name (the tree drawn anew halfway, a file made on disk) and
  // Enter, then a line typed at once (at 60 ms a key and as fast as keys go) and Ctrl+S: the line is in
  // the new file's editor and on disk.
  async new_file_takes_the_keys() {
    await openApp();
    seen.made = {};
    for (const [name, delay] of [["made-slowly.txt", 60], ["made-fast.txt", 0]]) {
      await ide().locator('.tree-row[data-rel="notes.txt"]').click({ button: "right" });
      await ide().getByRole("menuitem", { name: "New File" }).click();
      await ide().getByRole("textbox", { name: "New file name" }).waitFor({ timeout: WAIT });
      await page.keyboard.type(name.slice(0, 5));
      const other = await session.ask("another file");
      await ide().locator(`.tree-row[data-rel="${other}"]`).waitFor({ timeout: WAIT });
      await page.keyboard.type(name.slice(5));
      await page.keyboard.press("Enter");
      await page.keyboard.type(config.typed, { delay });
      const text = await textOnce(name, config.typed);
      await session.waitOpened(name);
      seen.made[name] = { text, keyboard: await keyboardAt() };
      await session.save();
      await until(async () => (await session.tabDirty(name)) === "false", "the new file saved", 10_000).catch(() => {});
    }
    await session.shotSizesAndThemes("new_file_takes_the_keys");
  },


  // Alt+W closes the tab in front, the tooltips say so, Alt+Shift+T and the palette reopen what was
  // closed, the palette closes the others or all; a tab with unsaved text asks before it goes.
  async close_keys() {
    await openApp();
    await open("notes.txt", "src/app.py", "third.md");
    seen.tooltips = { close: await tab("third.md").locator(".tab-close").getAttribute("title"),
                      tab: await tab("third.md").getAttribute("title") };
    await clickText();
    await page.keyboard.press("Alt+w");
    await until(async () => (await tabNames()).length === 2, "a tab to close on Alt+W");
    seen.afterAltW = await tabNames();
    await clickText();
    await page.keyboard.press("Alt+w");
    await until(async () => (await tabNames()).length === 1, "a second tab to close on Alt+W");
    seen.afterSecondAltW = await tabNames();
    await page.keyboard.press("Alt+Shift+T");
    await session.waitOpened("src/app.py");
    await fromPalette("View: Reopen Closed Editor");
    await session.waitOpened("third.md");
    seen.reopened = await tabNames();

    await session.typeAtEnd("unsaved");
    await page.keyboard.press("Alt+w");
    const dialog = ide().getByRole("dialog", { name: "Unsaved changes" });
    await dialog.waitFor({ timeout: WAIT });
    seen.asked = await dialog.innerText();
    await session.shotSizesAndThemes("close_unsaved");
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached", timeout: WAIT });
    seen.afterKeep = { tabs: await tabNames(), dirty: await session.tabDirty("third.md") };

    await fromPalette("View: Close Other Editors");
    await until(async () => (await tabNames()).length === 1, "the other tabs to close");
    seen.afterOthers = await tabNames();
    await fromPalette("View: Close All Editors");
    await dialog.waitFor({ timeout: WAIT });
    await dialog.getByRole("button", { name: "Don't Save", exact: true }).click();
    await until(async () => (await tabNames()).length === 0, "every tab to close");
    seen.afterAll = await tabNames();
    await fromPalette("View: Reopen Closed Editor");
    await session.waitOpened("third.md");
    seen.reopenedLast = { tabs: await tabNames(), text: await session.editorText() };
    await shot("reopened");
  },

  // Alt+Left and Alt+Right go back and forward between the places the cursor jumped from and to: a
  // definition in another file (F12), a file opened with Go to File, a search result.
  async back_forward() {
    await openApp();
    await open("lib.js", "use.js");
    await clickText();
    await page.keyboard.press("Control+End");
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("Home");
    const start = await settledPlace("", "the cursor in use.js");
    await page.keyboard.press("F12");
    seen.definition = await settledPlace(start, "the definition");
    seen.moves = [];
    for (const key of ["Alt+ArrowLeft", "Alt+ArrowLeft", "Alt+ArrowRight", "Alt+ArrowRight"]) {
      seen.moves.push(await pressAndSettle(key));
    }

    await page.keyboard.press("Control+P");
    const goTo = ide().getByRole("combobox", { name: "Go to file", exact: true });
    await goTo.fill("third.md");
    await until(async () => (await ide().locator(".pick-row .pick-label").first().innerText()).trim() === "third.md",
                "third.md offered");
    await goTo.press("Enter");
    seen.goneTo = await settledPlace(seen.definition, "Go to File's open");
    seen.backFromGoTo = await pressAndSettle("Alt+ArrowLeft");

    await page.keyboard.press("Control+Shift+F");
    await ide().getByRole("textbox", { name: "Search", exact: true }).fill("second line");
    const result = ide().locator('#search .search-file[data-rel="notes.txt"] .search-match-open').first();
    await result.waitFor({ timeout: WAIT });
    const before = await place();
    await result.click();
    seen.result = await settledPlace(before, "the search result");
    seen.backFromResult = await pressAndSettle("Alt+ArrowLeft");
    seen.forwardToResult = await pressAndSettle("Alt+ArrowRight");
    await shot("back_forward");
  },

  // Ctrl+M makes Tab move the keyboard on, and the status bar says so while it does; a click there
  // makes Tab indent again.
  async tab_moves_focus() {
    await openApp();
    await open("notes.txt");
    await clickText();
    await page.keyboard.press("Control+Home");
    const item = statusPart("tab-focus");
    seen.before = await item.isVisible();
    await page.keyboard.press("Control+m");
    seen.shown = await until(async () => (await item.isVisible()) && (await item.innerText()), "the status bar to say Tab moves focus",
                             10_000).catch(() => false);
    seen.title = seen.shown ? await item.getAttribute("title") : null;
    const text = await session.editorText();
    await page.keyboard.press("Tab");
    seen.afterTab = { inEditorText: await session.ideFrame().evaluate(() => Boolean(document.activeElement.closest(".editor-host"))),
                      unchanged: (await session.editorText()) === text };
    await session.shotSizesAndThemes("tab_moves_focus");
    if (seen.shown) await item.click();
    seen.afterClick = await item.isVisible();
    await clickText();
    await page.keyboard.press("Control+Home");
    await page.keyboard.press("Tab");
    seen.indented = await until(async () => (await session.editorText()).startsWith("    first line"), "Tab to indent", 10_000)
      .then(() => true, () => false);
    await page.keyboard.press("Control+m");
    seen.again = await item.isVisible();
    await page.keyboard.press("Control+m");
    seen.offAgain = await item.isVisible();
  },

  // While the conflict bar asks for a choice, Ctrl+S says to choose first.
  async conflict_save() {
    await openApp();
    await open("notes.txt");
    await session.typeAtEnd("mine");
    // The disk changes under the edit: the tab in front hears of it at once.
    await session.ask("disk");
    await until(async () => /changed on disk/.test(await bar().innerText().catch(() => "")), "the conflict bar");
    seen.bar = await bar().innerText();
    await session.save();
    seen.afterSave = await until(async () => { const text = await bar().innerText(); return /first/.test(text) && text; },
                                 "the bar to say what to do", 10_000).catch(() => bar().innerText());
    await session.shotSizesAndThemes("conflict_save");
    await bar().getByRole("button", { name: "Overwrite" }).click();
    await until(async () => (await session.tabDirty("notes.txt")) === "false", "the overwrite");
    seen.barAfterOverwrite = await bar().isVisible();
  },

  // News in the notice line passes: the reload of a checkout, a save; a bar (the file deleted) takes
  // its place at once.
  async passing_notices() {
    await openApp();
    await open("notes.txt");
    await session.ask("checkout");
    seen.reloaded = await noticeAndStay(/^Reloaded/);
    await session.typeAtEnd(" saved");
    await session.save();
    seen.saved = await noticeAndStay(/^Saved/);
    await session.typeAtEnd(" again");
    await session.save();
    await until(async () => (await notice().innerText()) === "Saved.", "the second save");
    await ide().locator('.tree-row[data-rel="notes.txt"]').click({ button: "right" });
    await ide().getByRole("menuitem", { name: "Delete" }).click();
    const dialog = ide().getByRole("dialog", { name: "Delete notes.txt?" });
    await dialog.waitFor({ timeout: WAIT });
    await dialog.getByRole("button", { name: "Delete", exact: true }).click();
    await until(async () => /was deleted/.test(await bar().innerText().catch(() => "")), "the deleted bar");
    seen.underDeleted = await notice().innerText();
    await session.shotSizesAndThemes("deleted");
  },

  // The word list while typing: in code it offers the words of the file itself, not those of the other
  // file open beside it; in a comment it does not open by itself, and Enter there breaks the line.
  async word_list() {
    await openApp();
    await open(config.other, config.rel);
    const list = ide().locator(".editor-host .suggest-widget.visible");
    await session.typeAtEnd(config.code);
    await list.waitFor({ timeout: WAIT });
    seen.codeList = await until(async () => { const labels = await list.locator(".monaco-list-row .label-name").allInnerTexts();
                                              return labels.length && labels; }, "the words offered");
    await page.keyboard.press("Escape");
    for (const _ of config.code) await page.keyboard.press("Backspace");
    await page.keyboard.type(config.comment);
    // The list, had it opened by itself, would be there well within this.
    seen.commentList = await list.waitFor({ timeout: 3000 }).then(() => true, () => false);
    await page.keyboard.press("Enter");
    await page.keyboard.type(config.next);
    seen.text = await session.modelText(config.rel);
  },

  // Scrolled into the body of a function whose signature takes several lines, the pinned scope lines
  // show its `def` line (and the class around it), not the line that ends the signature.
  async pinned_signature() {
    await openApp();
    await open("api.py");
    const pinned = () => session.ideFrame().evaluate(() =>
      [...document.querySelectorAll(".editor-host .sticky-widget .sticky-line-content")].map((line) => line.textContent.replace(/\u00a0/g, " ")));
    const scrollTo = (line) => session.ideFrame().evaluate((line) => {
      const editor = globalThis.monaco.editor.getEditors().find((one) => one.getModel() && one.getModel().uri.path.endsWith("/api.py"));
      editor.setScrollTop(editor.getTopForLineNumber(line));
    }, line);
    seen.pinned = {};
    for (const [name, line] of Object.entries(config.scrollTo)) {
      await scrollTo(line);
      seen.pinned[name] = await until(async () => { const lines = await pinned(); return lines.length && lines; },
                                      "pinned lines at " + line, 10_000).catch(() => []);
      await new Promise((resolve) => setTimeout(resolve, 500));
      seen.pinned[name] = await pinned();
      await shot("pinned_" + name);
    }
    await session.shotSizesAndThemes("pinned_signature");
  },
};

await session.run(scenarios);
