// The editor panel: Monaco with tabs over "/rpc/editor". Opens through `editor.open`, mirrors edits
// with `editor.mirror.publish` (the draft that survives a reload), saves with `editor.save` against
// the base the open gave, and shows conflicts, refusals, drafts and changes made elsewhere; the gutter
// marks the lines that differ from the comparison base, and a draft can be thrown away. Besides files,
// a tab can hold a read-only document (a file outside the project, an old version) or a diff.
import * as commands from "../commands.mjs";
import { editor as channel, identity, RpcError, ui } from "../connection.mjs";
import { baseName, el } from "../dom.mjs";
import { lineChanges } from "../line_diff.mjs";
import { showMenu } from "../menu.mjs";

// Monaco's own prebuilt bundle (an AMD loader, the editor, its languages), copied beside the page.
const MONACO = new URL("../vendor/monaco/vs", import.meta.url).href;
const MIRROR_DELAY_MS = 300;
const AUTO_SAVE_DELAY_MS = 1000;
const GUTTER_DELAY_MS = 200;
const GUTTER = { added: "gutter-added", modified: "gutter-modified", deleted: "gutter-deleted" };
const TABS_KEY = "zov.editor.tabs:";

let monaco = null;
let view = null;
let diffView = null;
// Settles once Monaco and the view exist; a file opened earlier waits for it.
let viewReady = null;
const tabs = new Map();
let active = null;
let nodes = null;
let project = null;
let onChange = () => {};
let onSaved = () => {};
const tabMenuItems = [];
// The user's settings as Monaco takes them (applySettings).
let viewOptions = {};
let modelOptions = {};
let autoSave = false;

// The bundle is a few files where Monaco's ESM tree is about a thousand modules, each fetched through
// the app's proxy one level of imports after another: its loader, then the editor with its languages.
// The editor's web workers come from the same folder.
function loadMonaco() {
  return new Promise((resolve, reject) => {
    const loader = document.createElement("script");
    loader.src = MONACO + "/loader.js";
    loader.onerror = () => reject(new Error("the editor's loader could not be fetched"));
    loader.onload = () => {
      const amd = globalThis.require;
      amd.config({ paths: { vs: MONACO } });
      amd(["vs/editor/editor.main"], () => resolve(globalThis.monaco), reject);
    };
    document.head.append(loader);
  });
}

function refusalText(message) {
  const [, reason, ...rest] = String(message).split(":");
  if (reason === "binary_extension") return `Not opened: .${rest[0].replace(/^\./, "")} files are binary.`;
  if (reason === "extensionless_executable") return "Not opened: an executable file without an extension.";
  if (reason === "file_too_large" || reason === "draft_too_large") {
    return `Not opened: the ${reason === "file_too_large" ? "file" : "draft"} holds ${rest[0]} bytes; ` +
           `the editor opens up to ${rest[1]} bytes.`;
  }
  return "Not opened: " + message;
}

// The open tabs are kept per project, for this window.
function storeTabs() {
  if (!project) return;
  const paths = [...tabs.values()].filter((tab) => tab.kind === "file").map((tab) => tab.path);
  sessionStorage.setItem(TABS_KEY + project, JSON.stringify({ paths, active: active && active.kind === "file" ? active.path : null }));
}

function isDirty(tab) {
  return tab.kind === "file" && Boolean(tab.model) && tab.model.getAlternativeVersionId() !== tab.savedVersion;
}

function renderTab(tab) {
  const dirty = isDirty(tab);
  tab.node.dataset.dirty = String(dirty);
  tab.node.classList.toggle("active", tab === active);
  tab.node.setAttribute("aria-selected", String(tab === active));
  tab.label.textContent = (dirty ? "● " : "") + tab.title;
  if (tab === active) nodes.discard.hidden = !dirty;
  tab.node.title = (tab.path || tab.title) + (tab.cacheState ? ` (${tab.cacheState})` : "");
}

function showBar(tab) {
  const bar = nodes.bar;
  bar.replaceChildren();
  bar.hidden = !tab || !tab.bar;
  if (bar.hidden) return;
  bar.dataset.kind = tab.bar.kind;
  bar.append(el("span", { text: tab.bar.text }));
  for (const [label, action] of tab.bar.actions || []) {
    bar.append(el("button", { text: label, attrs: { type: "button" }, on: { click: action } }));
  }
}

