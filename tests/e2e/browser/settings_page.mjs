// The IDE page's settings, themes, extensions, language services and problems in headless Debian
// chromium, driven as a user drives them, one scenario per run (see ide_support.mjs):
//   node settings_page.mjs <scenario> <config json>
import fs from "node:fs";
import { openSession, until, WAIT } from "./ide_support.mjs";

const session = await openSession();
const { page, seen, ide, ideFrame, shot, openApp, waitOpened, config } = session;

// A file opened from the explorer, whichever side view was shown.
async function showView(id, title, on = page) {
  if (await ide(on).locator("#" + id).isHidden()) await ide(on).getByRole("tab", { name: title }).click();
  await ide(on).locator(`#${id}:not([hidden])`).waitFor({ timeout: WAIT });
}

async function openInTree(rel, on = page) {
  await showView("explorer", "Explorer", on);
  await session.openInTree(rel, on);
}

const showSettings = (on = page) => showView("settings", "Settings", on);
const showExtensions = (on = page) => showView("extensions", "Extensions", on);

async function setNumber(name, value, on = page) {
  const field = ide(on).getByRole("spinbutton", { name });
  await field.fill(String(value));
  await field.press("Enter");
  await field.blur();
}

// What Monaco applies in a window: the editor's font size and the open document's tab settings.
async function editorOptions(on = page) {
  return ideFrame(on).evaluate(() => {
    const [view] = globalThis.monaco.editor.getEditors();
    const model = view.getModel();
    const options = model ? model.getOptions() : {};
    return { fontSize: view.getOption(globalThis.monaco.editor.EditorOption.fontSize), tabSize: options.tabSize,
             insertSpaces: options.insertSpaces };
  });
}

async function followed(wanted, what, on = page) {
  return until(async () => {
    const options = await editorOptions(on);
    return options.fontSize === wanted.fontSize && options.tabSize === wanted.tabSize && options;
  }, what);
}

// The rest of what Monaco applies in a window, as the Settings view names it.
async function viewOptions(on = page) {
  return ideFrame(on).evaluate(() => {
    const { EditorOption } = globalThis.monaco.editor;
    const [view] = globalThis.monaco.editor.getEditors();
    return { "Word wrap": view.getOption(EditorOption.wordWrap) === "on",
             Minimap: view.getOption(EditorOption.minimap).enabled,
             "Line numbers": view.getOption(EditorOption.lineNumbers).renderType !== 0,
             Hover: view.getOption(EditorOption.hover).enabled,
             "Parameter hints": view.getOption(EditorOption.parameterHints).enabled,
             "Quick suggestions": view.getOption(EditorOption.quickSuggestions).other === "on",
             "Suggestions on trigger characters": view.getOption(EditorOption.suggestOnTriggerCharacters),
             "Insert spaces": view.getModel().getOptions().insertSpaces,
             "Font family": view.getOption(EditorOption.fontFamily) };
  });
}

async function fieldValues(names, on = page) {
  await showSettings(on);
  const values = {};
  for (const [name, role] of names) {
    const field = ide(on).getByRole(role, { name, exact: true });
    values[name] = role === "checkbox" ? await field.isChecked() : await field.inputValue();
  }
  return values;
}

// The computed colours of the editor's background and of the shown terminal.
async function colours(on = page) {
  return ideFrame(on).evaluate(() => {
    // The colour behind a node: its own background, else the nearest painted one around it.
    const style = (selector) => {
      for (let node = document.querySelector(selector); node; node = node.parentElement) {
        const colour = getComputedStyle(node).backgroundColor;
        if (colour !== "rgba(0, 0, 0, 0)" && colour !== "transparent") return colour;
      }
      return null;
    };
    return { editor: style(".editor-host .monaco-editor-background"),
             terminal: style("#terminal .terminal-pane:not([hidden]) .xterm-rows"),
             page: getComputedStyle(document.body).backgroundColor,
             kind: document.documentElement.dataset.themeKind, theme: document.documentElement.dataset.theme };
  });
}

function dark(rgb) {
  const [r, g, b] = rgb.match(/\d+/g).map(Number);
  return (r + g + b) / 3 < 100;
}

