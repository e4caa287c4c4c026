// What the IDE page's script workers know of a project beyond its open files, in headless chromium
// (see ide_support.mjs):   node scripts_page.mjs <scenario> <config json>
// config also has "expected": the answers the project's files give (the test writes both).
import { openSession, until, WAIT } from "./ide_support.mjs";

const session = await openSession();
const { config, page, seen, ide, ideFrame, abs, shot, openApp, openInTree, waitOpened } = session;
const sameJson = (a, b) => JSON.stringify(a) === JSON.stringify(b);

const scripts = () => ide().locator('#status-bar [data-part="scripts"]');

// What the status bar says of the project's scripts once they are read; null when it says nothing.
async function scriptsKnown() {
  try {
    await ide().locator('#status-bar [data-part="scripts"][data-state="ready"]').waitFor({ timeout: WAIT });
  } catch {
    return null;
  }
  return { text: await scripts().innerText(), title: await scripts().getAttribute("title"),
           limited: await scripts().getAttribute("data-limited") };
}

// The cursor of the editor that shows `rel`, put at `line`:`column`, with the keyboard.
async function cursorAt(rel, line, column) {
  await ideFrame().evaluate(([path, at]) => {
    const view = globalThis.monaco.editor.getEditors().find((editor) => editor.getModel() &&
      editor.getModel().uri.path === path && editor.getDomNode().offsetParent !== null);
    view.setPosition(at);
    view.revealPosition(at);
    view.focus();
  }, [abs(rel), { lineNumber: line, column }]);
}

async function showTab(rel) {
  await ide().locator(`.tab[data-path="${abs(rel)}"]`).click();
  await waitOpened(rel);
}

// F12 at `line`:`column` of `rel`: the file and the cursor's line where it lands.
async function definition(rel, line, column) {
  await showTab(rel);
  await cursorAt(rel, line, column);
  await page.keyboard.press("F12");
  return landing(rel);
}

// Where Go to Definition asked in `rel` lands: the file and the cursor's line, `rel` itself when it
// does not move to another file.
async function landing(rel) {
  const landed = await until(() => ideFrame().evaluate((from) => {
    const path = document.querySelector("#editor").dataset.activePath;
    const view = globalThis.monaco.editor.getEditors().find((editor) => editor.getModel() &&
      editor.getModel().uri.path === path && editor.getDomNode().offsetParent !== null);
    const at = view && view.getPosition();
    return path !== from && at && { path, line: at.lineNumber };
  }, abs(rel)), "F12 to move to another file", 20_000).catch(() => null);
  if (landed) return { file: landed.path.slice(config.project.length + 1), line: landed.line };
  const at = await ideFrame().evaluate(() => globalThis.monaco.editor.getEditors()
    .find((editor) => editor.getDomNode().offsetParent !== null).getPosition().lineNumber);
  return { file: rel, line: at };
}

// A code inspector's query from the palette at `line`:`column` of `rel`: what the panel says and lists.
async function inspect(rel, line, column, command) {
  await showTab(rel);
  await cursorAt(rel, line, column);
  // The keyboard away from the editor (whose F1 is its own), where a click opens nothing.
  await ide().locator('#status-bar [data-part="connection"]').click();
  await session.runCommand(command);
  const panel = ide().locator("#inspector");
  // The panel says it is looking at once, and shows the loading result only once the app sent the query.
  await until(async () => (await panel.getAttribute("data-status")) !== "loading" &&
                          !(await panel.locator(".inspector-status").innerText()).startsWith("Looking"), "the answer");
  return { status: await panel.locator(".inspector-status").innerText(),
           files: await panel.locator(".inspector-file").allInnerTexts() };
}

// The Problems panel's rows of the open files: [file, line, message], in the panel's order.
async function problemRows() {
  return ide().locator("#problems .problem").evaluateAll((rows, project) => rows.map((row) => [
    row.dataset.path.slice(project.length + 1), Number(/line (\d+)/.exec(row.querySelector(".problem-where").textContent)[1]),
    row.querySelector(".problem-message").textContent]), config.project);
}