function setBar(tab, bar) {
  tab.bar = bar;
  if (tab === active) showBar(tab);
}

function notice(tab, text) {
  tab.notice = text;
  if (tab === active) nodes.notice.textContent = text || "";
}

function activate(tab) {
  active = tab;
  for (const other of tabs.values()) renderTab(other);
  nodes.discard.hidden = !tab || !isDirty(tab);
  nodes.notice.textContent = tab ? tab.notice || "" : "";
  showBar(tab);
  nodes.refusal.hidden = !tab || !tab.refusal;
  nodes.refusal.textContent = tab && tab.refusal ? tab.refusal : "";
  nodes.host.hidden = !tab || !tab.model || tab.kind === "diff";
  nodes.diffHost.hidden = !tab || tab.kind !== "diff";
  if (tab && tab.kind === "diff") {
    diffView.setModel({ original: tab.original, modified: tab.model });
    diffView.updateOptions({ readOnly: tab.readOnly, originalEditable: false });
    if (tab.revealLine) diffView.revealLineInCenter(tab.revealLine);
    diffView.focus();
  } else if (tab && tab.model) {
    view.setModel(tab.model);
    view.updateOptions({ readOnly: tab.kind === "readonly" });
    view.focus();
  }
  nodes.root.dataset.activePath = tab && tab.kind === "file" ? tab.path : "";
  nodes.root.dataset.activeTab = tab ? tab.key : "";
  storeTabs();
  onChange();
}

// Replaces a tab's text without counting it as an edit or mirroring it.
function replaceText(tab, content, base) {
  tab.quiet = true;
  try {
    if (tab.model.getValue() !== content) tab.model.setValue(content);
  } finally {
    tab.quiet = false;
  }
  tab.base = base;
  tab.savedVersion = tab.model.getAlternativeVersionId();
  renderTab(tab);
}

async function sha256(text) {
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(text));
  return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, "0")).join("");
}

function scheduleMirror(tab) {
  clearTimeout(tab.mirrorTimer);
  tab.mirrorPending = true;
  tab.mirrorTimer = setTimeout(() => mirror(tab), MIRROR_DELAY_MS);
}

async function mirror(tab) {
  clearTimeout(tab.mirrorTimer);
  if (!tabs.has(tab.path) || !tab.model) return;
  await tab.ready;
  const content = tab.model.getValue();
  const version = tab.model.getAlternativeVersionId();
  tab.mirrorPending = false;
  try {
    tab.mirroring = channel.request("editor.mirror.publish", { path: tab.path, content, base_sha256: tab.base });
    await tab.mirroring;
    tab.mirroredVersion = version;
    nodes.root.dataset.mirrorAcks = String(Number(nodes.root.dataset.mirrorAcks || 0) + 1);
  } catch (error) {
    tab.mirrorPending = true;
    notice(tab, "Unsaved edits could not be kept as a draft: " + error.message);
  }
}

async function save(tab, force = false) {
  // A diff whose right side is a file's buffer saves that file.
  if (tab && tab.kind === "diff" && tab.fileTab) tab = tab.fileTab;
  // One save of a tab at a time: a second one would claim the base the first is replacing.
  if (!tab || tab.kind !== "file" || !tab.model || tab.saving) return;
  tab.saving = true;
  try {
    await saveNow(tab, force);
  } finally {
    tab.saving = false;
  }
}

