// The code app's editor in headless Debian chromium: its diff tabs, where a search result lands, what it
// reports to the worker and to its host, and the host's actions on it; one scenario per run (see
// ide_support.mjs):   node editor_page.mjs <scenario> <config json>
import { writeFileSync } from "node:fs";
import { openSession, until, WAIT } from "./ide_support.mjs";

const session = await openSession();
const { page, seen, ide, abs, shot, openApp, openInTree, waitOpened, typeAtEnd, mirrored, mirrorAcks, save } = session;

const tab = (key) => ide().locator(`.tab[data-key="${key}"]`);

// A conflict on `rel` (edited here, changed on disk), and its "Compare" diff tab in front.
async function compareTab(rel) {
  await ide().locator(".editor-bar[data-kind=conflict]").getByRole("button", { name: "Compare" }).click();
  await ide().locator(`#editor[data-active-tab="disk:${abs(rel)}"] .editor-diff-host:not([hidden])`).waitFor({ timeout: WAIT });
}

// Where the active editor shows `line`: its top below the editor's own top, the height of the scope lines
// pinned over the text there, and the search match marks on it.
async function lineShown(line) {
  return session.ideFrame().evaluate((wanted) => {
    const view = globalThis.monaco.editor.getEditors().find((editor) => editor.getContainerDomNode().closest(".editor-host"));
    const pinned = view.getContainerDomNode().querySelector(".sticky-widget");
    const range = view.getSelection();
    return { top: view.getTopForLineNumber(wanted) - view.getScrollTop(), pinned: pinned ? pinned.offsetHeight : 0,
             selection: [range.startLineNumber, range.startColumn, range.endLineNumber, range.endColumn],
             marked: view.getModel().getLineDecorations(wanted).filter((d) => d.options.className === "revealed-match").length };
  }, line);
}

// The page's window takes the client id the test's own host client uses (config.clientInstanceId).
async function asClient() {
  await session.context.addInitScript((id) => sessionStorage.setItem("zov.clientInstanceId", id), session.config.clientInstanceId);
}

async function firstLineShown() {
  return session.ideFrame().evaluate(() => {
    const view = globalThis.monaco.editor.getEditors().find((editor) => editor.getContainerDomNode().closest(".editor-host"));
    return view.getVisibleRanges()[0].startLineNumber;
  });
}

async function selectionShown() {
  return session.ideFrame().evaluate(() => {
    const view = globalThis.monaco.editor.getEditors().find((editor) => editor.getContainerDomNode().closest(".editor-host"));
    const range = view.getSelection();
    return [range.startLineNumber, range.startColumn, range.endLineNumber, range.endColumn];
  });
}

const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

