// The Settings view: the editor's settings, the colour theme, the project's file watcher and the
// language back end, each applied at once to every window of the project and kept by the worker.
// A search box narrows the list by a setting's name or description.
import * as preferences from "../preferences.mjs";
import * as theme from "../theme.mjs";
import { ui } from "../connection.mjs";
import { el } from "../dom.mjs";

const MIN_POLL_MS = 100;
const MAX_POLL_MS = 60_000;

// kind: "number" | "text" | "boolean" | "select". read(current) gives the shown value; write(value)
// stores it. User settings use code-server's keys, editor preferences those of preferences.json.
function userSetting(key, fallback) {
  return {
    read: ({ user }) => (Object.prototype.hasOwnProperty.call(user, key) && user[key] !== null ? user[key] : fallback),
    write: (value) => preferences.setUserSettings({ [key]: value }),
  };
}

function editorPreference(key, fallback) {
  return {
    read: ({ editor }) => (typeof editor[key] === "boolean" ? editor[key] : fallback),
    write: (value) => preferences.setEditorPreference(key, value),
  };
}

const SETTINGS = [
  { group: "Editor", label: "Font size", description: "Size of the editor's text in pixels.", kind: "number",
    min: 6, max: 72, ...userSetting("editor.fontSize", 13) },
  { group: "Editor", label: "Font family", description: "Fonts of the editor's text, as CSS names them; empty for the default.",
    kind: "text", ...userSetting("editor.fontFamily", "") },
  { group: "Editor", label: "Tab size", description: "Columns a tab takes and an indent step adds.", kind: "number",
    min: 1, max: 16, ...userSetting("editor.tabSize", 4) },
  { group: "Editor", label: "Insert spaces", description: "Indent with spaces instead of tab characters.",
    kind: "boolean", ...userSetting("editor.insertSpaces", true) },
  { group: "Editor", label: "Word wrap", description: "Wrap long lines at the editor's width.", kind: "boolean",
    ...editorPreference("wordWrap", false) },
  { group: "Editor", label: "Minimap", description: "Show the outline of the document beside the scroll bar.",
    kind: "boolean", ...editorPreference("showMinimap", false) },
  { group: "Editor", label: "Line numbers", description: "Show line numbers in the gutter.", kind: "boolean",
    ...editorPreference("showLineNumbers", true) },
  { group: "Editor", label: "Hover", description: "Show information about the symbol under the mouse.",
    kind: "boolean", ...userSetting("editor.hover.enabled", true) },
  { group: "Editor", label: "Parameter hints", description: "Show a function's parameters while typing its call.",
    kind: "boolean", ...userSetting("editor.parameterHints.enabled", true) },
  { group: "Editor", label: "Quick suggestions", description: "Suggest completions while typing.",
    kind: "boolean", ...userSetting("editor.quickSuggestions", true) },
  { group: "Editor", label: "Suggestions on trigger characters",
    description: "Suggest completions after characters such as a dot.", kind: "boolean",
    ...userSetting("editor.suggestOnTriggerCharacters", true) },
  { group: "Editor", label: "Auto save", description: "Save a file a moment after its last edit.", kind: "boolean",
    ...editorPreference("autoSave", false) },
  { group: "Files", label: "Watcher mode",
    description: "How changes made outside the editor reach the explorer: poll lists open folders at the interval, watchexec watches the project, off follows nothing.",
    kind: "select", options: [["poll", "Poll"], ["watchexec", "watchexec"], ["off", "Off"]],
    read: ({ watcher }) => watcher.mode || "poll", write: (mode) => preferences.setWatcher({ mode }) },
  { group: "Files", label: "Poll interval", description: "Milliseconds between two listings of the open folders.",
    kind: "number", min: MIN_POLL_MS, max: MAX_POLL_MS, read: ({ watcher }) => watcher.poll_interval_ms || 1500,
    write: (value) => preferences.setWatcher({ poll_interval_ms: value }) },
];

let rows = [];

function say(status, text, kind = "info") {
  status.textContent = text;
  status.dataset.kind = kind;
}

async function store(setting, value, status) {
  say(status, "");
  try {
    await setting.write(value);
  } catch (error) {
    say(status, `${setting.label} was not changed: ${error.message}`, "error");
    render(preferences.current);
  }
}

function control(setting, status) {
  const name = setting.label;
  if (setting.kind === "boolean") {
    return el("input", { attrs: { type: "checkbox", "aria-label": name },
                         on: { change: (event) => store(setting, event.target.checked, status) } });
  }
  if (setting.kind === "select") {
    return el("select", { attrs: { "aria-label": name }, on: { change: (event) => store(setting, event.target.value, status) } },
              ...setting.options.map(([value, label]) => el("option", { text: label, attrs: { value } })));
  }
  const input = el("input", { attrs: { type: setting.kind === "number" ? "number" : "text", "aria-label": name,
                                       min: setting.min, max: setting.max, step: setting.kind === "number" ? 1 : undefined } });
  input.addEventListener("change", () => {
    if (setting.kind !== "number") {
      store(setting, input.value.trim() ? input.value : null, status);
      return;
    }
    const value = Number(input.value);
    if (!Number.isInteger(value) || value < setting.min || value > setting.max) {
      say(status, `${name} must be a whole number from ${setting.min} to ${setting.max}.`, "error");
      render(preferences.current);
      return;
    }
    store(setting, value, status);
  });
  return input;
}

function render(current) {
  for (const { setting, input } of rows) {
    if (document.activeElement === input && setting.kind !== "boolean" && setting.kind !== "select") continue;
    const value = setting.read(current);
    if (setting.kind === "boolean") input.checked = value === true;
    else input.value = value === null || value === undefined ? "" : String(value);
  }
}