// The rows once they are `expected` (the script workers check the open files again as files come in),
// or as they are when they do not become it.
async function problemsOnce(expected) {
  return until(async () => { const rows = await problemRows(); return sameJson(rows, expected) && rows; },
               "the problems", 30_000).catch(problemRows);
}

const previewText = async () => (await ide().locator(".peekview-widget .preview .view-lines").innerText()).replace(/\u00a0/g, " ");

// Shift+F12 at `line`:`column` of `rel`: what the head of Monaco's peek of the references says (null where
// no peek opens) and the editor's message at the cursor (null where there is none).
async function peekHead(rel, line, column) {
  await showTab(rel);
  await cursorAt(rel, line, column);
  await page.keyboard.press("Shift+F12");
  const head = ide().locator(".peekview-widget .peekview-title .meta");
  const message = ide().locator(".monaco-editor-overlaymessage .message");
  const text = async (shown) => ((await shown.count()) && (await shown.innerText()).trim()) || null;
  await until(async () => (await text(head)) || (await text(message)), "the peek");
  const shown = await text(head);
  // The message a peek of only some references comes with is said in the task after it.
  if (shown && !shown.startsWith("Only some")) return { head: shown, said: await text(message) };
  return { head: shown, said: await until(() => text(message), "the message with the peek", 10_000).catch(() => null) };
}

// Monaco's own peek of the references at `line`:`column` of `rel`: its title and files, the text it
// shows of a reference in http.js (not open), and that text after a key is typed there.
async function peekReferences(rel, [line, column]) {
  const peek = (await peekHead(rel, line, column)).head;
  const rows = ide().locator(".peekview-widget .ref-tree .reference-file .label-name");
  const peekFiles = await until(async () => (await rows.count()) && rows.allInnerTexts(), "the peek's files", 10_000)
    .catch(() => []);
  if (!peekFiles.includes("http.js")) return { peek, peekFiles };
  await ide().locator(".peekview-widget .ref-tree .reference-file").filter({ hasText: "http.js" }).click();
  await ide().locator(".peekview-widget .ref-tree .monaco-list-row").filter({ hasText: "=> dispatchRequest" }).click();
  const peekPreview = await until(async () => {
    const text = await previewText();
    return text.includes("export const http") && text;
  }, "the peek's preview", 10_000).catch(previewText);
  await shot("peek");
  await ide().locator(".peekview-widget .preview .view-lines").click();
  await page.keyboard.type("typed");
  return { peek, peekFiles, peekPreview, peekAfterTyping: await previewText() };
}

// F2 at `line`:`column` of `rel` to `name`: what the editor said, and the file's text after it. A
// refusal is answered as a person who missed it would: the name typed, at 60 ms a key, and Enter; then
// whether the refusal was still there as the name was typed, and where the keyboard went.
async function rename(rel, line, column, name) {
  await showTab(rel);
  await cursorAt(rel, line, column);
  const message = ide().locator(".monaco-editor-overlaymessage .message");
  await until(async () => (await message.count()) === 0, "an earlier message to go");
  await page.keyboard.press("F2");
  // Either the field for the new name or why there is none: in a message of the page's or the editor's.
  const field = ide().locator(".rename-box .rename-input");
  const refusal = ide().getByRole("dialog", { name: "Rename" });
  const said = await until(async () => ((await refusal.count()) && (await refusal.locator(".modal-message").innerText())) ||
                                        (await message.allInnerTexts()).map((text) => text.trim()).find(Boolean) ||
                                        ((await field.count()) && await field.isVisible() && "field"), "F2's answer");
  const text = () => ideFrame().evaluate((path) => globalThis.monaco.editor.getModels()
    .find((model) => model.uri.path === path).getValue(), abs(rel));
  const before = await text();
  if (said !== "field") {
    await page.keyboard.type(name, { delay: 60 });
    const stays = (await refusal.count()) > 0;
    await session.shotSizesAndThemes("rename_refused");
    await page.keyboard.press("Enter");
    await refusal.waitFor({ state: "detached", timeout: 10_000 }).catch(() => {});
    const keyboard = await ideFrame().evaluate(() => (document.activeElement.closest(".editor-host") ? "text" : document.activeElement.tagName));
    return { said, stays, keyboard, text: await text() };
  }
  await field.fill(name);
  await field.press("Enter");
  return { said, text: await until(async () => { const now = await text(); return now !== before && now; },
                                   "the rename", 10_000).catch(text) };
}