async function saveNow(tab, force) {
  await tab.ready;
  clearTimeout(tab.mirrorTimer);
  const content = tab.model.getValue();
  const version = tab.model.getAlternativeVersionId();
  const params = { path: tab.path, content, base_sha256: tab.base };
  if (force) params.force = true;
  let answer;
  try {
    answer = await channel.request("editor.save", params);
  } catch (error) {
    setBar(tab, { kind: "error", text: "Not saved: " + error.message, actions: [["Dismiss", () => setBar(tab, null)]] });
    return;
  }
  if (answer && answer.ok) {
    tab.base = answer.data && answer.data.sha256 ? answer.data.sha256 : await sha256(content);
    tab.savedVersion = version;
    tab.mirrorPending = tab.model.getAlternativeVersionId() !== version;
    setBar(tab, null);
    notice(tab, "Saved.");
    renderTab(tab);
    onSaved(tab.path);
    if (tab.mirrorPending) scheduleMirror(tab);
  } else if (answer && answer.error === "BASE_MISMATCH") {
    setBar(tab, {
      kind: "conflict",
      text: `${baseName(tab.path)} changed on disk since it was opened.`,
      actions: [["Reload from disk", () => reloadFromDisk(tab)], ["Overwrite", () => save(tab, true)]],
    });
  } else {
    const why = answer && answer.error ? answer.error : "no answer";
    setBar(tab, { kind: "error", text: "Not saved: " + why, actions: [["Dismiss", () => setBar(tab, null)]] });
  }
  onChange();
}

// A save the back end made (Play saves the active file first): the tab is clean when it still holds
// the text that was written.
async function savedElsewhere(tab, written) {
  if (tab.kind !== "file" || !tab.model || typeof written !== "string" || !isDirty(tab)) return;
  const version = tab.model.getAlternativeVersionId();
  if ((await sha256(tab.model.getValue())) !== written || tab.model.getAlternativeVersionId() !== version) return;
  tab.base = written;
  tab.savedVersion = version;
  renderTab(tab);
  onChange();
  onSaved(tab.path);
}

// The back end's saves ask for the active buffer: what this window shows is what gets written.
async function answerSnapshot(params) {
  const requestId = params.requestId || params.request_id;
  const tab = active && active.kind === "diff" && active.fileTab ? active.fileTab : active;
  let reply = { requestId, error: "no_active_file" };
  if (tab && tab.kind === "file" && tab.model) {
    await tab.ready;
    reply = { requestId, path: tab.path, content: tab.model.getValue(), base_sha256: tab.base };
  }
  try {
    await channel.request("editor.save.snapshot.response", reply);
  } catch (error) {
    console.warn("the buffer snapshot was not delivered:", error);
  }
}

// Drops the buffer for the disk's text. The draft kept for the file is first published as its own
// base, which marks it not unsaved, so the open reads the disk.
async function reloadFromDisk(tab) {
  clearTimeout(tab.mirrorTimer);
  try {
    await channel.request("editor.mirror.publish", { path: tab.path, content: tab.model.getValue() });
    const opened = await channel.request("editor.open", { path: tab.path });
    replaceText(tab, opened.content, opened.base_sha256);
    tab.mirrorPending = false;
    setBar(tab, null);
    notice(tab, "Reloaded from disk.");
  } catch (error) {
    setBar(tab, { kind: "error", text: "Not reloaded: " + error.message, actions: [["Dismiss", () => setBar(tab, null)]] });
  }
  onChange();
}

// The buffer against the text of the comparison base (the worker's choice of git ref): the gutter
// shows what an edit added, changed or removed. A file git does not track gets no marks.
function showGutter(tab) {
  clearTimeout(tab.gutterTimer);
  if (!tab.model || tab.kind !== "file") return;
  const decorations = [];
  if (tab.baseline !== null) {
    const changes = lineChanges(tab.baseline, tab.model.getValue());
    const mark = (first, last, className) => decorations.push({
      range: new monaco.Range(first, 1, last, 1), options: { isWholeLine: true, linesDecorationsClassName: className } });
    for (const [first, last] of changes.added) mark(first, last, GUTTER.added);
    for (const [first, last] of changes.modified) mark(first, last, GUTTER.modified);
    for (const line of changes.deleted) mark(line, line, GUTTER.deleted);
  }
  tab.gutter = tab.model.deltaDecorations(tab.gutter || [], decorations);
}

async function readBaseline(tab) {
  if (!tab.model || tab.kind !== "file") return;
  try {
    const baseline = await channel.request("editor.gitBaselines.get", { path: tab.path });
    tab.baseline = baseline && baseline.tracked && typeof baseline.text === "string" ? baseline.text : null;
  } catch {
    tab.baseline = null;  // no repository or no comparison: no marks
  }
  if (tabs.get(tab.path) === tab) showGutter(tab);
}