const scenarios = {
  // The status bar says what the language back end is doing.
  async adapter_state() {
    await openApp();
    const item = ide().locator('#status-bar [data-part="adapter"]');
    await item.waitFor({ timeout: WAIT });
    seen.adapter = { text: await item.innerText(), status: await item.getAttribute("data-status") };
    await shot("adapter_state");
  },

  // The bar above the editor names the file's folders and the declarations around the cursor; a
  // declaration goes to its line, the file's name shows it in the explorer with its folder opened.
  async breadcrumbs() {
    await openApp();
    await openInTree("src/sessions.py");
    await waitOpened("src/sessions.py");
    // The tree's folder closed again: the breadcrumb opens it.
    await ide().locator('.tree-row[data-rel="src"]').click();
    await ide().locator('.tree-row[data-rel="src/sessions.py"]').waitFor({ state: "detached", timeout: WAIT });
    await ide().locator(".editor-host .view-lines").click();
    await page.keyboard.press("Control+g");
    await page.keyboard.type("124");
    await page.keyboard.press("Enter");
    const bar = ide().getByRole("navigation", { name: "Breadcrumbs" });
    const crumbs = () => bar.getByRole("button").allInnerTexts();
    seen.crumbs = await until(async () => { const all = await crumbs(); return all.length === 4 && all; },
                              async () => "four breadcrumbs; there are " + JSON.stringify(await crumbs()));
    await shot("breadcrumbs");
    await bar.getByRole("button", { name: /^Go to def open_session/ }).click();
    seen.scopeLine = await until(async () => { const s = await selectionShown(); return s[0] === 100 && s[0]; },
                                 "the cursor on the declaration's line");
    await bar.getByRole("button", { name: "Show src/sessions.py in the explorer" }).click();
    const row = ide().locator('.tree-row[data-rel="src/sessions.py"]');
    await row.waitFor({ timeout: WAIT });
    seen.rowSelected = await until(async () => (await row.getAttribute("aria-selected")) === "true", "the row selected");
  },

  // The test, as this window's host, moves the editor to a line, opens its find and replace, selects
  // all, goes to a problem and asks for the editor's issues; the editor's focus, blur and Ctrl+S reach
  // the host, which saves.
  async host_actions() {
    await asClient();
    await openApp();
    await openInTree("src/bad.json");
    await waitOpened("src/bad.json");
    await openInTree("src/notes.txt");
    await waitOpened("src/notes.txt");
    await session.ask("jump");
    seen.jumped = await until(async () => { const s = await selectionShown(); return s[0] === 3 && s; }, "the jump to line 3");
    await session.ask("replace");
    await ide().locator(".editor-host .find-widget.visible.replaceToggled").waitFor({ timeout: WAIT });
    await page.keyboard.press("Escape");
    await session.ask("selectAll");
    seen.selectedAll = await until(async () => { const s = await selectionShown(); return same(s, [1, 1, 4, 1]) && s; },
                                   async () => "everything selected; the selection is " + JSON.stringify(await selectionShown()));
    await ide().locator('.tab[data-path="' + abs("src/bad.json") + '"]').click();
    await waitOpened("src/bad.json");
    await until(() => session.ideFrame().evaluate(() => globalThis.monaco.editor.getModelMarkers({}).length > 0), "the JSON problems");
    seen.dump = JSON.parse(await session.ask("dump"));
    await session.ask("nextProblem");
    await ide().locator(".editor-host .marker-widget").waitFor({ timeout: WAIT });
    await page.keyboard.press("Escape");
    await ide().locator('.tab[data-path="' + abs("src/notes.txt") + '"]').click();
    await waitOpened("src/notes.txt");
    await typeAtEnd("five");
    await save();
    await until(async () => (await session.tabDirty("src/notes.txt")) === "false", "the save");
    // The page's own palette is a host of its editor too.
    await session.runCommand("Edit: Select All");
    seen.paletteSelectedAll = await until(async () => { const s = await selectionShown(); return same(s, [1, 1, 4, 5]) && s; },
                                          async () => "everything selected; the selection is " + JSON.stringify(await selectionShown()));
    await session.runCommand("Editor: Jump to Line…");
    const line = ide().getByRole("textbox", { name: "Line number" });
    await line.fill("2");
    await line.press("Enter");
    seen.paletteJumped = await until(async () => { const s = await selectionShown(); return s[0] === 2 && s; }, "the jump to line 2");
    await shot("host_actions");
  },

  // Go to Line and Go to File's "name:N" ask the worker for the jump, and the jump reaches every
  // connection of the window (the test's own among them); one the test asks for moves the editor too.
  async line_jumps() {
    await asClient();
    const { asked } = await session.holdPackets({});
    await openApp();
    await openInTree("src/notes.txt");
    await waitOpened("src/notes.txt");
    await ide().locator(".editor-host .view-lines").click();
    await page.keyboard.press("Control+Home");
    await page.keyboard.press("Control+g");
    const field = ide().getByRole("combobox", { name: "Go to Line" });
    await field.waitFor({ timeout: WAIT });
    seen.goToLineHint = await ide().locator(".pick-row").innerText();
    await session.shotSizesAndThemes("go_to_line_asked");
    await page.keyboard.type("3:2");
    await until(async () => (await ide().locator(".pick-row").innerText()) === "Go to line 3, column 2", "the line typed");
    await shot("go_to_line_typed");
    await field.press("Enter");
    seen.jumped = await until(async () => { const s = await selectionShown(); return s[0] === 3 && s; }, "the jump to line 3");
    seen.heard = JSON.parse(await session.ask("heard notes"));

    await page.keyboard.press("Control+p");
    const files = ide().getByRole("combobox", { name: "Go to file" });
    await files.fill("sessions.py:124");
    await until(async () => (await ide().locator(".pick-row .pick-label").first().innerText()) === "src/sessions.py", "the file found");
    await files.press("Enter");
    await waitOpened("src/sessions.py");
    seen.fileJumped = await until(async () => { const s = await selectionShown(); return s[0] === 124 && s; }, "the jump to line 124");
    seen.heardFile = JSON.parse(await session.ask("heard sessions"));

    await session.ask("jump elsewhere");
    await waitOpened("src/notes.txt");
    seen.followed = await until(async () => { const s = await selectionShown(); return s[0] === 2 && s; }, "the jump asked elsewhere");
    seen.askedEditor = asked("/rpc/editor", "editor.jumpToLine");
    seen.askedHost = asked("/ui_ipc", "ui.host.editor.jumpToLine");
  },

  // What the editor reports while a person opens, scrolls, edits and saves a file; after a reload the
  // file opens where it was scrolled to.
  async reports() {
    await asClient();
    await openApp();
    await openInTree("src/sessions.py");
    await waitOpened("src/sessions.py");
    const acks = await mirrorAcks();
    await typeAtEnd("# mine\n");
    await mirrored(acks);
    await save();
    await ide().locator(".editor-notice", { hasText: "Saved." }).waitFor({ timeout: WAIT });
    await page.keyboard.press("Control+Home");
    seen.scrolled = await until(async () => {
      await page.keyboard.press("PageDown");
      const line = await firstLineShown();
      return line > 40 && line;
    }, async () => "the editor to scroll; it shows line " + await firstLineShown());
    await session.ask("scrolled " + seen.scrolled);
    await page.reload();
    await ide().locator("#editor[data-state=ready]").waitFor({ timeout: WAIT });
    await waitOpened("src/sessions.py");
    seen.afterReload = await until(async () => { const line = await firstLineShown(); return line > 1 && line; },
                                   "the restored tab to scroll", 10_000).catch(() => 1);
    await shot("reloaded");
  },

  // A search result deep in nested scopes, opened from the Search view: its line shows below the scope
  // lines the editor pins at its top, selected and marked.
  async search_result_below_pinned_lines() {
    await openApp();
    await ide().getByRole("tab", { name: "Search", exact: true }).click();
    const button = (name) => ide().getByRole("button", { name, exact: true });
    await button("Use Regular Expression").click();
    await ide().getByRole("textbox", { name: "Files to include", exact: true }).fill("src/");
    const query = ide().getByRole("textbox", { name: "Search", exact: true });
    await query.fill("Flask\\(");
    await query.press("Enter");
    const result = ide().locator('#search .search-file[data-rel="src/sessions.py"] [data-line="124"]');
    await result.waitFor({ timeout: WAIT });
    await result.click();
    await waitOpened("src/sessions.py");
    seen.shown = await until(async () => {
      const shown = await lineShown(124);
      return shown.selection[0] === 124 && shown.selection[1] > 1 && shown.pinned > 0 && shown;
    }, async () => "the match selected under pinned lines: " + JSON.stringify(await lineShown(124)));
    await page.waitForTimeout(300);
    seen.shown = await lineShown(124);
    await shot("search_result");
  },

  // Compare with Saved from the tab of a file with unsaved edits: the disk's text beside the buffer; its
  // note says what the draft adds and removes as the person types on, and the disk written meanwhile
  // comes to its left side.
  async compare_with_saved() {
    const { asked } = await session.holdPackets({});
    await openApp();
    await openInTree("src/notes.txt");
    await waitOpened("src/notes.txt");
    let acks = await mirrorAcks();
    await typeAtEnd("four\n");
    await mirrored(acks);
    await tab(abs("src/notes.txt")).click({ button: "right" });
    await ide().getByRole("menuitem", { name: "Compare with Saved" }).click();
    const key = "disk:" + abs("src/notes.txt");
    await ide().locator(`#editor[data-active-tab="${key}"] .editor-diff-host:not([hidden])`).waitFor({ timeout: WAIT });
    const notice = ide().locator(".editor-notice");
    const noted = (pattern) => until(async () => { const text = await notice.innerText(); return pattern.test(text) && text; },
                                     async () => "a note like " + pattern + ", saw " + await notice.innerText());
    seen.note = await noted(/1 line added/);
    await shot("compare_with_saved");
    acks = await mirrorAcks();
    await ide().locator(".editor-diff-host .editor.modified .view-lines").click();
    await page.keyboard.press("Control+End");
    await page.keyboard.type("five");
    await page.keyboard.insertText("\n");
    await mirrored(acks);
    seen.noteAfter = await noted(/2 lines added/);
    await session.ask("disk");
    const left = () => session.ideFrame().evaluate(() => globalThis.monaco.editor.getDiffEditors()
      .find((diff) => diff.getModel()).getModel().original.getValue());
    seen.left = await until(async () => { const text = await left(); return text.includes("TWO") && text; }, "the disk's new text on the left");
    seen.askedDiff = asked("/rpc/editor", "editor.draftDiff.get");
    await session.shotSizesAndThemes("compare_with_saved_disk_moved");
  },

  // A diff tab closed while shown, replaced by a new one, and closed from behind by "Close Others":
  // every one leaves the page without an error.
  async diff_tabs() {
    await openApp();
    await openInTree("src/notes.txt");
    await waitOpened("src/notes.txt");
    const acks = await mirrorAcks();
    await typeAtEnd("mine\n");
    await mirrored(acks);
    writeFileSync(abs("src/notes.txt"), "theirs\n");
    await save();
    await ide().locator(".editor-bar[data-kind=conflict]").waitFor({ timeout: WAIT });
    const key = "disk:" + abs("src/notes.txt");
    await compareTab("src/notes.txt");
    await shot("compare");
    await tab(key).locator(".tab-close").click();
    await tab(key).waitFor({ state: "detached", timeout: WAIT });
    await compareTab("src/notes.txt");
    // The same comparison again replaces the one shown.
    await compareTab("src/notes.txt");
    await tab(abs("src/notes.txt")).click();
    await waitOpened("src/notes.txt");
    await tab(abs("src/notes.txt")).click({ button: "right" });
    await ide().getByRole("menuitem", { name: "Close Others" }).click();
    await tab(key).waitFor({ state: "detached", timeout: WAIT });
    // A moment for an error Monaco reports later, from a timer of its own.
    await page.waitForTimeout(500);
    seen.tabs = await ide().locator(".tab").count();
    await shot("closed");
  },
};

await session.run(scenarios);
