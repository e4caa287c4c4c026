// Search, replace, go to file and the tree's file operations in the IDE page, driven as a user drives
// them (see ide_support.mjs):   node search_page.mjs <scenario> <config json>
// config also has "runs" for the search scenario: the searches to make, each
// { query, matchCase, wholeWord, regex, include, exclude }.
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { openSession, until, WAIT } from "./ide_support.mjs";

const session = await openSession();
const { config, page, seen, ide, ideFrame, abs, shot, openApp, editorText, openInTree, waitOpened, typeAtEnd, save,
        tabDirty } = session;

const view = () => ide().locator("#search");
const box = (name) => ide().getByRole("textbox", { name, exact: true });
const button = (name, within = ide()) => within.getByRole("button", { name, exact: true });
const goTo = () => ide().getByRole("combobox", { name: "Go to file", exact: true });
const row = (rel) => ide().locator(`.tree-row[data-rel="${rel}"]`);

async function showSearch() {
  await ide().getByRole("tab", { name: "Search", exact: true }).click();
  await box("Search").waitFor({ timeout: WAIT });
}

// Sets the toggles and boxes, runs the search with Enter and waits for its end.
async function runSearch({ query, matchCase = false, wholeWord = false, regex = false, include = "", exclude = "" }) {
  for (const [name, wanted] of [["Match Case", matchCase], ["Match Whole Word", wholeWord], ["Use Regular Expression", regex]]) {
    const toggle = button(name);
    if ((await toggle.getAttribute("aria-pressed") === "true") !== wanted) await toggle.click();
  }
  await box("Files to include").fill(include);
  await box("Files to exclude").fill(exclude);
  await box("Search").fill(query);
  await box("Search").press("Enter");
  await until(async () => (await view().getAttribute("data-state")) !== "running", "the search to end");
  return results();
}

// Every file's count, read as a person scrolling down the list would: a file is added as the view nears it,
// and its head made when it comes into view.
async function results() {
  const counts = await view().locator(".search-results").evaluate(async (list) => {
    const frames = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    const read = {};
    list.scrollTop = 0;
    for (let step = 0; step < 1000; step++) {
      await frames();
      const groups = [...list.querySelectorAll(".search-file")];
      for (const group of groups) {
        const count = group.querySelector(".search-count");
        if (count) read[group.dataset.rel] = Number(count.textContent);
      }
      if (groups.every((group) => group.dataset.rel in read) && list.scrollTop + list.clientHeight >= list.scrollHeight - 1) break;
      list.scrollTop += list.clientHeight;
    }
    list.scrollTop = 0;
    return read;
  });
  return { counts, summary: await view().locator(".search-summary").innerText() };
}

// The active editor's selection, 1-based, from Monaco itself.
async function selection() {
  return ideFrame().evaluate(() => {
    const active = globalThis.monaco.editor.getEditors().find((editor) => editor.hasTextFocus() || editor.getModel());
    const range = active.getSelection();
    return { path: active.getModel().uri.path, line: range.startLineNumber, column: range.startColumn,
             endLine: range.endLineNumber, endColumn: range.endColumn };
  });
}

async function confirmDialog(label) {
  const dialog = ide().locator("dialog.modal");
  await dialog.waitFor({ timeout: WAIT });
  await button(label, dialog).click();
  await dialog.waitFor({ state: "detached", timeout: WAIT });
}

// `rel` dragged onto the row of `folder` until it is there. A change of the row itself (its git mark
// arriving) between the mouse going down and the drag's start redraws it, and the browser drops the
// gesture, as it would a person's, who drags again.
async function dragInto(rel, folder) {
  const moved = folder + "/" + rel.split("/").pop();
  for (let attempt = 1; ; attempt++) {
    await row(rel).dragTo(row(folder));
    try {
      return await until(async () => (await row(moved).count()) > 0 || (await row(rel).count()) === 0, "the drag", 15_000);
    } catch (error) {
      if (attempt === 3) throw error;
    }
  }
}

// A row that a file operation brings; the operation's refusal, if any, fails the wait with its sentence.
async function rowAppears(rel) {
  await until(async () => {
    const refused = await ide().locator(".explorer-message").innerText();
    if (refused) throw new Error(`waiting for ${rel}: ${refused}`);
    return (await row(rel).count()) > 0;
  }, "the row " + rel);
}