// F2, `name` and Enter at `line`:`column` of `rel` typed in one go, as fast as keys go: whether the
// refusal is still there to be read once the keys are in, and the file's text then. The keys carry the
// time they were typed, as a keyboard's do; the last of them are handed in only once the refusal shows,
// as a loaded machine may, and were still typed before it showed.
async function renameInOneGo(rel, line, column, name) {
  await showTab(rel);
  await cursorAt(rel, line, column);
  const refusal = ide().getByRole("dialog", { name: "Rename" });
  const keyboard = await page.context().newCDPSession(page);
  const typed = Date.now() / 1000;
  const key = async (key, code, keyCode, text) => {
    for (const type of ["keyDown", "keyUp"]) {
      await keyboard.send("Input.dispatchKeyEvent", { type, key, code, windowsVirtualKeyCode: keyCode,
                                                      ...(type === "keyDown" && text ? { text } : {}),
                                                      timestamp: typed });
    }
  };
  const letters = async (text) => {
    for (const letter of text) await key(letter, "Key" + letter.toUpperCase(), letter.toUpperCase().charCodeAt(0), letter);
  };
  await key("F2", "F2", 113);
  await letters(name.slice(0, 4));
  await refusal.waitFor({ timeout: 10_000 }).catch(() => {});
  await letters(name.slice(4));
  await key("Enter", "Enter", 13, "\r");
  await keyboard.detach();
  await new Promise((resolve) => setTimeout(resolve, 1000));
  const stays = (await refusal.count()) > 0;
  if (stays) await page.keyboard.press("Escape");
  const text = await ideFrame().evaluate((path) => globalThis.monaco.editor.getModels()
    .find((model) => model.uri.path === path).getValue(), abs(rel));
  return { stays, text };
}

// The references at `at` of `rel`, in the code inspector and in the peek (taken in the sizes and themes as
// `shots` when named); the peek closed after.
async function references(rel, at, shots = null) {
  const inspected = await inspect(rel, ...at, "Code Inspector: Find All References");
  const peek = await peekHead(rel, ...at);
  if (shots) await session.shotSizesAndThemes(shots);
  await page.keyboard.press("Escape");
  return { references: inspected, peek };
}