async function pickTheme(label, on = page) {
  await showSettings(on);
  await ide(on).getByRole("button", { name: "Choose color theme" }).click();
  const field = ide(on).getByRole("combobox", { name: "Color theme" });
  await field.fill(label);
  await ide(on).locator(".pick-row", { hasText: label }).first().waitFor({ timeout: WAIT });
  await field.press("Enter");
}

async function themeLabels(on = page) {
  await showSettings(on);
  await ide(on).getByRole("button", { name: "Choose color theme" }).click();
  const list = ide(on).getByRole("listbox", { name: "Color theme results" });
  await list.locator(".pick-row").first().waitFor({ timeout: WAIT });
  const labels = await list.locator(".pick-label").allInnerTexts();
  await page.keyboard.press("Escape");
  return labels;
}

async function problemsStatus(pattern, what) {
  return until(async () => { const text = await ide().locator(".problems-status").innerText(); return pattern.test(text) && text; }, what);
}

async function upload(file) {
  await showExtensions();
  await ide().getByLabel("VSIX file").setInputFiles(file);
}

async function extensionStatus(pattern, what) {
  return until(async () => {
    const text = await ide().locator(".extensions-status").innerText();
    return pattern.test(text) && text;
  }, what);
}

// This window and a second one of the same browser, each showing `rel`; the second is returned.
async function twoWindows(rel) {
  await openApp();
  await openInTree(rel);
  const other = await session.newPage();
  await openApp(other);
  await openInTree(rel, other);
  return other;
}