const read = (rels) => Object.fromEntries(rels.map((rel) => [rel, readFileSync(abs(rel), "utf8")]));

const scenarios = {
  async search() {
    await openApp();
    await showSearch();
    seen.runs = [];
    for (const options of config.runs) seen.runs.push({ options, ...await runSearch(options) });
    await shot("results");

    await runSearch({ query: "ne(dle", regex: true });
    seen.badRegex = await view().locator(".search-error").first().innerText();

    // A click on a match opens its file with the match selected.
    await runSearch({ query: "café needle" });
    await view().locator('.search-file[data-rel="docs/é.md"] .search-match-open').first().click();
    await waitOpened("docs/é.md");
    seen.opened = await until(async () => {
      const at = await selection();
      return at.path.endsWith("/docs/é.md") && at.endColumn > at.column ? at : null;
    }, "the match to be selected");

    seen.marked = await view().locator('.search-file[data-rel="docs/é.md"] .search-match mark').allInnerTexts();

    // Ctrl+Shift+F from the editor takes the word under the cursor.
    await ideFrame().evaluate(() => {
      const editor = globalThis.monaco.editor.getEditors().find((one) => one.getModel());
      editor.setPosition({ lineNumber: 1, column: 9 });
      editor.focus();
    });
    await page.keyboard.press("Control+Shift+F");
    seen.prefilled = await until(async () => (await box("Search").inputValue()) === "needle" && "needle",
                                 "the word to fill the search box");
    await until(async () => (await view().getAttribute("data-state")) === "done", "the search to end");
    seen.prefilledResults = (await results()).counts;
    // ... and the selection, when there is one.
    await ideFrame().evaluate(() => {
      const editor = globalThis.monaco.editor.getEditors().find((one) => one.getModel());
      editor.setSelection({ startLineNumber: 1, startColumn: 1, endLineNumber: 1, endColumn: 5 });
      editor.focus();
    });
    await page.keyboard.press("Control+Shift+F");
    seen.selected = await until(async () => { const value = await box("Search").inputValue(); return value !== "needle" && value; },
                                "the selection to fill the search box");
    await until(async () => (await view().getAttribute("data-state")) === "done", "the search to end");
    seen.selectedResults = (await results()).counts;
    await page.setViewportSize({ width: 800, height: 600 });
    await shot("results_800x600");
  },

  // A search cut at the page's limit says so and offers more.
  async truncated() {
    await openApp();
    await showSearch();
    seen.truncated = (await runSearch({ query: "zz" })).summary;
    await button("Search for more").click();
    await until(async () => (await view().getAttribute("data-state")) === "done", "the larger search to end");
    seen.more = (await results()).summary;
    seen.moreOffered = await button("Search for more").isVisible();
    // A file's rows beyond the first hundred come on asking.
    const many = view().locator('.search-file[data-rel="many/zz.txt"]');
    seen.rowsShown = await many.locator(".search-match").count();
    seen.moreRows = await many.locator(".search-more-rows").innerText();
  },

  // Files the search could not read are named under the results, which still hold what could be read.
  async unreadable() {
    await openApp();
    await showSearch();
    Object.assign(seen, await runSearch({ query: "needle" }));
    const line = view().locator(".search-unreadable");
    seen.unreadable = (await line.isVisible()) ? await line.innerText() : null;
    await shot("search-unreadable");
    // A search that reads everything says nothing of the kind.
    await runSearch({ query: "needle", exclude: "locked*, closed" });
    seen.unreadableAfter = (await line.isVisible()) ? await line.innerText() : null;
  },

  // Hundreds of files: the list holds the files near the view, and the rest come as the view nears them,
  // by scrolling or by the keyboard.
  async longList() {
    await openApp();
    await showSearch();
    await box("Search").fill("needle");
    await box("Search").press("Enter");
    await until(async () => (await view().getAttribute("data-state")) === "done", "the search to end");
    const groups = view().locator(".search-file");
    seen.shownFirst = await groups.count();
    // Down from the last row shown goes on to the next file, which comes as the focus nears it.
    const lastOpen = view().locator(".search-match-open").last();
    const lastRel = await lastOpen.evaluate((button) => button.closest(".search-file").dataset.rel);
    await lastOpen.focus();
    await until(async () => (await view().locator(`.search-file[data-rel="${lastRel}"] + .search-file .search-file-toggle`).count()) > 0,
                "the next file to come");
    await page.keyboard.press("ArrowDown");
    seen.tabbedFrom = lastRel;
    seen.tabbedTo = await ideFrame().evaluate(() => {
      const focused = document.activeElement;
      return { label: focused.getAttribute("aria-label"), previous: focused.closest(".search-file").previousElementSibling.dataset.rel };
    });
    // The list is as long at first as with every file in it: the scroll bar tells how far there is to go.
    const list = view().locator(".search-results");
    seen.heightFirst = await list.evaluate((node) => node.scrollHeight);
    await until(async () => {
      await list.evaluate((node) => { node.scrollTop = node.scrollHeight; });
      return (await groups.count()) === config.files;
    }, "every file to come");
    seen.heightLast = await list.evaluate((node) => node.scrollHeight);
    Object.assign(seen, await results());
    const last = groups.last();
    seen.lastRel = await last.getAttribute("data-rel");
    await last.locator(".search-match-open").click();
    seen.opened = await waitOpened(seen.lastRel).then(() => seen.lastRel);
  },

  // A minified file: every match of its long line counts, each row a window of the line around its match.
  async minified() {
    await openApp();
    await showSearch();
    Object.assign(seen, await runSearch({ query: "needle" }));
    seen.truncated = await view().getAttribute("data-truncated");
    const file = view().locator(`.search-file[data-rel="${config.rel}"]`);
    const snippets = file.locator(".search-snippet");
    // Rows are drawn (and have their text to read) only once they are near the view.
    await file.locator(".search-file-head").scrollIntoViewIfNeeded();
    await until(async () => (await snippets.nth(1).innerText()) !== "", "the file's rows drawn");
    seen.rows = await snippets.count();
    seen.longest = Math.max(...(await snippets.allInnerTexts()).map((text) => text.length));
    seen.second = await snippets.nth(1).innerText();
    seen.marked = await file.locator(".search-match mark").first().innerText();
    seen.replaceable = {};
    for (const group of await view().locator(".search-file").all()) {
      seen.replaceable[await group.getAttribute("data-rel")] =
        await group.locator(".search-replace-one").first().isEnabled();
    }
    await shot("minified");
    await page.setViewportSize({ width: 800, height: 600 });
    await shot("minified_800x600");
  },

  // A long search stopped by Cancel, and one stopped by typing a new search.
  async cancel() {
    await openApp();
    await showSearch();
    // Every job notification the worker sends this page, whichever search it belongs to.
    await ideFrame().evaluate(async () => {
      const { explorer } = await import("./bundle/main.mjs");
      globalThis.__searchEvents = [];
      explorer.events.on("explorer.search.events", ({ events }) => globalThis.__searchEvents.push(...events));
    });
    const ends = () => ideFrame().evaluate(() => globalThis.__searchEvents
      .filter((event) => event.method === "search.job.done" || event.method === "search.job.error")
      .map((event) => ({ method: event.method, correlationId: event.params.correlationId,
                         cancelled: Boolean(event.params.cancelled) })));
    const firstRow = () => until(async () => (await view().locator(".search-file").count()) > 0, "the first result");

    await button("Use Regular Expression").click();
    await box("Search").fill(config.slowQuery);
    await box("Search").press("Enter");
    await firstRow();
    seen.runningRows = await view().locator(".search-file").count();
    await button("Cancel").click();
    await until(async () => (await view().getAttribute("data-state")) === "done", "the search to stop");
    seen.cancelled = await view().locator(".search-summary").innerText();
    seen.cancelShown = await button("Cancel").isVisible();
    seen.cancelEnds = await until(async () => { const found = await ends(); return found.length && found; }, "the job's end");

    // Typing over a running search: it is cancelled, and the new one shows its own results.
    await box("Search").fill(config.slowQuery);
    await box("Search").press("Enter");
    await firstRow();
    await box("Search").fill(config.quickQuery);
    await until(async () => (await box("Search").inputValue()) === config.quickQuery &&
                             (await view().getAttribute("data-state")) === "done", "the new search to end");
    seen.typed = await results();
    seen.typingEnds = await until(async () => { const found = await ends(); return found.length >= 3 && found; },
                                  "the jobs' ends");
  },

  // The matches a back-end search asks this window to show are marked in its open file, until it says no more.
  async highlight() {
    await page.addInitScript((id) => sessionStorage.setItem("zov.clientInstanceId", id), config.clientId);
    await openApp();
    await openInTree("src/app.py");
    await waitOpened("src/app.py");
    const marks = ide().locator(".editor-host .view-lines .search-highlight");
    await session.ask("highlight");
    seen.highlighted = await until(async () => (await marks.count()) > 0 && marks.allInnerTexts(), "the matches marked");
    await session.ask("clear");
    await until(async () => (await marks.count()) === 0, "the marks to go");
    seen.cleared = true;
  },

  async replace() {
    await openApp();
    await openInTree("notes/a.txt");
    await waitOpened("notes/a.txt");
    await showSearch();
    seen.before = (await runSearch({ query: "alpha" })).counts;
    // Changed on disk after the search: its matches no longer hold.
    writeFileSync(abs("notes/d.txt"), readFileSync(abs("notes/d.txt"), "utf8") + "changed after the search\n");
    await box("Replace").fill("omega");
    await button("Replace All").click();
    await confirmDialog("Replace");
    const message = view().locator(".search-message");
    await until(async () => (await message.innerText()).startsWith("Replaced"), "the replace to end");
    seen.message = await message.innerText();
    seen.afterReplace = read(config.files);
    seen.editor = await until(async () => { const text = await editorText(); return text.includes("omega") && text; },
                              "the open editor to show the new text");
    seen.dirty = await tabDirty("notes/a.txt");
    await shot("replaced");
    // A replaced file changed since: the undo does nothing, and says why.
    const replacedA = readFileSync(abs("notes/a.txt"), "utf8");
    writeFileSync(abs("notes/a.txt"), replacedA + "edited after the replace\n");
    await button("Undo Replace").click();
    await until(async () => (await message.innerText()).startsWith("Undo Replace was not done"), "the undo's refusal");
    seen.undoRefused = await message.innerText();
    seen.afterRefusedUndo = read(config.files);
    writeFileSync(abs("notes/a.txt"), replacedA);
    await button("Undo Replace").click();
    await until(async () => (await message.innerText()).startsWith("Restored"), "the undo to end");
    seen.undoMessage = await message.innerText();
    seen.afterUndo = read(config.files);

    // One file's matches: the other files stay as they are.
    seen.beforeFile = (await runSearch({ query: "alpha" })).counts;
    await button("Replace All in notes/a.txt").click();
    await confirmDialog("Replace");
    await until(async () => (await message.innerText()).startsWith("Replaced 3 matches in 1 file"), "the file's replace");
    seen.fileMessage = await message.innerText();
    seen.afterFile = read(config.files);
    seen.afterFileCounts = (await results()).counts;

    // One match of a file: the rest of the file stays, and its results are searched again.
    seen.beforeOne = (await runSearch({ query: "beta" })).counts;
    await view().locator('.search-file[data-rel="notes/b.txt"] .search-match').first().hover();
    await button("Replace", view().locator('.search-file[data-rel="notes/b.txt"] .search-match').first()).click();
    await until(async () => (await message.innerText()).startsWith("Replaced 1 match"), "the one replace");
    await until(async () => (await results()).counts["notes/b.txt"] === seen.beforeOne["notes/b.txt"] - 1,
                "the file's results to be searched again");
    seen.afterOne = read(["notes/b.txt"]);
  },

  // Replace All of one file asks first, as the view's Replace All does, also when Enter reaches its
  // button from the file's toggle; an empty replacement says that the matches are deleted.
  async replace_asks() {
    await openApp();
    await showSearch();
    seen.before = (await runSearch({ query: "ident" })).counts;
    const dialog = ide().locator("dialog.modal");
    const message = view().locator(".search-message");
    // The question, or the replace's outcome when none was asked.
    const asked = () => until(async () => {
      if (await dialog.count()) {
        return { title: await dialog.getAttribute("aria-label"), text: await dialog.locator(".modal-message").innerText(),
                 buttons: await dialog.getByRole("button").allInnerTexts() };
      }
      const text = (await message.isVisible()) ? await message.innerText() : "";
      return text.startsWith("Replaced") && { replaced: text };
    }, "the question");
    await button("lib/application.js", view()).focus();
    await page.keyboard.press("Tab");
    seen.focused = await ideFrame().evaluate(() => document.activeElement.getAttribute("aria-label"));
    await page.keyboard.press("Enter");
    seen.fileAsked = await asked();
    await shot("replace_file_asks");
    await confirmDialog("Cancel");
    seen.afterCancel = read(config.files);
    await button("Replace All").click();
    seen.allAsked = await asked();
    await confirmDialog("Cancel");
    await box("Replace").fill("name");
    // Enter in the Replace field asks as the button does; nothing is replaced before the answer.
    await box("Replace").press("Enter");
    seen.enterAsked = await asked();
    seen.afterEnter = read(config.files);
    await confirmDialog("Cancel");
    seen.afterEnterCancel = read(config.files);
    seen.afterEnterFocus = await ideFrame().evaluate(() => document.activeElement.getAttribute("aria-label"));
    await button("Replace All in lib/application.js").click();
    seen.namedAsked = await asked();
    await confirmDialog("Replace");
    await until(async () => (await message.innerText()).startsWith("Replaced"), "the file's replace");
    seen.message = await message.innerText();
    seen.afterReplace = read(config.files);
  },

  // Replace All leaves a file with unsaved edits in another window as it is, and names it; that window's
  // text stays what was typed there.
  async replace_unsaved_elsewhere() {
    await openApp();
    const other = await session.newPage();
    await openApp(other);
    await openInTree(config.unsaved, other);
    await waitOpened(config.unsaved, other);
    const acks = await session.mirrorAcks(other);
    await typeAtEnd(config.typed, other);
    await session.mirrored(acks, other);
    const modelText = () => ideFrame(other).evaluate((path) =>
      globalThis.monaco.editor.getModel(globalThis.monaco.Uri.file(path)).getValue(), abs(config.unsaved));
    seen.typed = await modelText();
    await showSearch();
    seen.before = (await runSearch({ query: config.query })).counts;
    await box("Replace").fill(config.replacement);
    await button("Replace All").click();
    await confirmDialog("Replace");
    const message = view().locator(".search-message");
    seen.message = await until(async () => { const text = await message.innerText(); return text.startsWith("Replaced") && text; },
                               "the replace to end");
    seen.after = read(config.files);
    seen.left = (await results()).counts;
    seen.otherText = await modelText();
    seen.otherDirty = await tabDirty(config.unsaved, other);
    await session.shotSizesAndThemes("replace_unsaved_elsewhere");
    // A replaced file edited in the other window since: the undo leaves it, and says why.
    const [, replaced] = config.files;
    await openInTree(replaced, other);
    await waitOpened(replaced, other);
    const replacedAcks = await session.mirrorAcks(other);
    await typeAtEnd(config.typed, other);
    await session.mirrored(replacedAcks, other);
    await button("Undo Replace").click();
    seen.undoRefused = await until(async () => { const text = await message.innerText(); return text.startsWith("Undo") && text; },
                                   "the undo's refusal");
    seen.afterUndo = read(config.files);
  },

  // One match's Replace with the field empty asks first, from the keyboard too; with text it replaces at once.
  async replace_one_asks() {
    await openApp();
    await showSearch();
    seen.before = (await runSearch({ query: config.query })).counts;
    const dialog = ide().locator("dialog.modal");
    const match = (rel) => view().locator(`.search-file[data-rel="${rel}"] .search-match`).first();
    const [deleted, kept] = config.files;
    // The question, or what the file holds once it changed without one.
    const asked = (rel) => until(async () => {
      if (await dialog.count()) {
        return { title: await dialog.getAttribute("aria-label"), text: await dialog.locator(".modal-message").innerText(),
                 buttons: await dialog.getByRole("button").allInnerTexts() };
      }
      const text = readFileSync(abs(rel), "utf8");
      return text !== config.texts[rel] && { replaced: text };
    }, "the question");
    await match(deleted).locator(".search-match-open").focus();
    await page.keyboard.press("Tab");
    seen.focused = await ideFrame().evaluate(() => document.activeElement.getAttribute("aria-label"));
    await page.keyboard.press("Enter");
    seen.emptyAsked = await asked(deleted);
    await session.shotSizesAndThemes("replace_one_asks");
    await confirmDialog("Cancel");
    seen.afterCancel = read(config.files);
    await button("Replace", match(deleted)).click();
    await asked(deleted);
    await confirmDialog("Replace");
    const message = view().locator(".search-message");
    seen.message = await until(async () => { const text = await message.innerText(); return text.startsWith("Replaced") && text; },
                               "the replace to end");
    seen.afterDelete = read(config.files);
    await box("Replace").fill(config.replacement);
    await button("Replace", match(kept)).click();
    seen.namedAsked = await asked(kept);
    seen.afterNamed = read(config.files);
  },

  async go_to_file() {
    await openApp();
    await row("README.md").waitFor({ timeout: WAIT });
    await row("README.md").click();
    await page.keyboard.press("Control+P");
    await goTo().fill("dpnam");
    const rows = ide().locator(".pick-row");
    await until(async () => (await rows.count()) > 0 && !(await rows.first().innerText()).startsWith("Loading"),
                "the files to be listed");
    seen.first = (await rows.first().locator(".pick-label").innerText()).trim();
    seen.found = (await rows.locator(".pick-label").allInnerTexts()).map((label) => label.trim());
    await goTo().press("Enter");
    await waitOpened("src/deep/name.py");
    await page.keyboard.press("Control+P");
    await goTo().fill("util:3");
    await until(async () => (await rows.first().locator(".pick-label").innerText()).trim() === "src/util.py", "util.py first");
    await goTo().press("Enter");
    await waitOpened("src/util.py");
    seen.line = await until(async () => { const at = await selection(); return at.path.endsWith("/src/util.py") && at.line; },
                            "the cursor on the line");
    // Recently opened files come first.
    await page.keyboard.press("Control+P");
    await goTo().fill("");
    await until(async () => (await rows.count()) > 2, "the files listed");
    seen.recentFirst = [];
    for (const label of (await rows.locator(".pick-label").allInnerTexts()).slice(0, 3)) seen.recentFirst.push(label.trim());
    await page.keyboard.press("Escape");
  },

  // A file opened once is recent; the exact path of its neighbour typed then opens the neighbour, as a
  // person types it and presses Enter at once, "path:N" at line N.
  async go_to_exact_path() {
    await openApp();
    // Chromium keeps Ctrl+P for itself while nothing in the page has the focus.
    await ide().locator("#activity button").first().focus();
    const rows = ide().locator(".pick-row");
    const goToTyped = async (text) => {
      await page.keyboard.press("Control+P");
      await goTo().waitFor({ timeout: WAIT });
      await until(async () => (await rows.count()) > 0 && !(await rows.first().innerText()).startsWith("Loading"),
                  "the files to be listed");
      await goTo().pressSequentially(text);
      const first = (await rows.first().locator(".pick-label").innerText()).trim();
      await goTo().press("Enter");
      return first;
    };
    const activePath = () => ide().locator("#editor").getAttribute("data-active-path");
    seen.opened = [];
    for (const typed of config.typed) {
      const before = await activePath();
      const first = await goToTyped(typed);
      const active = await until(async () => { const now = await activePath(); return now !== before && now; },
                                 "a file to open");
      const at = await until(async () => { const now = await selection(); return now.path === active && now; },
                             "its editor");
      seen.opened.push({ first, active: active.slice(config.project.length + 1), line: at.line });
    }
    // The list as it stands when Enter is pressed.
    await page.keyboard.press("Control+P");
    await goTo().pressSequentially(config.typed[config.typed.length - 1]);
    seen.listed = (await rows.locator(".pick-label").allInnerTexts()).map((label) => label.trim());
    await session.shotSizesAndThemes("go_to_exact_path");
    await page.keyboard.press("Escape");
  },

  async file_ops() {
    await session.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: config.url });
    await openApp();
    await row("src").waitFor({ timeout: WAIT });
    const menu = (rel, item) => async () => {
      await row(rel).click({ button: "right" });
      await ide().getByRole("menuitem", { name: item, exact: true }).click();
    };

    await menu("src", "New File")();
    await box("New file name").fill("made.txt");
    await box("New file name").press("Enter");
    await rowAppears("src/made.txt");
    seen.made = existsSync(abs("src/made.txt"));

    await menu("src", "New Folder")();
    await box("New folder name").fill("newdir");
    await box("New folder name").press("Enter");
    await rowAppears("src/newdir");

    // The rename redraws its folder: the rows it did not change stay the same elements.
    await row("src/made.txt").click();
    await row("src/newdir").evaluate((node) => { node.keptMark = true; });
    await page.keyboard.press("F2");
    await box("New name").fill("renamed.txt");
    await box("New name").press("Enter");
    await rowAppears("src/renamed.txt");
    seen.unchangedRowKept = await row("src/newdir").evaluate((node) => node.keptMark === true);

    await dragInto("src/renamed.txt", "src/newdir");
    await rowAppears("src/newdir/renamed.txt");
    seen.moved = existsSync(abs("src/newdir/renamed.txt")) && !existsSync(abs("src/renamed.txt"));

    // An open file with unsaved edits renamed: its tab follows, edits and all, and saves to the new name.
    await openInTree("src/open.py");
    await waitOpened("src/open.py");
    await typeAtEnd("typed = 2\n");
    await row("src/open.py").click();
    await page.keyboard.press("F2");
    await box("New name").fill("moved.py");
    await box("New name").press("Enter");
    const tab = ide().locator(`.tab[data-path="${abs("src/moved.py")}"]`);
    await until(async () => {
      const refused = await ide().locator(".explorer-message").innerText();
      if (refused) throw new Error("the rename was refused: " + refused);
      return (await tab.count()) > 0;
    }, "the tab under its new name");
    seen.oldTabs = await ide().locator(`.tab[data-path="${abs("src/open.py")}"]`).count();
    seen.tabLabel = (await tab.locator(".tab-label").innerText()).trim();
    seen.movedText = await editorText();
    await tab.click();
    await save();
    await until(async () => (await tabDirty("src/moved.py")) === "false", "the renamed tab to be saved");
    seen.movedDisk = readFileSync(abs("src/moved.py"), "utf8");

    await menu("src/moved.py", "Copy Relative Path")();
    seen.clipboard = await ideFrame().evaluate(() => navigator.clipboard.readText());
    await menu("src/moved.py", "Copy Path")();
    seen.clipboardPath = await ideFrame().evaluate(() => navigator.clipboard.readText());

    // Copy and paste into a folder, cut and paste into another.
    await menu("src/moved.py", "Copy")();
    await menu("src/newdir", "Paste")();
    await rowAppears("src/newdir/moved.py");
    await menu("README.md", "Cut")();
    await menu("src", "Paste")();
    await rowAppears("src/README.md");
    seen.pasted = [existsSync(abs("src/newdir/moved.py")), existsSync(abs("src/moved.py")),
                   existsSync(abs("src/README.md")), existsSync(abs("README.md"))];

    // A folder renamed in place stays open, its rows under the new name.
    await menu("src/newdir", "Rename")();
    await box("New name").fill("kept");
    await box("New name").press("Enter");
    await rowAppears("src/kept/renamed.txt");
    seen.folderOpen = await row("src/kept").getAttribute("aria-expanded");

    // A name that is taken: the error is a sentence.
    await menu("src/README.md", "New File")();
    await box("New file name").fill("README.md");
    await box("New file name").press("Enter");
    seen.error = await until(async () => {
      const text = await ide().locator(".explorer-message").innerText();
      return text.startsWith("Could not") && text;
    }, "the error message");

    // Three rows selected and deleted together.
    await openInTree("trash/one.txt");
    await row("trash/two.txt").click({ modifiers: ["Control"] });
    await row("trash/three.txt").click({ modifiers: ["Control"] });
    await row("trash/three.txt").focus();
    await page.keyboard.press("Delete");
    await confirmDialog("Delete");
    await until(async () => (await ide().locator('.tree-row[data-rel^="trash/t"], .tree-row[data-rel="trash/one.txt"]').count()) === 0,
                "the rows to go");
    seen.deleted = ["one", "two", "three"].map((name) => existsSync(abs(`trash/${name}.txt`)));
    seen.kept = existsSync(abs("trash/keep.txt"));
    seen.deletedTab = await ide().locator(".editor-bar").innerText();
    await shot("file_ops");

    // The open file dragged to another folder: its tab follows it.
    await dragInto("src/moved.py", "trash");
    await rowAppears("trash/moved.py");
    const dragged = ide().locator(`.tab[data-path="${abs("trash/moved.py")}"]`);
    await until(async () => (await dragged.count()) > 0, "the tab under the new folder");
    seen.draggedTabs = [await ide().locator(`.tab[data-path="${abs("src/moved.py")}"]`).count(), await dragged.count()];
    await dragged.click();
    seen.draggedText = await editorText();
  },
};

await session.run(scenarios);
