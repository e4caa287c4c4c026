// The page's colour theme. The editor preferences name a theme of the catalog (the vendored themes,
// then those of active extensions); the default one follows the system: its dark variant in a dark
// system, its light twin in a light one. A theme colours Monaco, every terminal and the page's own
// colours (the CSS variables of css/ide.css). The picker shows each theme as the selection moves and
// keeps the one chosen. The theme the preferences name is resolved by the worker; previews and the
// default's twin come from the catalog.
import * as preferences from "./preferences.mjs";
import { fuzzyMatch } from "./fuzzy.mjs";
import { pick } from "./quick_pick.mjs";
import { editor, serverFetch, tellShell, ui } from "./connection.mjs";

const ASSETS = "/api/app/code_zov/ui/";
export const FOLLOW_SYSTEM = "github-dark-default";
const LIGHT_TWIN = "github-light-default";
const systemDark = matchMedia("(prefers-color-scheme: dark)");
const BASES = { vs: "vs", "vs-dark": "vs-dark", "hc-black": "hc-black", "hc-light": "hc-light" };
const TERMINAL_COLOURS = ["black", "red", "green", "yellow", "blue", "magenta", "cyan", "white"];

let monaco = null;
let setTerminalTheme = () => {};
let catalog = null;
let selected = FOLLOW_SYSTEM;
let shown = null;
const documents = new Map();

// One request for every caller while it is answered; a failed one is asked again by the next caller.
function themes() {
  if (!catalog) {
    const asked = ui.request("ui.host.themes.list")
      .then((answer) => (Array.isArray(answer && answer.themes) ? answer.themes : []));
    asked.catch(() => { if (catalog === asked) catalog = null; });
    catalog = asked;
  }
  return catalog;
}

// A theme's document as the worker serves it (an extension theme with its includes merged).
async function themeDocument(entry) {
  if (!documents.has(entry.serveUrl)) {
    const loading = serverFetch(ASSETS + entry.serveUrl, { credentials: "same-origin" }).then((response) => {
      if (!response.ok) throw new Error(`the theme ${entry.label} could not be read (${response.status})`);
      return response.json();
    });
    documents.set(entry.serveUrl, loading);
    loading.catch(() => documents.delete(entry.serveUrl));
  }
  return documents.get(entry.serveUrl);
}

function hex(value) {
  return typeof value === "string" && /^#([0-9a-f]{3,4}|[0-9a-f]{6}|[0-9a-f]{8})$/i.test(value) ? value : null;
}

// WCAG's contrast of two "#rrggbb" colours (alpha ignored), 1 to 21.
function rgb(colour) {
  const digits = colour.slice(1);
  const full = digits.length <= 4 ? [...digits.slice(0, 3)].map((digit) => digit + digit).join("") : digits.slice(0, 6);
  return [0, 2, 4].map((at) => parseInt(full.slice(at, at + 2), 16));
}