// The comparison base may have moved (a commit, another base chosen): every tab reads it again.
export function refreshBaselines() {
  for (const tab of tabs.values()) if (tab.kind === "file") readBaseline(tab);
}

// Throws the file's draft away everywhere and shows the disk's text, after the user confirms.
function askDiscard(tab) {
  if (!tab || tab.kind !== "file" || !tab.model) return;
  setBar(tab, {
    kind: "conflict",
    text: `Discard the unsaved changes of ${baseName(tab.path)}?`,
    actions: [["Discard", () => discard(tab)], ["Keep", () => setBar(tab, null)]],
  });
}

async function discard(tab) {
  clearTimeout(tab.mirrorTimer);
  tab.mirrorPending = false;
  await tab.ready;
  // A mirror still on its way would bring the draft back.
  if (tab.mirroring) await tab.mirroring.catch(() => {});
  try {
    await ui.request("ui.host.draft.discard", { path: tab.path });
    const opened = await channel.request("editor.open", { path: tab.path });
    replaceText(tab, opened.content, opened.base_sha256);
    setBar(tab, null);
    notice(tab, "Changes discarded.");
  } catch (error) {
    setBar(tab, { kind: "error", text: "Not discarded: " + error.message, actions: [["Dismiss", () => setBar(tab, null)]] });
  }
  onChange();
}

// A tab: "file" tabs are keyed by their absolute path, the others ("readonly", "diff") by the key their
// opener gives, which never starts with "/".
function makeTab(kind, key, title, path = null) {
  const label = el("span", { className: "tab-label" });
  const tab = { kind, key, title, path, model: null, base: null, baseline: null, savedVersion: 0, ready: Promise.resolve(),
                label };
  const close = el("button", { className: "tab-close", text: "×",
                               attrs: { type: "button", "aria-label": "Close " + title },
                               on: { click: (event) => { event.stopPropagation(); closeTab(tab); } } });
  tab.node = el("div", { className: "tab", attrs: { role: "tab", "data-path": path || undefined, "data-key": key,
                                                    "data-kind": kind, tabindex: "0" },
                         on: { click: () => activate(tab), contextmenu: (event) => tabMenu(event, tab) } }, label, close);
  nodes.tabs.append(tab.node);
  tabs.set(key, tab);
  renderTab(tab);
  return tab;
}

function tabMenu(event, tab) {
  event.preventDefault();
  const items = [{ label: "Close", run: () => closeTab(tab) },
                 { label: "Close Others", run: () => { for (const other of [...tabs.values()]) if (other !== tab) closeTab(other); } }];
  const extra = tabMenuItems.filter((item) => !item.when || item.when(tab));
  if (extra.length) items.push("-", ...extra.map((item) => ({ label: item.label, run: () => item.run(tab) })));
  showMenu(event, items, "Tab actions");
}

function closeTab(tab) {
  if (isDirty(tab) && tab.mirrorPending) mirror(tab);
  for (const other of [...tabs.values()]) if (other.fileTab === tab) closeTab(other);
  tabs.delete(tab.key);
  tab.node.remove();
  // A diff shows a file tab's model, which stays that tab's.
  if (tab.model && !(tab.kind === "diff" && tab.fileTab)) tab.model.dispose();
  if (tab.original) tab.original.dispose();
  if (active === tab) activate(tabs.size ? [...tabs.values()].pop() : null);
  else storeTabs();
}

function attachModel(tab, opened) {
  tab.model = monaco.editor.createModel(opened.content, undefined, monaco.Uri.file(tab.path));
  tab.base = opened.base_sha256 || null;
  tab.savedVersion = tab.model.getAlternativeVersionId();
  if (opened.has_draft) {
    // The draft's text is not on disk: the tab starts dirty.
    tab.savedVersion = -1;
    notice(tab, "Unsaved edits restored from the draft kept for this file.");
  }
  tab.model.onDidChangeContent(() => {
    clearTimeout(tab.gutterTimer);
    tab.gutterTimer = setTimeout(() => showGutter(tab), GUTTER_DELAY_MS);
    if (tab.quiet) return;
    renderTab(tab);
    scheduleMirror(tab);
    if (autoSave) {
      clearTimeout(tab.autoSaveTimer);
      tab.autoSaveTimer = setTimeout(() => save(tab), AUTO_SAVE_DELAY_MS);
    }
    onChange();
  });
}