const scenarios = {
  // One file open; the definitions, the references, the implementations and the calls lie in files
  // not open, in the project and in node_modules; then files change on disk.
  async project_answers() {
    const { open, definitions, references, implementations, calls, peek, after } = config.expected;
    await openApp();
    await openInTree(open);
    await waitOpened(open);
    seen.scripts = await scriptsKnown();
    seen.definitions = [];
    for (const [line, column] of definitions) seen.definitions.push(await definition(open, line, column));
    await shot("definition");
    seen.references = await inspect(open, ...references, "Code Inspector: Find All References");
    await shot("references");
    Object.assign(seen, await peekReferences(open, peek));
    await page.keyboard.press("Escape");
    await openInTree(implementations[0]);
    await waitOpened(implementations[0]);
    seen.implementations = await inspect(...implementations, "Code Inspector: Find All Implementations");
    await openInTree(calls[0]);
    await waitOpened(calls[0]);
    seen.calls = await inspect(...calls, "Code Inspector: Show Call Hierarchy");
    // Rename: a name also in files no tab shows is left as it is; one of the open file only is renamed.
    seen.renameAcross = await rename(open, ...references, "sendRequest");
    seen.renameInOneGo = await renameInOneGo(open, ...references, "sendRequest");
    seen.renameLocal = await rename(open, ...config.expected.local, "options");
    await session.ask("change files");
    seen.changed = await until(async () => {
      const now = await inspect(open, ...references, "Code Inspector: Find All References");
      return now.status === after.references && now;
    }, "the references after the changes", 30_000).catch(async () => inspect(open, ...references,
                                                                               "Code Inspector: Find All References"));
    seen.changedDefinition = await until(async () => {
      const now = await definition(open, ...definitions[0]);
      return now.line === after.definitionLine && now;
    }, "the definition after the change", 30_000).catch(() => definition(open, ...definitions[0]));
  },

  // Files under configs that extend others (a chain, a package's config, a cycle, one outside the
  // project) or that a solution's config references: what the Problems panel lists of them, the
  // references of a name that files of another config use (when asked), and the problems once a
  // config of the chain changes on disk.
  async configs() {
    const { open, problems, references, after } = config.expected;
    await openApp();
    for (const rel of open) {
      await openInTree(rel);
      await waitOpened(rel);
    }
    seen.scripts = await scriptsKnown();
    await ide().getByRole("tab", { name: "Problems" }).click();
    seen.listed = await problemsOnce(problems);
    await session.shotSizesAndThemes("configs");
    if (references) seen.references = await inspect(...references, "Code Inspector: Find All References");
    await session.ask("change the base");
    seen.changed = await problemsOnce(after);
  },

  // The project's scripts still being read (the read of one is held back): what the status bar says,
  // what F2 and F12 say, and where F12 lands once the scripts are in.
  async loading() {
    const { open, definition: at, loading } = config.expected;
    const held = await session.holdPackets({ fromPage: (text) => text.includes("explorer.file.diskText") &&
                                                                 text.includes(abs(config.expected.held)) });
    await openApp();
    await openInTree(open);
    await waitOpened(open);
    seen.loading = await until(async () => { const text = await scripts().innerText(); return text === loading && text; },
                               "the scripts read but the held one", 30_000).catch(() => scripts().innerText());
    seen.loadingState = await scripts().getAttribute("data-state");
    seen.loadingTitle = await scripts().getAttribute("title");
    seen.held = held.heldCount();
    await session.shotSizesAndThemes("loading");
    seen.renamed = await rename(open, ...at, "near");
    await cursorAt(open, ...at);
    await page.keyboard.press("F12");
    const message = ide().locator(".monaco-editor-overlaymessage .message");
    seen.said = await until(async () => (await message.count()) && (await message.innerText()).trim(), "F12's message",
                            10_000).catch(() => null);
    await session.shotSizesAndThemes("loading_definition");
    held.release();
    seen.scripts = await scriptsKnown();
    seen.landed = await landing(open);
  },

  // A file of a language nothing answers for: what F2 (with the new name typed after it), F12 and
  // Shift+F12 say at the cursor.
  async unanswered() {
    const { open, at } = config.expected;
    await openApp();
    await openInTree(open);
    await waitOpened(open);
    seen.renamed = await rename(open, ...at, "renamed");
    const message = ide().locator(".monaco-editor-overlaymessage .message");
    seen.keys = {};
    for (const key of ["F12", "Shift+F12"]) {
      await cursorAt(open, ...at);
      await page.keyboard.press("Escape");
      await until(async () => (await message.count()) === 0, "an earlier message to go");
      await page.keyboard.press(key);
      seen.keys[key] = await until(async () => (await message.count()) && (await message.innerText()).trim(),
                                   key + "'s message", 10_000).catch(() => null);
    }
    await session.shotSizesAndThemes("unanswered_references");
  },

  // A name a file exports through module.exports and other files require: its references in the code
  // inspector and in the peek, F2 with the files that use it closed, then with them open; what each file
  // holds after.
  async commonjs() {
    const { open, users, at } = config.expected;
    await openApp();
    await openInTree(open);
    await waitOpened(open);
    seen.scripts = await scriptsKnown();
    Object.assign(seen, await references(open, at, "commonjs_references"));
    seen.closed = await rename(open, ...at, "helperRenamed");
    for (const rel of users) {
      await openInTree(rel);
      await waitOpened(rel);
    }
    seen.opened = await rename(open, ...at, "helperRenamed");
    seen.texts = await ideFrame().evaluate((paths) => paths.map((path) => globalThis.monaco.editor.getModels()
      .find((model) => model.uri.path === path).getValue()), [open, ...users].map(abs));
  },

  // Files changed on disk under their open tabs (a checkout), then F2 on an export. With `later`, refused
  // first while that file, which uses it and no tab shows, is not open; then every use is renamed, in
  // every tab, or none.
  async rename_after_checkout() {
    const { open, users, at, later, name } = config.expected;
    await openApp();
    for (const rel of [...users, open]) {
      await openInTree(rel);
      await waitOpened(rel);
    }
    seen.scripts = await scriptsKnown();
    await session.ask("checkout");
    const texts = (rels) => ideFrame().evaluate((paths) => paths.map((path) => {
      const model = globalThis.monaco.editor.getModel(globalThis.monaco.Uri.file(path));
      return model && model.getValue();
    }), rels.map(abs));
    await until(async () => sameJson(await texts([open, ...users]), config.disk), "the tabs to show the checkout");
    // Their git marks go too, which moves the tabs: a click on one meanwhile may land on its close button.
    await until(() => ideFrame().evaluate(() => [...document.querySelectorAll(".tab")].every((tab) => !tab.dataset.git)),
                "the tabs' git marks to go");
    if (later) {
      seen.closed = await rename(open, ...at, name);
      await openInTree(later);
      await waitOpened(later);
    }
    seen.renamed = await rename(open, ...at, name);
    seen.said = await ideFrame().evaluate(() => [...document.querySelectorAll("[aria-live], [role=alert], [role=status]")]
      .map((node) => node.textContent).filter((text) => /renamed/i.test(text)));
    seen.texts = await texts([open, ...users, ...(later ? [later] : [])]);
  },

  // F2 after a reload on a name that a tab whose text is still being read uses too (its read held back
  // on its way): the refusal says that file is open, and names it by its path.
  async unread_tab_rename() {
    const { open, users, at } = config.expected;
    await openApp();
    for (const rel of [...users, open]) {
      await openInTree(rel);
      await waitOpened(rel);
    }
    const [read, unread] = users;
    const held = await session.holdPackets({ fromPage: (text) => text.includes("editor.open") && text.includes(abs(unread)) });
    await page.reload();
    await ide().locator("#editor[data-state=ready]").waitFor({ timeout: WAIT });
    await waitOpened(open);
    seen.scripts = await scriptsKnown();
    await until(() => held.heldCount() > 0, "the read of " + unread + " held");
    await until(() => ideFrame().evaluate((path) => Boolean(globalThis.monaco.editor.getModel(globalThis.monaco.Uri.file(path))),
                                          abs(read)), read + " read");
    seen.rename = await rename(open, ...at, "helperRenamed");
    held.release();
  },

  // A project past the limits: what the status bar says, at the smaller size and in the dark; F2 on an
  // exported name and on a parameter.
  async past_the_limit() {
    await page.emulateMedia({ colorScheme: "dark" });
    await page.setViewportSize({ width: 800, height: 600 });
    await openApp();
    await openInTree(config.expected.open);
    await waitOpened(config.expected.open);
    seen.scripts = await scriptsKnown();
    await shot("past_the_limit");
    await page.emulateMedia({ colorScheme: "light" });
    await page.setViewportSize({ width: 1280, height: 800 });
    Object.assign(seen, await references(config.expected.open, config.expected.exported, "past_the_limit_references"));
    seen.exported = await rename(config.expected.open, ...config.expected.exported, "primary");
    seen.local = await rename(config.expected.open, ...config.expected.local, "amount");
  },
};

await session.run(scenarios);