function luminance(colour) {
  const [r, g, b] = rgb(colour).map((value) => {
    const channel = value / 255;
    return channel <= 0.03928 ? channel / 12.92 : ((channel + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

function contrast(a, b) {
  const [light, dark] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (light + 0.05) / (dark + 0.05);
}

const READABLE = 4.5;
// The selected rows' colour (drawn at 20% over the background).
const SELECTED = "#3a7bd5";

// `share` of `colour` over `under` ("#rrggbb").
function mix(colour, under, share) {
  const [top, bottom] = [rgb(colour), rgb(under)];
  return "#" + top.map((value, i) => Math.round(value * share + bottom[i] * (1 - share)).toString(16).padStart(2, "0")).join("");
}

// `colour` moved towards `text` until it reads as body text must (4.5:1) on `background`, or on each
// of several.
function readable(colour, background, text) {
  const backgrounds = [].concat(background);
  for (let step = 0; step <= 20; step++) {
    const mixed = mix(text, colour, step / 20);
    if (backgrounds.every((under) => contrast(mixed, under) >= READABLE)) return mixed;
  }
  return text;
}

// Line numbers that many themes draw too faint to read (Monaco's own default line colours when unset).
function readableLineNumbers(colors, base) {
  const dark = base !== "vs" && base !== "hc-light";
  const background = hex(colors["editor.background"]) || (dark ? "#1e1e1e" : "#ffffff");
  const text = hex(colors["editor.foreground"]) || (dark ? "#d4d4d4" : "#000000");
  const numbers = hex(colors["editorLineNumber.foreground"]) || (dark ? "#858585" : "#237893");
  colors["editorLineNumber.foreground"] = readable(numbers, background, text);
  colors["editorLineNumber.activeForeground"] = readable(hex(colors["editorLineNumber.activeForeground"]) || text,
                                                         background, text);
}

function baseOf(entry, doc) {
  if (BASES[entry.uiTheme]) return BASES[entry.uiTheme];
  return doc.type === "light" ? "vs" : "vs-dark";
}

// A VS Code theme document as Monaco takes it: its token colours as rules by scope (Monaco matches
// a token's scope by its leading parts) and its workbench colours.
function monacoTheme(doc, base) {
  const rules = [];
  for (const entry of Array.isArray(doc.tokenColors) ? doc.tokenColors : []) {
    const settings = entry && entry.settings ? entry.settings : {};
    const scopes = Array.isArray(entry.scope) ? entry.scope : String(entry.scope || "").split(",");
    for (const scope of scopes.map((text) => String(text).trim())) {
      const rule = { token: scope };
      if (hex(settings.foreground)) rule.foreground = settings.foreground.slice(1);
      if (hex(settings.background)) rule.background = settings.background.slice(1);
      if (typeof settings.fontStyle === "string") rule.fontStyle = settings.fontStyle;
      rules.push(rule);
    }
  }
  const colors = {};
  for (const [key, value] of Object.entries(doc.colors || {})) if (hex(value)) colors[key] = value;
  readableLineNumbers(colors, base);
  return { base, inherit: true, rules, colors };
}

function pageColours(colors, base) {
  const dark = base !== "vs" && base !== "hc-light";
  const bg = hex(colors["editor.background"]) || (dark ? "#1e1e1e" : "#ffffff");
  const fg = hex(colors["editor.foreground"]) || (dark ? "#d4d4d4" : "#1e1e1e");
  const root = document.documentElement.style;
  root.setProperty("--bg", bg);
  root.setProperty("--fg", fg);
  const muted = hex(colors["sideBar.background"]) || mix(fg, bg, 0.06);
  root.setProperty("--muted-bg", muted);
  root.setProperty("--line", hex(colors["panel.border"]) || `color-mix(in srgb, ${fg} 22%, ${bg})`);
  const accent = hex(colors["focusBorder"]) || hex(colors["button.background"]) || "#3a7bd5";
  root.setProperty("--accent", accent);
  // Text in a colour of its own (a file's git state, a problem's severity, a link, a matched letter)
  // reads at 4.5:1 on each background it is drawn on: the page's, the side bar's and the tab in
  // front's, a selected row's.
  const backgrounds = [bg, muted, mix(SELECTED, bg, 0.2), mix(SELECTED, muted, 0.2)];
  for (const [name, colour] of [["--warn", "#c77c00"], ["--ok", "#2e8b57"], ["--danger", "#c0392b"], ["--link", accent]]) {
    root.setProperty(name, readable(colour, backgrounds, fg));
  }
  // The primary button's white text reads on it.
  root.setProperty("--accent-button", readable(accent, "#ffffff", "#000000"));
  root.setProperty("color-scheme", dark ? "dark" : "light");
  const terminal = {
    background: hex(colors["terminal.background"]) || bg,
    foreground: hex(colors["terminal.foreground"]) || fg,
    cursor: hex(colors["terminalCursor.foreground"]) || fg,
    selectionBackground: hex(colors["terminal.selectionBackground"]) || hex(colors["editor.selectionBackground"])
      || undefined,
  };
  for (const name of TERMINAL_COLOURS) {
    const capital = name[0].toUpperCase() + name.slice(1);
    if (hex(colors["terminal.ansi" + capital])) terminal[name] = colors["terminal.ansi" + capital];
    if (hex(colors["terminal.ansiBright" + capital])) terminal["bright" + capital] = colors["terminal.ansiBright" + capital];
  }
  return { dark, terminal, bg, fg, link: readable(accent, bg, fg) };
}

// The catalog entry a preference names; the default follows the system's scheme, and an id the
// catalog no longer holds (its extension was disabled or removed) falls back to the default.
async function entryFor(id) {
  const all = await themes();
  const wanted = id === FOLLOW_SYSTEM || !all.some((entry) => entry.id === id)
    ? (systemDark.matches ? FOLLOW_SYSTEM : LIGHT_TWIN) : id;
  return all.find((entry) => entry.id === wanted) || all.find((entry) => entry.id === FOLLOW_SYSTEM) || null;
}

// The theme `id` the preferences name, as the worker resolves it with its includes; null when the
// worker has it no longer (it answers its default then) and the catalog's fall-back applies.
async function resolvedByWorker(id) {
  const answer = await editor.request("editor.theme.selected");
  if (!answer || answer.id !== id || !answer.theme || typeof answer.theme !== "object") return null;
  return { entry: { id, uiTheme: answer.uiTheme }, doc: answer.theme };
}

async function fromCatalog(id) {
  const entry = await entryFor(id);
  return entry && { entry, doc: await themeDocument(entry) };
}

// The theme the preferences name, read as the worker resolves it, else from the catalog.
async function chosen(id) {
  return (id !== FOLLOW_SYSTEM && await resolvedByWorker(id)) || fromCatalog(id);
}

const idOf = (editorPreferences) =>
  typeof editorPreferences.theme === "string" && editorPreferences.theme ? editorPreferences.theme : FOLLOW_SYSTEM;

// The theme the preferences name, read while the editor's bundle still loads, so that the editor's first
// frame is drawn in its colours rather than drawn again in them a moment later.
let early = null;

// `settingsRead` settles once the preferences are first read; the answer settles once the theme they
// name is read too (or could not be).
export function prepare(settingsRead) {
  return settingsRead.then(() => {
    if (monaco) return undefined;
    const id = idOf(preferences.current.editor);
    const reading = { id, found: chosen(id), read: false, value: null };
    early = reading;
    return reading.found.then((found) => { Object.assign(reading, { read: true, value: found }); }, () => {});
  });
}

// Shows arrive in the order asked: an older one whose theme took longer to read (the default's, asked
// before the preferences named another) is not applied over a newer one.
let shows = 0;

async function show(id) {
  if (!monaco) return;
  const ticket = ++shows;
  const ready = early && early.id === id && id === selected ? early : null;
  early = null;
  // The theme read early is applied at once, before the editor draws its first frame.
  const found = ready && ready.read ? ready.value
    : await (ready ? ready.found : id === selected ? chosen(id) : fromCatalog(id));
  if (!found || ticket !== shows) return;
  const { entry, doc } = found;
  const base = baseOf(entry, doc);
  const name = "zov-" + entry.id.replace(/[^A-Za-z0-9-]/g, "-");
  monaco.editor.defineTheme(name, monacoTheme(doc, base));
  monaco.editor.setTheme(name);
  const { dark, terminal, bg, fg, link } = pageColours(doc.colors || {}, base);
  setTerminalTheme(terminal);
  // The app shell's header around this page takes the same colours.
  tellShell({ type: "zov-theme", kind: dark ? "dark" : "light", background: bg, foreground: fg, link });
  shown = id;
  document.documentElement.dataset.theme = entry.id;
  document.documentElement.dataset.themeKind = dark ? "dark" : "light";
  document.documentElement.dataset.themeSetting = selected;
}

function showSelected() {
  show(selected).catch((error) => console.warn("the theme could not be applied:", error));
}

// Once Monaco is loaded: `setTerminalTheme(xtermTheme)` colours the terminals.
export function start(api, terminals) {
  monaco = api;
  setTerminalTheme = terminals;
  preferences.onChange(({ editor }) => {
    const id = idOf(editor);
    if (id !== selected || shown === null) {
      selected = id;
      showSelected();
    }
  });
  systemDark.addEventListener("change", showSelected);
  // An extension installed, switched or removed: its themes come or go.
  ui.events.on("ui.extensions.changed", () => {
    catalog = null;
    documents.clear();
    showSelected();
  });
}

export function selectedTheme() {
  return selected;
}

// The catalog as the picker and the Settings view list it: "Follow system" first.
export async function choices() {
  const all = await themes();
  return [{ id: FOLLOW_SYSTEM, label: "Follow system", detail: "dark or light, as the system is set" },
          ...all.filter((entry) => entry.id !== FOLLOW_SYSTEM)
            .map((entry) => ({ id: entry.id, label: entry.label, detail: entry.sourceLabel }))];
}

// Kept first, so that the worker resolves the theme chosen.
export async function choose(id) {
  selected = id;
  await preferences.setEditorPreference("theme", id);
  showSelected();
}

export function openPicker() {
  const before = selected;
  let picked = false;
  pick({
    label: "Color theme",
    placeholder: "Select a color theme (the selection is shown at once)",
    items: async (query) => (await choices())
      .map((choice) => ({ ...choice, match: fuzzyMatch(query, choice.label) }))
      .filter((choice) => choice.match)
      .sort((a, b) => a.match.score - b.match.score)
      .map((choice) => ({ label: choice.label, detail: choice.id === before ? "current · " + choice.detail : choice.detail,
                          indexes: choice.match.indexes, value: choice.id })),
    onActive: (item) => show(item.value).catch(() => {}),
    onPick: (item) => {
      picked = true;
      choose(item.value).catch((error) => console.warn("the theme could not be kept:", error));
    },
    onClose: () => setTimeout(() => { if (!picked) show(before).catch(() => {}); }, 0),
  });
}