// Selects a range of the active editor: { line, column, endLine, endColumn } (1-based; a line alone
// puts the cursor at its start).
function reveal(tab, at) {
  if (!at || !at.line || tab !== active || !tab.model || tab.kind === "diff") return;
  const line = Math.min(at.line, tab.model.getLineCount());
  const range = new monaco.Range(line, at.column || 1, at.endLine || line, at.endColumn || at.column || 1);
  view.setSelection(range);
  view.revealRangeInCenterIfOutsideViewport(range);
  view.focus();
}

export async function openFile(path, at = null) {
  let tab = tabs.get(path);
  if (tab) {
    activate(tab);
    await tab.ready;
    reveal(tab, at);
    return tab;
  }
  tab = makeTab("file", path, baseName(path), path);
  activate(tab);
  let settle;
  tab.ready = new Promise((resolve) => { settle = resolve; });
  try {
    const opened = await channel.request("editor.open", { path });
    await viewReady;
    if (!tabs.has(path)) return tab;
    if (opened.state === "external_sidebar") {
      // Outside the project: the file comes read-only in a tab of its own (ui.externalDocument.opened).
      closeTab(tab);
      return tabs.get(externalKey(opened.path)) || tab;
    }
    attachModel(tab, opened);
    readBaseline(tab);
  } catch (error) {
    tab.refusal = error instanceof RpcError && String(error.message).startsWith("editor_document_rejected:")
      ? refusalText(error.message) : "Not opened: " + error.message;
  } finally {
    settle();
  }
  renderTab(tab);
  if (tab === active) {
    activate(tab);
    reveal(tab, at);
  }
  return tab;
}

// A document that is not the project's to edit: an old version, a file outside the project. `note`
// says where it lives; `path` gives the language.
export async function openReadOnly({ key, title, content, path = title, note = "" }) {
  await viewReady;
  let tab = tabs.get(key);
  if (!tab) {
    tab = makeTab("readonly", key, title);
    tab.model = monaco.editor.createModel(content, undefined, monaco.Uri.from({ scheme: "readonly", path: "/" + key + "/" + baseName(path) }));
  } else if (tab.model.getValue() !== content) {
    tab.model.setValue(content);
  }
  tab.notice = note ? "Read-only: " + note : "Read-only";
  activate(tab);
  return tab;
}

function externalKey(path) {
  return "external:" + path;
}

// A file outside the project, as the back end read it: read-only, its tab saying where it lives.
function showExternal(document) {
  openReadOnly({ key: externalKey(document.path), title: document.name, content: document.content,
                 path: document.path, note: "outside the project, at " + document.path });
}

// Two texts side by side: `original` { content, path } on the left; on the right either `modified`
// { content } (read-only) or the open buffer of the file `modifiedPath` (editable, saved as that file).
export async function openDiff({ key, title, original, modified = null, modifiedPath = null, note = "", line = 0 }) {
  await viewReady;
  const existing = tabs.get(key);
  if (existing) closeTab(existing);
  const tab = makeTab("diff", key, title);
  const uri = (side, path) => monaco.Uri.from({ scheme: "diff", path: "/" + key + "/" + side + "/" + baseName(path || title) });
  tab.original = monaco.editor.createModel(original.content, undefined, uri("original", original.path));
  if (modifiedPath) {
    const fileTab = tabs.get(modifiedPath) || await openFile(modifiedPath);
    await fileTab.ready;
    if (!fileTab.model) {
      closeTab(tab);
      throw new Error(fileTab.refusal || "the file could not be opened");
    }
    tab.fileTab = fileTab;
    tab.model = fileTab.model;
    tab.readOnly = false;
  } else {
    tab.model = monaco.editor.createModel(modified.content, undefined, uri("modified", modified.path || original.path));
    tab.readOnly = true;
  }
  tab.revealLine = line;
  tab.notice = note;
  activate(tab);
  return tab;
}

// Other views' additions: a button in the editor's toolbar (kept until the editor is mounted when
// added before), an item of a tab's menu.
const earlyButtons = [];