const scenarios = {
  // Font size and tab size set in one window: a second window follows at once, a reload keeps both.
  async follow() {
    const other = await twoWindows("README.md");
    seen.before = await editorOptions(other);
    // Ctrl+, opens the Settings view from the editor.
    await ide().locator(".editor-host .view-lines").click();
    await page.keyboard.press("Control+,");
    await ide().locator("#settings:not([hidden])").waitFor({ timeout: WAIT });
    await setNumber("Font size", 19);
    await setNumber("Tab size", 2);
    seen.here = await followed({ fontSize: 19, tabSize: 2 }, "this window's editor to take the settings");
    seen.other = await followed({ fontSize: 19, tabSize: 2 }, "the other window to follow", other);
    await showSettings(other);
    seen.otherField = await ide(other).getByRole("spinbutton", { name: "Font size" }).inputValue();
    await page.reload();
    await ide().locator("#editor[data-state=ready]").waitFor({ timeout: WAIT });
    await openInTree("README.md");
    seen.reloaded = await followed({ fontSize: 19, tabSize: 2 }, "the settings after a reload");
    await showSettings();
    await ide().getByRole("searchbox", { name: "Search settings" }).fill("tab size");
    seen.searched = await ide().locator("#settings .setting:not([hidden])").evaluateAll(
      (rows) => rows.map((row) => row.dataset.setting));
    await shot("settings");
  },

  // The editor's first frame after a reload has the user's font size, also when the answer with the
  // settings comes after the editor's bundle is in: the editor is made with them, not changed to them.
  async first_frame() {
    await openApp();
    await openInTree("README.md");
    await showSettings();
    await setNumber("Font size", 19);
    await until(async () => (await editorOptions()).fontSize === 19, "this window's editor to take the font size");
    await page.context().addInitScript(() => {
      new MutationObserver((changes, observer) => {
        const line = document.querySelector(".editor-host .view-lines .view-line");
        if (!line) return;
        globalThis.firstLineFontSize = getComputedStyle(line).fontSize;
        observer.disconnect();
      }).observe(document, { childList: true, subtree: true });
    });
    const held = await session.holdPackets({ fromWorker: (text) => text.includes("editor.fontSize") });
    await page.reload();
    const inFrame = (fn) => (ideFrame() ? ideFrame().evaluate(fn).catch(() => null) : null);
    await until(async () => held.heldCount() > 0 && inFrame(() => Boolean(globalThis.monaco)),
                "the editor's bundle to be in and the settings held");
    held.release();
    seen.firstLineFontSize = await until(() => inFrame(() => globalThis.firstLineFontSize), "the first line drawn");
    seen.fontSize = (await editorOptions()).fontSize;
  },

  // The theme picked, read after the editor's bundle is in: the editor's first line is drawn in it.
  async first_frame_theme() {
    await openApp();
    await openInTree("README.md");
    await pickTheme("GitHub Dark");
    await until(async () => (await colours()).theme === "github-dark", "the theme picked");
    await page.context().addInitScript(() => {
      new MutationObserver((changes, observer) => {
        if (!document.querySelector(".editor-host .view-lines .view-line")) return;
        const background = document.querySelector(".editor-host .monaco-editor-background");
        globalThis.firstLineBackground = getComputedStyle(background).backgroundColor;
        observer.disconnect();
      }).observe(document, { childList: true, subtree: true });
    });
    const held = await session.holdPackets({ fromPage: (text) => text.includes("editor.theme.selected") });
    await page.reload();
    const inFrame = (fn) => (ideFrame() ? ideFrame().evaluate(fn).catch(() => null) : null);
    await until(async () => held.heldCount() > 0 && inFrame(() => Boolean(globalThis.monaco)),
                "the editor's bundle to be in and the theme's request held");
    held.release();
    seen.firstLine = await until(() => inFrame(() => globalThis.firstLineBackground), "the first line drawn");
    seen.settled = await until(async () => { const now = await colours(); return now.theme === "github-dark" && now.editor; },
                               "the theme shown after the reload");
  },

  // Every other editor setting, the file watcher and auto save: set in one window, followed by a
  // second, kept over a reload.
  async editor_settings() {
    const other = await twoWindows("README.md");
    seen.before = await viewOptions(other);
    await showSettings();
    for (const name of Object.keys(config.flipped)) {
      if (name === "Font family") {
        const field = ide().getByRole("textbox", { name: "Font family" });
        await field.fill(config.flipped[name]);
        await field.press("Enter");
        await field.blur();
      } else {
        await ide().getByRole("checkbox", { name, exact: true }).click();
      }
    }
    seen.other = await until(async () => {
      const now = await viewOptions(other);
      return Object.entries(config.flipped).every(([name, value]) => now[name] === value) && now;
    }, "the other window to take every setting");
    await ide().getByRole("combobox", { name: "Watcher mode" }).selectOption("off");
    await setNumber("Poll interval", 2500);
    const watcher = [["Watcher mode", "combobox"], ["Poll interval", "spinbutton"]];
    seen.otherWatcher = await until(async () => {
      const now = await fieldValues(watcher, other);
      return now["Watcher mode"] === "off" && now["Poll interval"] === "2500" && now;
    }, "the other window to show the watcher's settings");
    await other.close();
    await ide().getByRole("checkbox", { name: "Auto save" }).click();
    await openInTree("README.md");
    await session.typeAtEnd("\nsaved by itself");
    seen.autoSaved = await until(() => fs.readFileSync(session.abs("README.md"), "utf8").includes("saved by itself"),
                                 "the edit saved without Ctrl+S");
    await page.reload();
    await ide().locator("#editor[data-state=ready]").waitFor({ timeout: WAIT });
    await openInTree("README.md");
    seen.reloaded = await until(async () => {
      const now = await viewOptions();
      return Object.entries(config.flipped).every(([name, value]) => now[name] === value) && now;
    }, "the settings after a reload");
    seen.reloadedFields = await fieldValues([...watcher, ["Auto save", "checkbox"]]);
    await shot("editor-settings");
  },

  // A dark and a light theme colour the editor, the terminal and the page; a reload keeps the last.
  async themes() {
    await openApp();
    await openInTree("README.md");
    await ide().locator("#terminal .terminal-pane:not([hidden]) .xterm-rows").waitFor({ timeout: WAIT });
    // The default follows the system's scheme as it changes.
    const following = async (theme) => until(async () => { const now = await colours(); return now.theme === theme && now; },
                                             "the theme " + theme + " as the system asks");
    await page.emulateMedia({ colorScheme: "dark" });
    seen.systemDark = await following("github-dark-default");
    await page.emulateMedia({ colorScheme: "light" });
    seen.start = await following("github-light-default");
    // The picker shows the theme under the selection at once, and Escape goes back to the one kept.
    await showSettings();
    await ide().getByRole("button", { name: "Choose color theme" }).click();
    await ide().getByRole("combobox", { name: "Color theme" }).fill("GitHub Dark");
    seen.previewed = await until(async () => { const now = await colours(); return now.theme === "github-dark" && now; },
                                 "the theme under the selection shown");
    await page.keyboard.press("Escape");
    seen.escaped = await until(async () => { const now = await colours(); return now.theme === seen.start.theme && now; },
                               "the kept theme back after Escape");
    await pickTheme("GitHub Dark");
    seen.dark = await until(async () => { const now = await colours(); return now.theme === "github-dark" && dark(now.editor) && dark(now.terminal) && now; },
                            "the dark theme");
    await shot("dark");
    await pickTheme("GitHub Light Default");
    seen.light = await until(async () => { const now = await colours(); seen.lastColours = now; return now.theme === "github-light-default" && !dark(now.editor) && !dark(now.terminal) && now; },
                             "the light theme");
    await page.reload();
    await ide().locator("#editor[data-state=ready]").waitFor({ timeout: WAIT });
    await ide().locator("#terminal .terminal-pane:not([hidden]) .xterm-rows").waitFor({ timeout: WAIT });
    seen.reloaded = await until(async () => { const now = await colours(); return now.theme === "github-light-default" && now; },
                                "the light theme after a reload");
    await shot("light");
  },

  // A theme picked and the language back end switched in one window: a second window follows both.
  async follow_theme_and_backend() {
    const other = await twoWindows("README.md");
    await pickTheme("GitHub Dark");
    seen.otherTheme = await until(async () => { const now = await colours(other); return now.theme === "github-dark" && now; },
                                  "the other window to take the theme");
    const backend = async (on) => {
      await showSettings(on);
      const select = ide(on).getByRole("combobox", { name: "Language back end" });
      await ide(on).locator("#settings select[data-code-server]").waitFor({ timeout: WAIT });
      return select;
    };
    const [here, there] = [await backend(page), await backend(other)];
    seen.otherBackends = [await there.inputValue()];
    for (const [mode, done] of [["web-workers", /browser's language workers serve/], ["code-server", /Code Server serves/]]) {
      await here.selectOption(mode);
      await until(async () => done.test(await ide().getByRole("status", { name: "Language back end status" }).innerText()),
                  "the switch to " + mode);
      seen.otherBackends.push(await until(async () => { const now = await there.inputValue(); return now === mode && now; },
                                          "the other window to show " + mode));
    }
    await there.scrollIntoViewIfNeeded();
    await shot("other-window", other);
  },

  // A package with a theme and a TOML grammar: installed, its theme offered, a .toml file coloured by
  // its grammar; disabled, its theme goes; uninstalled, the list is empty.
  async extension() {
    await openApp();
    await upload(config.vsix);
    seen.installed = await extensionStatus(/installed\./, "the install to finish");
    seen.listed = await ide().locator("#extensions .extension").evaluateAll((rows) => rows.map((row) => row.getAttribute("aria-label")));
    seen.meta = await ide().locator("#extensions .extension .extension-meta").first().innerText();
    const icon = ide().locator("#extensions .extension img.extension-icon").first();
    seen.iconWidth = await until(() => icon.evaluate((node) => node.complete && node.naturalWidth), "the icon to load");
    seen.themesInstalled = await themeLabels();
    await pickTheme("Tester Dark");
    seen.themed = await until(async () => { const now = await colours(); return now.theme.startsWith("ext:") && now.theme.endsWith(":tester-dark") && now; }, "the package's theme");
    await openInTree("config.toml");
    await waitOpened("config.toml");
    seen.keyColour = await until(() => ideFrame().evaluate(() => {
      const span = [...document.querySelectorAll(".editor-host .view-line span span")].find((node) => node.textContent === "name");
      return span && getComputedStyle(span).color;
    }).then((colour) => colour === "rgb(255, 0, 170)" && colour), "the TOML key coloured by the package's grammar and theme");
    await shot("extension");
    await showExtensions();
    await ide().getByRole("button", { name: "Disable Tomlish" }).click();
    await ide().locator('#extensions .extension[data-active="false"]').waitFor({ timeout: WAIT });
    seen.themesDisabled = await themeLabels();
    seen.afterDisable = await until(async () => { const now = await colours(); return !now.theme.startsWith("ext:") && now; }, "the default theme again");
    await showExtensions();
    await ide().getByRole("button", { name: "Uninstall Tomlish" }).click();
    await extensionStatus(/uninstalled\./, "the uninstall to finish");
    seen.remaining = await ide().locator("#extensions .extension").count();
  },

  // Installing a package brings the workbench adapter up beside Code Server; once it has ended,
  // enabling the package after a disable brings it up again, and the package's theme comes back.
  async adapter_on_install() {
    await openApp();
    await upload(config.vsix);
    seen.installed = await extensionStatus(/installed\./, "the install to finish");
    seen.first = Number(await session.ask("adapter"));
    await ide().getByRole("button", { name: "Disable Tomlish" }).click();
    await ide().locator('#extensions .extension[data-active="false"]').waitFor({ timeout: WAIT });
    seen.themesDisabled = await themeLabels();
    await session.ask("end adapter");
    await showExtensions();
    await ide().getByRole("button", { name: "Enable Tomlish" }).click();
    await ide().locator('#extensions .extension[data-active="true"]').waitFor({ timeout: WAIT });
    seen.second = Number(await session.ask("adapter"));
    seen.themesEnabled = await until(async () => { const now = await themeLabels(); return now.includes("Tester Dark") && now; },
                                     "the package's theme offered again");
    await pickTheme("Tester Dark");
    seen.themed = await until(async () => { const now = await colours(); return now.theme.endsWith(":tester-dark") && now; },
                              "the package's theme applied again");
    await shot("enabled-again");
  },

  // At 800x600 every control of the Settings and Extensions views and of the Problems panel is shown
  // whole inside the window.
  async small() {
    await page.setViewportSize({ width: 800, height: 600 });
    await openApp();
    await openInTree("src/bad.ts");
    await waitOpened("src/bad.ts");
    await ide().getByRole("tab", { name: "Problems" }).click();
    await ide().locator("#problems .problem").first().waitFor({ timeout: WAIT });
    const outside = (selector) => ideFrame().evaluate((selector) => [...document.querySelectorAll(selector)]
      .filter((node) => node.offsetParent !== null)
      .filter((node) => { const box = node.getBoundingClientRect(); return box.left < 0 || box.right > innerWidth || box.width === 0; })
      .map((node) => node.getAttribute("aria-label") || node.textContent), selector);
    seen.outside = {};
    await showSettings();
    seen.outside.settings = await outside("#settings input, #settings select, #settings button");
    await shot("small-settings");
    await showExtensions();
    seen.outside.extensions = await outside("#extensions input, #extensions button, #extensions label");
    seen.outside.problems = await outside("#problems button");
    await shot("small-extensions");
  },

  async listed() {
    await openApp();
    await showExtensions();
    await ide().locator("#extensions .extension").first().waitFor({ timeout: WAIT });
    seen.listed = await ide().locator("#extensions .extension").evaluateAll((rows) => rows.map((row) => row.getAttribute("aria-label")));
    seen.themes = await themeLabels();
  },

  async refused() {
    await openApp();
    await upload(config.vsix);
    seen.message = await extensionStatus(/valid|not installed|failed/, "the refusal");
    seen.kind = await ide().locator(".extensions-status").getAttribute("data-kind");
    seen.remaining = await ide().locator("#extensions .extension").count();
  },

  // The browser's TypeScript worker: a type error in Problems (a click goes there) and a completion.
  async typescript() {
    await openApp();
    await openInTree("src/bad.ts");
    await waitOpened("src/bad.ts");
    await ide().getByRole("tab", { name: "Problems" }).click();
    const row = ide().locator('#problems .problem[data-severity="error"]').first();
    await row.waitFor({ timeout: WAIT });
    seen.problem = await row.locator(".problem-message").innerText();
    seen.where = await row.locator(".problem-where").innerText();
    seen.status = await until(async () => {
      const text = await ide().locator('#status-bar [data-part="problems"]').getAttribute("aria-label");
      return /[1-9]\d* errors?,/.test(text) && text;
    }, "the counts in the status bar");
    seen.summary = await ide().locator("#problems .problems-summary").innerText();
    await session.typeAtEnd("\nconst shown = [1, 2].fil");
    await page.keyboard.press("Control+Space");
    const suggestion = ide().locator(".editor-host .suggest-widget .monaco-list-row", { hasText: "filter" }).first();
    await suggestion.waitFor({ timeout: WAIT });
    seen.completion = await suggestion.getAttribute("aria-label");
    await page.keyboard.press("Escape");
    await row.locator(".problem-open").click();
    seen.cursorLine = await ideFrame().evaluate(() => globalThis.monaco.editor.getEditors()[0].getPosition().lineNumber);
    // Hover over a name: its type, from the same worker.
    await ide().locator(".editor-host .view-line span span", { hasText: /^\s*count\s*$/ }).first().hover();
    const hover = ide().locator(".editor-host .monaco-hover-content", { hasText: "count" }).first();
    await hover.waitFor({ timeout: WAIT });
    seen.hover = await hover.innerText();
    // JSON and CSS from their own workers.
    for (const rel of config.others) {
      await openInTree(rel);
      await waitOpened(rel);
    }
    seen.others = await until(async () => {
      const found = {};
      for (const rel of config.others) {
        const file = ide().locator(`#problems .problem[data-path="${session.abs(rel)}"]`).first();
        if (await file.count() === 0) return false;
        found[rel] = { severity: await file.getAttribute("data-severity"), message: await file.locator(".problem-message").innerText() };
      }
      return found;
    }, "the problems of the JSON and CSS files");
    // The controls found by the words a user says: "Settings", "Extensions", "Export", "Mention".
    seen.named = { Settings: await ide().getByRole("tab", { name: "Settings", exact: true }).count(),
                   Extensions: await ide().getByRole("tab", { name: "Extensions", exact: true }).count(),
                   Export: await ide().getByRole("button", { name: "Export" }).count(),
                   Mention: await row.getByRole("button", { name: "Mention" }).count() };
    // Export writes the list into the project's diagnostics folder and opens it; Mention hands one on.
    await ide().getByRole("button", { name: "Export" }).click();
    seen.exported = await problemsStatus(/^Exported to /, "the export");
    seen.exportedText = fs.readFileSync(session.abs(seen.exported.slice("Exported to ".length, -1)), "utf8");
    await row.getByRole("button", { name: "Mention" }).click();
    seen.unmentioned = await problemsStatus(/^Show an app/, "the mention refused without an app");
    await shot("problems");
  },

  // JavaScript and HTML from the browser's own workers: a syntax error in Problems, completions and
  // a hover.
  async javascript_html() {
    await openApp();
    await openInTree("src/app.js");
    await waitOpened("src/app.js");
    await ide().getByRole("tab", { name: "Problems" }).click();
    const row = ide().locator(`#problems .problem[data-path="${session.abs("src/app.js")}"]`).first();
    await row.waitFor({ timeout: WAIT });
    seen.jsProblem = { severity: await row.getAttribute("data-severity"), message: await row.locator(".problem-message").innerText(),
                       where: await row.locator(".problem-where").innerText() };
    const completion = async (text, label) => {
      await session.typeAtEnd(text);
      await page.keyboard.press("Control+Space");
      const suggestion = ide().locator(".editor-host .suggest-widget .monaco-list-row", { hasText: label }).first();
      await suggestion.waitFor({ timeout: WAIT });
      const shown = await suggestion.getAttribute("aria-label");
      await page.keyboard.press("Escape");
      return shown;
    };
    seen.jsCompletion = await completion("\nlist.fil", "filter");
    await openInTree("index.html");
    await waitOpened("index.html");
    seen.htmlCompletion = await completion("\n<butt", "button");
    await ide().locator(".editor-host .view-line span span", { hasText: /^body$/ }).first().hover();
    const hover = ide().locator(".editor-host .monaco-hover-content", { hasText: "body" }).first();
    await hover.waitFor({ timeout: WAIT });
    seen.htmlHover = await hover.innerText();
    await shot("html");
  },

  // With no extension installed, a file of each given kind is coloured by the grammar the worker
  // ships: its language, the TextMate scope of one word, and that word's colour beside the text's.
  async shipped_grammars() {
    await openApp();
    for (const [rel, word] of Object.entries(config.words)) {
      await openInTree(rel);
      await waitOpened(rel);
      seen[rel] = await until(() => ideFrame().evaluate((word) => {
        const model = globalThis.monaco.editor.getEditors()[0].getModel();
        const line = model.getLinesContent().findIndex((text) => text.includes(word));
        const start = model.getLineContent(line + 1).indexOf(word);
        const [tokens] = globalThis.monaco.editor.tokenize(model.getLineContent(line + 1), model.getLanguageId());
        const scope = tokens.filter((token) => token.offset <= start).pop().type;
        const span = [...document.querySelectorAll(".editor-host .view-line span span")].find((node) => node.textContent === word);
        if (!span || !scope) return null;
        return { language: model.getLanguageId(), scope, colour: getComputedStyle(span).color,
                 text: getComputedStyle(document.querySelector(".editor-host .monaco-editor")).color };
      }, word), `${rel} coloured`);
      await shot(rel.replace(/\W/g, "-"));
    }
  },

  // A problem mentioned to the app shown in the sidebar reaches it.
  async problem_mention() {
    await openApp();
    const toggle = ide().getByRole("button", { name: "Sidebar", exact: true });
    if ((await toggle.getAttribute("aria-pressed")) !== "true") await toggle.click();
    await ide().locator('#sidebar[data-registered="true"]').waitFor({ timeout: WAIT });
    await ide().getByRole("button", { name: "Open in the sidebar" }).click();
    await ide().getByRole("menu", { name: "Open in the sidebar" }).getByRole("menuitem", { name: config.app }).click();
    await ide().getByRole("tab", { name: new RegExp(config.app) }).click();
    // The app in that window, as far as mentions go: registered, keeping what it is sent.
    await ideFrame().evaluate((app) => new Promise((resolve) => {
      const socket = io("/sidebar_ipc", { path: "/api/app/code_zov/socket.io", transports: ["websocket"], forceNew: true });
      window.mentioned = [];
      socket.on("rpc.notify", (message) => { if (message && message.method === "sidebar.mention") window.mentioned.push(message.params); });
      socket.on("connect", () => socket.emitWithAck("rpc", { jsonrpc: "2.0", id: 1, method: "sidebar.register",
                                                             params: { role: "iframe", app } }).then(resolve));
    }), config.app.toLowerCase());
    await openInTree("src/bad.ts");
    await waitOpened("src/bad.ts");
    await ide().getByRole("tab", { name: "Problems" }).click();
    const row = ide().locator('#problems .problem[data-severity="error"]').first();
    await row.waitFor({ timeout: WAIT });
    await row.locator(".problem-mention").click();
    seen.status = await problemsStatus(/^Mentioned/, "the mention");
    seen.mentions = await until(() => ideFrame().evaluate(() => (window.mentioned.length ? window.mentioned : null)), "the mention at the app");
  },

  // What the extensions report: a file not open listed as the page connects, a later report in place of
  // it marked in the open file, a click going there.
  async extension_problems() {
    await openApp();
    await ide().getByRole("tab", { name: "Problems" }).click();
    const rows = ide().locator("#problems .problem");
    const messages = () => rows.locator(".problem-message").allInnerTexts();
    seen.first = await until(async () => { const now = await messages(); return now.length > 0 && now; }, "the problem reported before");
    seen.firstFile = await ide().locator("#problems .problem").first().getAttribute("data-path");
    await session.ask("report");
    seen.second = await until(async () => { const now = await messages(); return now.includes("Heading without text") && now; },
                              "the problem reported after");
    await openInTree("README.md");
    await waitOpened("README.md");
    seen.marked = await until(() => ideFrame().evaluate(() => globalThis.monaco.editor.getModelMarkers({ owner: "extensions" })
      .map((marker) => `${marker.startLineNumber}:${marker.message}`)).then((marks) => marks.length > 0 && marks), "the mark in the open file");
    seen.listed = await messages();
    seen.status = await until(async () => {
      const text = await ide().locator('#status-bar [data-part="problems"]').getAttribute("aria-label");
      return /1 error, 1 warning$/.test(text) && text;
    }, "the counts in the status bar");
    await rows.filter({ hasText: "Heading without text" }).locator(".problem-open").click();
    seen.cursorLine = await ideFrame().evaluate(() => globalThis.monaco.editor.getEditors()[0].getPosition().lineNumber);
    await shot("extension-problems");
  },

  // Switching to Code Server: done where it is installed; where not, it says so and the browser's
  // workers stay.
  async code_server() {
    await openApp();
    await showSettings();
    const select = ide().getByRole("combobox", { name: "Language back end" });
    const outcome = ide().getByRole("status", { name: "Language back end status" });
    await select.selectOption("web-workers");
    await until(async () => /browser's language workers serve/.test(await outcome.innerText()), "the switch to web workers");
    await select.selectOption("code-server");
    seen.message = await until(async () => { const text = await outcome.innerText(); return /failed|serves/.test(text) && text; },
                               "the outcome of the switch");
    seen.kind = await outcome.getAttribute("data-kind");
    seen.selected = await select.inputValue();
    await page.reload();
    await ide().locator("#editor[data-state=ready]").waitFor({ timeout: WAIT });
    await showSettings();
    seen.reloaded = await until(async () => (await select.inputValue()) === seen.selected && seen.selected, "the back end after a reload");
    await showExtensions();
    await ide().locator("#extensions[data-count]").waitFor({ timeout: WAIT });
    const note = ide().locator(".extensions-note");
    if (await note.isVisible()) await note.getByRole("button", { name: "Details" }).click();
    seen.note = (await note.isVisible()) && await note.innerText();
  },

  // Nothing chosen yet: the selector shows the back end that serves.
  async backend_unchosen() {
    await openApp();
    await showSettings();
    const select = ide().getByRole("combobox", { name: "Language back end" });
    await ide().locator("#settings select[data-code-server]").waitFor({ timeout: WAIT });
    seen.selected = await select.inputValue();
    seen.outcome = await ide().locator("#settings .setting-outcome").textContent();
    await select.scrollIntoViewIfNeeded();
    await shot("backend-unchosen");
  },

  // The command palette lists the page's commands beside the editor's and runs the one picked.
  async palette() {
    await openApp();
    await openInTree("README.md");
    await page.keyboard.press("F1");
    const field = ide().getByRole("combobox", { name: "Command palette" });
    await field.fill("Settings");
    const labels = ide().getByRole("listbox", { name: "Command palette results" }).locator(".pick-label");
    await labels.first().waitFor({ timeout: WAIT });
    seen.settings = await labels.allInnerTexts();
    await field.fill("Color Theme");
    seen.theme = await until(async () => { const now = await labels.allInnerTexts(); return now.length > 0 && now; }, "the theme picker's command");
    await field.fill("Go to Line");
    await until(async () => (await labels.allInnerTexts()).some((label) => label.startsWith("Go to Line")), "the editor's action");
    await field.fill("View: Settings");
    await until(async () => (await labels.allInnerTexts())[0] === "View: Settings", "the page's command");
    await field.press("Enter");
    await ide().locator("#settings:not([hidden])").waitFor({ timeout: WAIT });
    seen.opened = true;
    // Each kind of the page's commands is there.
    await page.keyboard.press("Control+Shift+P");
    seen.offered = {};
    for (const wanted of config.offered) {
      await field.fill(wanted);
      seen.offered[wanted] = await until(async () => { const now = await labels.allInnerTexts(); return now.length > 0 && now; }, wanted)
        .then((now) => now.includes(wanted));
    }
    await field.fill("View: Projects");
    await until(async () => (await labels.allInnerTexts())[0] === "View: Projects", "the projects command");
    await field.press("Enter");
    await ide().locator("#projects:not([hidden])").waitFor({ timeout: WAIT });
    seen.projects = true;
  },
};

await session.run(scenarios);
