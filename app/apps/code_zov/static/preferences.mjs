// What the user has set, as the worker keeps it: the editor preferences (preferences.json, over
// "/rpc/editor"), the user's editor settings in code-server's form ("editor.fontSize", ... over
// "/ui_ipc") and the project's file watcher (over "/rpc/explorer"); each followed as any window
// changes it, so every window of the project shows the same.
import { editor, explorer, ui } from "./connection.mjs";

export const current = { editor: {}, ui: {}, user: {}, watcher: {} };
const listeners = new Set();
let loaded = false;
let watcherTold = false;

function changed() {
  loaded = true;
  for (const fn of listeners) {
    try {
      fn(current);
    } catch (error) {
      console.warn("preferences listener failed:", error);
    }
  }
}

function takePreferences(preferences) {
  if (!preferences || typeof preferences !== "object") return;
  if (preferences.editor && typeof preferences.editor === "object") current.editor = preferences.editor;
  if (preferences.ui && typeof preferences.ui === "object") current.ui = preferences.ui;
}

// Reads everything again (at start and after a reconnect, when a change may have been missed). At
// start `known` settles to what the window's boot snapshot holds ({ preferences, watcher }), or to
// null when it could not be read. A snapshot without the preferences (an older one, or none) leaves
// the editor's view state to be asked for, as a host asks it ("ui.host.editorState.get"); the UI's
// preferences come with the explorer's connect.
export async function load(known = null) {
  const [first, user] = await Promise.all([known, ui.request("ui.host.userSettings.get")]);
  if (first && first.preferences) {
    takePreferences(first.preferences);
  } else {
    const state = await ui.request("ui.host.editorState.get");
    if (state && state.view_state && typeof state.view_state === "object") current.editor = state.view_state;
  }
  // A configuration pushed while the snapshot was on its way is the newer one.
  if (first && first.watcher && !watcherTold) current.watcher = first.watcher;
  current.user = (user && user.settings) || {};
  changed();
}

// fn(current) now (once loaded) and after every change.
export function onChange(fn) {
  listeners.add(fn);
  if (loaded) fn(current);
}

// One editor preference of preferences.json (wordWrap, showMinimap, theme, ...).
export async function setEditorPreference(key, value) {
  const answer = await editor.request("editor.preference.update", { key, value });
  current.editor = { ...current.editor, [key]: value };
  changed();
  return answer;
}

// User settings by key; null removes one (back to the editor's default).
export async function setUserSettings(changes) {
  const answer = await ui.request("ui.host.userSettings.update", { changes });
  current.user = answer.settings || {};
  changed();
}

export async function setWatcher(changes) {
  const answer = await explorer.request("explorer.watcher.config.set", changes);
  if (answer && answer.config) current.watcher = answer.config;
  changed();
}

// Quick suggestions while typing code, not in comments and strings, as the editors people use have
// them; the setting turns them off (false) or, in its object form, chooses each of the three.
const QUICK_SUGGESTIONS = { other: "on", comments: "off", strings: "off" };
const QUICK_OFF = { other: "off", comments: "off", strings: "off" };
const WORD_SOURCES = new Set(["off", "currentDocument", "matchingDocuments", "allDocuments"]);

function quickSuggestions(value) {
  if (value === false) return QUICK_OFF;
  return value && typeof value === "object" && !Array.isArray(value) ? { ...QUICK_SUGGESTIONS, ...value } : QUICK_SUGGESTIONS;
}

// The user's settings and preferences as the editor view applies them to Monaco.
export function editorSettings({ editor: prefs, user }) {
  const flag = (key, fallback) => (typeof user[key] === "boolean" ? user[key] : fallback);
  const words = user["editor.wordBasedSuggestions"];
  const view = {
    fontSize: typeof user["editor.fontSize"] === "number" ? user["editor.fontSize"] : 13,
    wordWrap: prefs.wordWrap === true ? "on" : "off",
    minimap: { enabled: prefs.showMinimap === true },
    lineNumbers: prefs.showLineNumbers === false ? "off" : "on",
    hover: { enabled: flag("editor.hover.enabled", true) },
    parameterHints: { enabled: flag("editor.parameterHints.enabled", true) },
    quickSuggestions: quickSuggestions(user["editor.quickSuggestions"]),
    // The words of the file itself, not those of every file the window holds.
    wordBasedSuggestions: words === false ? "off" : WORD_SOURCES.has(words) ? words : "currentDocument",
    suggestOnTriggerCharacters: flag("editor.suggestOnTriggerCharacters", true),
  };
  if (typeof user["editor.fontFamily"] === "string" && user["editor.fontFamily"].trim()) {
    view.fontFamily = user["editor.fontFamily"];
  }
  const model = {
    tabSize: typeof user["editor.tabSize"] === "number" ? user["editor.tabSize"] : 4,
    insertSpaces: flag("editor.insertSpaces", true),
  };
  return { view, model, autoSave: prefs.autoSave === true };
}

editor.events.on("editor.prefs.changed", (params) => {
  takePreferences(params.preferences);
  changed();
});
ui.events.on("ui.userSettings.changed", (params) => {
  current.user = params.settings || {};
  changed();
});
explorer.events.on("explorer.prefs.ui.updated", (params) => {
  if (params.ui && typeof params.ui === "object") current.ui = params.ui;
  changed();
});
explorer.events.on("explorer.watcher.config.updated", (config) => {
  watcherTold = true;
  current.watcher = config;
  changed();
});
editor.events.on("connect", ({ reconnect }) => {
  if (reconnect) load().catch((error) => console.warn("preferences could not be read again:", error));
});