export function addToolbarButton({ label, text, title, run }) {
  const button = el("button", { className: "editor-action", text: text || label,
                                attrs: { type: "button", "aria-label": label, title: title || label }, on: { click: run } });
  if (nodes) nodes.actions.append(button);
  else earlyButtons.push(button);
  return button;
}

// { label, run(tab), when(tab) }: tab has kind, key and, for files, path.
export function addTabMenuItem(item) {
  tabMenuItems.push(item);
}

// After a reconnect the worker may have restarted: every tab reads its file again before its next
// save or mirror. A clean tab takes the text and base it is given; an edited one keeps its buffer and
// the base that buffer was made from.
async function reopenAll() {
  for (const tab of tabs.values()) {
    if (tab.kind !== "file" || !tab.model) continue;
    let settle;
    tab.ready = new Promise((resolve) => { settle = resolve; });
    try {
      const opened = await channel.request("editor.open", { path: tab.path });
      if (!isDirty(tab)) replaceText(tab, opened.content, opened.base_sha256);
      else if (opened.has_draft && opened.content === tab.model.getValue() && opened.base_sha256) tab.base = opened.base_sha256;
    } catch (error) {
      notice(tab, "Could not read the file again: " + error.message);
    } finally {
      settle();
    }
    if (tab.mirrorPending) scheduleMirror(tab);
  }
}

function externalChange(params) {
  const tab = tabs.get(params.path);
  if (!tab || !tab.model || typeof params.content !== "string") return;
  if (params.reason === "discard_external") {
    // The draft was thrown away, here or in another window: the disk's text is the document again.
    clearTimeout(tab.mirrorTimer);
    tab.mirrorPending = false;
    replaceText(tab, params.content, params.base_sha256 || tab.base);
    notice(tab, "Changes discarded.");
  } else if (!isDirty(tab)) {
    replaceText(tab, params.content, params.base_sha256 || tab.base);
    notice(tab, "Reloaded: the file changed on disk.");
  } else {
    notice(tab, "The file changed on disk; your edits are kept. Saving will ask before overwriting.");
  }
}

export function dirtyCount() {
  return [...tabs.values()].filter(isDirty).length;
}

export function activePath() {
  return active && active.kind === "file" ? active.path : null;
}

// The open file tabs' paths.
export function openPaths() {
  return [...tabs.values()].filter((tab) => tab.kind === "file").map((tab) => tab.path);
}

// The words under the cursor or the selection of the active editor, for a search to start from.
export function selectedText() {
  if (!view || !active || active.kind === "diff" || !active.model) return "";
  const selection = view.getSelection();
  if (selection && !selection.isEmpty()) return active.model.getValueInRange(selection);
  const word = active.model.getWordAtPosition(view.getPosition());
  return word ? word.word : "";
}

let monacoLoaded;
const monacoReady = new Promise((resolve) => { monacoLoaded = resolve; });

// Monaco's API once the editor is up; views mounted before the editor may ask for it at once.
export function monacoApi() {
  return monacoReady;
}

// Settings from the Settings view, for this window's editors and every document, present and to
// come: `view` holds Monaco's editor options, `model` its document options (tabSize, insertSpaces),
// `autoSave` saves a file a moment after its last edit.
export function applySettings({ view: nextView = {}, model = {}, autoSave: nextAutoSave = false }) {
  viewOptions = { ...nextView };
  modelOptions = { ...model };
  autoSave = nextAutoSave;
  if (!view) return;
  view.updateOptions(viewOptions);
  diffView.updateOptions(viewOptions);
  for (const model of monaco.editor.getModels()) model.updateOptions(modelOptions);
}

// The editor's own actions (Monaco's), for the command palette.
export function editorActions() {
  if (!view) return [];
  return view.getSupportedActions().filter((action) => action.label)
    .map((action) => ({ id: action.id, label: action.label, run: () => { view.focus(); return action.run(); } }));
}