function settingRow(setting, status) {
  const input = control(setting, status);
  rows.push({ setting, input });
  return el("div", { className: "setting", attrs: { "data-setting": setting.label } },
            el("div", { className: "setting-text" }, el("span", { className: "setting-label", text: setting.label }),
               el("span", { className: "setting-description", text: setting.description })),
            input);
}

// The theme: the picker, and the theme now in use.
function themeRow(status) {
  const current = el("span", { className: "setting-description" });
  const refresh = async () => {
    const id = theme.selectedTheme();
    const choice = (await theme.choices()).find((item) => item.id === id);
    current.textContent = choice ? choice.label : id;
  };
  preferences.onChange(() => refresh().catch(() => {}));
  ui.events.on("ui.extensions.changed", () => refresh().catch(() => {}));
  return el("div", { className: "setting", attrs: { "data-setting": "Color theme" } },
            el("div", { className: "setting-text" }, el("span", { className: "setting-label", text: "Color theme" }),
               current),
            el("button", { text: "Choose theme…", attrs: { type: "button", "aria-label": "Choose color theme" },
                           on: { click: () => theme.openPicker() } }));
}

// The language back end: the browser's own language workers, or the managed code-server when it is
// installed; a switch that cannot happen says why. The stored flag says only whether the workers
// were chosen: unset, code-server is meant, but where it is not installed the workers serve.
function backendRow(status) {
  const select = el("select", { attrs: { "aria-label": "Language back end" } },
                    el("option", { text: "Browser language workers", attrs: { value: "web-workers" } }),
                    el("option", { text: "Code Server", attrs: { value: "code-server" } }));
  const outcome = el("div", { className: "setting-outcome", attrs: { role: "status", "aria-label": "Language back end status" } });
  let installed = null; // unknown until the worker has said
  const show = (current) => {
    const chosen = current.ui.webWorkersEnabled === true ? "web-workers" : "code-server";
    select.value = chosen === "code-server" && installed === false ? "web-workers" : chosen;
    if (select.value !== chosen && !outcome.textContent) {
      outcome.textContent = "Code Server is not installed here; the browser's language workers serve the languages.";
      outcome.dataset.kind = "info";
    }
  };
  const learn = async () => {
    try {
      const answer = await ui.request("ui.host.extensions.list");
      installed = Boolean(answer && answer.data && answer.data.codeServerInstalled);
      select.dataset.codeServer = installed ? "installed" : "absent";
    } catch (error) {
      console.warn("whether Code Server is installed is not known:", error);
    }
    show(preferences.current);
  };
  preferences.onChange(show);
  learn();
  select.addEventListener("change", async () => {
    const mode = select.value;
    select.disabled = true;
    outcome.textContent = mode === "code-server" ? "Switching to Code Server…" : "Switching to the browser's language workers…";
    outcome.dataset.kind = "info";
    try {
      const answer = await ui.request("ui.host.languageBackend.set", { mode });
      if (answer && answer.ok) {
        outcome.textContent = mode === "code-server" ? "Code Server serves the languages."
          : "The browser's language workers serve the languages.";
        preferences.current.ui = { ...preferences.current.ui, webWorkersEnabled: mode === "web-workers" };
      } else {
        outcome.textContent = (answer && answer.error) || "The language back end was not switched.";
        outcome.dataset.kind = "error";
      }
    } catch (error) {
      outcome.textContent = "The language back end was not switched: " + error.message;
      outcome.dataset.kind = "error";
    } finally {
      select.disabled = false;
      show(preferences.current);
    }
  });
  return el("div", { className: "setting", attrs: { "data-setting": "Language back end" } },
            el("div", { className: "setting-text" }, el("span", { className: "setting-label", text: "Language back end" }),
               el("span", { className: "setting-description",
                            text: "Where completion, hover and errors come from: the browser's own workers (TypeScript, JavaScript, JSON, CSS, HTML) or the managed Code Server." }),
               outcome),
            select);
}

function filter(list, query) {
  const words = query.toLowerCase().split(/\s+/).filter(Boolean);
  for (const row of list.querySelectorAll(".setting")) {
    const text = row.textContent.toLowerCase();
    row.hidden = !words.every((word) => text.includes(word));
  }
  for (const group of list.querySelectorAll(".settings-group")) {
    group.hidden = ![...group.querySelectorAll(".setting")].some((row) => !row.hidden);
  }
}

export function mount(root, services) {
  const status = el("div", { className: "settings-status", attrs: { role: "alert" } });
  const search = el("input", { className: "settings-search",
                               attrs: { type: "search", "aria-label": "Search settings", placeholder: "Search settings" } });
  const list = el("div", { className: "settings-list" });
  const groups = new Map();
  const groupOf = (name) => {
    if (!groups.has(name)) {
      const group = el("section", { className: "settings-group", attrs: { "aria-label": name } }, el("h3", { text: name }));
      groups.set(name, group);
      list.append(group);
    }
    return groups.get(name);
  };
  groupOf("Editor");
  groupOf("Appearance").append(themeRow(status));
  for (const setting of SETTINGS) groupOf(setting.group).append(settingRow(setting, status));
  groupOf("Languages").append(backendRow(status));
  search.addEventListener("input", () => filter(list, search.value));
  root.append(el("div", { className: "view-header" }, el("h2", { text: "Settings" })), search, status, list);
  preferences.onChange(render);
  services.commands.register({ id: "settings.theme", title: "Preferences: Color Theme", run: () => theme.openPicker() });
}