export async function mount(root, { onProject, onStateChange, onFileSaved }) {
  onChange = onStateChange || onChange;
  onSaved = onFileSaved || onSaved;
  nodes = {
    root,
    tabs: el("div", { className: "tabs", attrs: { role: "tablist", "aria-label": "Open files" } }),
    actions: el("div", { className: "editor-actions", attrs: { role: "toolbar", "aria-label": "Editor actions" } },
                ...earlyButtons),
    bar: el("div", { className: "editor-bar", attrs: { role: "alert", hidden: true } }),
    notice: el("div", { className: "editor-notice", attrs: { role: "status" } }),
    discard: el("button", { className: "editor-discard", text: "Discard changes",
                            attrs: { type: "button", hidden: true }, on: { click: () => askDiscard(active) } }),
    refusal: el("div", { className: "editor-refusal", attrs: { hidden: true } }),
    host: el("div", { className: "editor-host", attrs: { hidden: true } }),
    diffHost: el("div", { className: "editor-diff-host", attrs: { hidden: true } }),
  };
  root.append(el("div", { className: "editor-top" }, nodes.tabs, nodes.actions), nodes.bar,
              el("div", { className: "editor-status" }, nodes.notice, nodes.discard), nodes.refusal, nodes.host,
              nodes.diffHost);
  root.dataset.state = "loading";

  channel.events.on("editor.state.ssot", (state) => {
    project = state.project || null;
    onProject(project, state);
  });
  channel.events.on("editor.file.opened", (params) => {
    if (params.reason === "external_change" || params.reason === "discard_external") externalChange(params);
    // Opens this window asked for itself carry "rpc_open_" ids; the others (a sidebar window's) are shown.
    else if (typeof params.path === "string" && !String(params.request_id || "").startsWith("rpc_open_")) {
      openFile(params.path, params.line ? { line: params.line, column: params.column } : null);
    }
  });
  channel.events.on("editor.cache.state", (params) => {
    const tab = tabs.get(params.path);
    if (!tab) return;
    tab.cacheState = params.unsaved ? "draft kept" : params.state;
    renderTab(tab);
    if (params.reason === "save" && params.state === "clean") savedElsewhere(tab, params.content_sha256);
  });
  channel.events.on("editor.save.snapshot.request", answerSnapshot);
  channel.events.on("editor.mirror.updated", (params) => {
    const tab = tabs.get(params.path);
    if (tab && params.source_client && params.source_client !== identity.clientInstanceId) {
      notice(tab, "Edited in another window.");
    }
  });
  channel.events.on("connect", ({ reconnect }) => { if (reconnect) reopenAll(); });
  channel.events.on("editor.comparison.changed", refreshBaselines);
  ui.events.on("ui.externalDocument.opened", showExternal);

  viewReady = loadMonaco().then((api) => {
    monaco = api;
    const options = { automaticLayout: true, minimap: { enabled: false }, fontSize: 13, scrollBeyondLastLine: false,
                      theme: matchMedia("(prefers-color-scheme: dark)").matches ? "vs-dark" : "vs" };
    view = monaco.editor.create(nodes.host, { ...options, ...viewOptions });
    diffView = monaco.editor.createDiffEditor(nodes.diffHost, { ...options, ...viewOptions, renderSideBySide: true });
    monaco.editor.onDidCreateModel((model) => model.updateOptions(modelOptions));
    monacoLoaded(monaco);
  });
  await viewReady;
  // Ctrl+S / Cmd+S anywhere in the page saves the active tab instead of the browser's page save.
  commands.register({ id: "file.save", title: "File: Save", keys: ["Ctrl+S"], run: () => save(active) });
  // Edits not yet kept as a draft are sent when the page is hidden, and leaving asks first.
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "hidden") for (const tab of tabs.values()) if (tab.mirrorPending) mirror(tab);
  });
  window.addEventListener("beforeunload", (event) => {
    if ([...tabs.values()].some((tab) => tab.mirrorPending && isDirty(tab))) event.preventDefault();
  });
  root.dataset.state = "ready";
}

// The tabs this window had open, opened again (drafts included) once the project is known.
export async function restoreTabs() {
  let stored;
  try {
    stored = project ? JSON.parse(sessionStorage.getItem(TABS_KEY + project) || "null") : null;
  } catch {
    stored = null;
  }
  if (!stored || !Array.isArray(stored.paths)) return;
  for (const path of stored.paths) if (typeof path === "string") await openFile(path);
  if (stored.active && tabs.has(stored.active)) activate(tabs.get(stored.active));
}
