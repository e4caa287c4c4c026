// The explorer panel: the project's tree from "/rpc/explorer" listings, folders listed when first
// expanded, git marks and draft marks as the listings and git notifications carry them, kept fresh by
// the namespace's notifications and by listing again, at the watcher's interval, the open folders
// whose changes nothing reports; the keys of a tree move through it (tree_keys.mjs: arrows, Home,
// End, PageUp, PageDown, Enter, a name typed). Rows are selected by click (Ctrl and Shift add to the
// selection); the context menu, F2, Delete and drag and drop change files, with names typed in place
// in the tree.
import { editor as editorChannel, explorer as channel, RpcError } from "../connection.mjs";
import { el, replaceChildrenKeeping } from "../dom.mjs";
import { gitMark } from "../git_marks.mjs";
import { showMenu } from "../menu.mjs";
import { plural } from "../plural.mjs";
import { SEVERITY, severityCode } from "../problem.mjs";
import { layoutGet, layoutSet } from "../store.mjs";
import { treeKey } from "../tree_keys.mjs";
import { fileOps } from "./explorer/file_ops.mjs";

const listings = new Map();
const expanded = new Set(["."]);
let decorations = null;
let root = null;
let tree = null;
let focusedRel = null;
let openFile = () => {};
// The editor's services (main.mjs).
let editor = null;
let showView = () => {};
let projectPath = null;
let onChanges = () => {};
let pollTimer = null;
let polling = false;
// Whether the worker's file watcher runs; it reports on the root and on the open folders it stored.
let watched = false;
let storedOpen = new Set();
let gitTimer = null;
const GIT_DELAY_MS = 300;
const selected = new Set();
let anchorRel = null;
// A name being typed in the tree: { kind: "file" | "folder", parent } for a new entry, { kind: "rename", rel }.
let editing = null;
let ops = null;
let messageNode = null;
let rendering = false;
// While a row is dragged the tree is not rebuilt (that would end the drag); it is once the drag ends.
let dragging = false;
let renderAfterDrag = false;
const DRAG_TYPE = "application/x-zov-tree-rows";
// The project's open files and the one this window shows in front, as rels.
let openRels = new Set();
let activeRel = null;
// The problems of each file as the language services last reported them: rel to { errors, warnings }.
let problems = new Map();
let watcherNode = null;
// The notifications the window has had, whose state the boot snapshot must not replace with its older one.
const told = new Set();

function markOf(entry) {
  const live = decorations ? decorations[entry.rel] : undefined;
  const status = decorations ? (live ? live.gitStatus : "clean") : entry.actualGitStatus || entry.gitStatus;
  return status && status !== "clean" ? status : "";
}

function absolute(rel) {
  return projectPath.replace(/\/+$/, "") + "/" + rel;
}

// An absolute path as a rel of `project`, or null outside it.
function relOf(path, project = projectPath) {
  const prefix = project ? project.replace(/\/+$/, "") + "/" : null;
  return prefix && typeof path === "string" && path.startsWith(prefix) ? path.slice(prefix.length) : null;
}

function problemWords({ errors, warnings }) {
  return [errors && plural(errors, "error"), warnings && plural(warnings, "warning")].filter(Boolean).join(", ");
}

function row(entry, depth) {
  const isDir = entry.kind === "dir";
  const status = markOf(entry);
  const issues = problems.get(entry.rel);
  const renaming = editing && editing.kind === "rename" && editing.rel === entry.rel;
  const node = el("div", {
    className: "tree-row",
    attrs: {
      role: "treeitem", "aria-level": depth + 1, "aria-expanded": isDir ? String(expanded.has(entry.rel)) : undefined,
      "aria-selected": String(selected.has(entry.rel)), draggable: renaming ? undefined : "true",
      "data-rel": entry.rel, "data-kind": entry.kind, "data-git": status || undefined,
      "data-draft": entry.hasDraft ? "true" : undefined, tabindex: entry.rel === focusedRel ? "0" : "-1",
      "data-open": openRels.has(entry.rel) ? "true" : undefined, "aria-current": entry.rel === activeRel ? "true" : undefined,
      "data-problems": issues ? (issues.errors ? "error" : "warning") : undefined,
    },
    on: {
      click: (event) => { if (!renaming) clicked(entry, event); },
      contextmenu: (event) => rowMenu(event, entry),
      dragstart: (event) => dragStart(event, entry),
      dragend: dragEnd,
      dragover: (event) => dragOver(event, isDir ? entry.rel : ops.parentOf(entry.rel)),
      dragleave: () => node.classList.remove("drop-target"),
      drop: (event) => dropOn(event, isDir ? entry.rel : ops.parentOf(entry.rel)),
    },
  },
  el("span", { className: "tree-twisty", text: isDir ? (expanded.has(entry.rel) ? "▾" : "▸") : "" }),
  renaming ? nameField("New name", entry.name) : el("span", { className: "tree-name", text: entry.name }),
  el("span", { className: "tree-draft", text: entry.hasDraft ? "●" : "", attrs: { title: entry.hasDraft ? "unsaved draft" : undefined } }),
  el("span", { className: "tree-problems", text: issues ? String(issues.errors + issues.warnings) : "",
               attrs: { title: issues ? problemWords(issues) : undefined } }),
  el("span", { className: "tree-git", text: gitMark(status),
               attrs: { title: status || undefined } }));
  node.style.paddingLeft = 0.5 + depth * 0.9 + "rem";
  return node;
}

// The row where a new entry's name is typed, first in its folder.
function newRow(depth) {
  const node = el("div", { className: "tree-row tree-new", attrs: { role: "treeitem", "aria-level": depth + 1 } },
                  el("span", { className: "tree-twisty", text: editing.kind === "folder" ? "▸" : "" }),
                  nameField(editing.kind === "folder" ? "New folder name" : "New file name", ""));
  node.style.paddingLeft = 0.5 + depth * 0.9 + "rem";
  return node;
}

function rows(rel, depth, out) {
  if (editing && editing.kind !== "rename" && editing.parent === rel) out.push(newRow(depth));
  for (const entry of listings.get(rel) || []) {
    if (entry.name === ".git") continue;  // git's own store is no file of the project
    out.push(row(entry, depth));
    if (entry.kind === "dir" && expanded.has(entry.rel) && listings.has(entry.rel)) rows(entry.rel, depth + 1, out);
  }
  return out;
}

function render() {
  if (!tree) return;
  if (dragging) {
    renderAfterDrag = true;
    return;
  }
  const hadFocus = tree.contains(document.activeElement);
  const out = rows(".", 0, []);
  // What is no longer shown is no longer selected (a deleted file, a closed folder's rows).
  const shown = new Set(out.map((node) => node.dataset.rel));
  for (const rel of selected) if (!shown.has(rel)) selected.delete(rel);
  if (focusedRel && !shown.has(focusedRel)) focusedRel = inPlaceOf(focusedRel, shown);
  const first = out.find((node) => node.dataset.rel);
  if (!focusedRel && first) focusedRel = first.dataset.rel;
  const field = tree.querySelector(".tree-input");
  const typing = field && document.activeElement === field;
  // A field taken out of the page may report a blur: that is no answer of the user's.
  rendering = true;
  try {
    replaceChildrenKeeping(tree, out, (node) => node.dataset.rel);
  } finally {
    rendering = false;
  }
  root.dataset.state = listings.has(".") ? "ready" : "loading";
  const current = tree.querySelector(`[data-rel="${CSS.escape(focusedRel || "")}"]`);
  if (current) current.tabIndex = 0;
  const newField = tree.querySelector(".tree-input");
  if (newField && (!field || typing)) {
    if (field) {
      newField.value = field.value;
      newField.setSelectionRange(field.selectionStart, field.selectionEnd);
    }
    newField.focus();
  } else if (hadFocus && current) current.focus();
}

// The row shown now in the place of `rel`'s, which is gone (deleted here or on disk): the one after it
// as the tree showed them, else the one before.
function inPlaceOf(rel, shown) {
  const before = visibleRels();
  const at = before.indexOf(rel);
  if (at < 0) return null;
  return before.slice(at + 1).find((other) => shown.has(other)) ||
    before.slice(0, at).reverse().find((other) => shown.has(other)) || null;
}

// The text field of a name typed in place: Enter (or leaving it) takes the name, Escape drops it.
function nameField(label, value) {
  const field = el("input", { className: "tree-input", attrs: { type: "text", "aria-label": label, spellcheck: "false",
                                                                autocomplete: "off" } });
  field.value = value;
  const dot = value.lastIndexOf(".");
  // The name is selected up to its extension, unless the field took a name being typed (a render
  // while typing), whose place of the cursor it keeps.
  queueMicrotask(() => { if (field.value === value) field.setSelectionRange(0, dot > 0 ? dot : value.length); });
  let done = false;
  const finish = (take) => {
    if (done || rendering || !field.isConnected) return;
    done = true;
    const edit = editing;
    editing = null;
    const name = field.value.trim();
    if (take && name) commitName(edit, name);
    else render();
    if (!take || !name) tree.focus();
  };
  field.addEventListener("keydown", (event) => {
    event.stopPropagation();
    if (event.key === "Enter") finish(true);
    else if (event.key === "Escape") finish(false);
    else return;
    event.preventDefault();
  });
  field.addEventListener("blur", () => finish(true));
  field.addEventListener("click", (event) => event.stopPropagation());
  return field;
}

async function commitName(edit, name) {
  if (edit.kind === "rename") {
    render();
    const to = await ops.rename(edit.rel, name);
    if (to) select([to], to);
  } else {
    render();
    const made = await ops.create(edit.kind, edit.parent, name);
    // A new file's editor has the keyboard; a new folder's row takes it.
    if (made) select([made], made, { focus: edit.kind === "folder" });
  }
}

function startEdit(edit) {
  if (edit.kind !== "rename" && edit.parent !== ".") {
    expanded.add(edit.parent);
    if (!listings.has(edit.parent)) list(edit.parent);
  }
  editing = edit;
  render();
}

// The keyboard to the tree's row where it last was.
function focusTree() {
  const row = tree.querySelector('.tree-row[tabindex="0"]');
  (row || tree).focus();
}

// The keyboard to the row of the file in front, its folders opened; at once to the row where it last
// was, which keeps it if the person moves it meanwhile or no file is in front.
async function focusActiveRow() {
  focusTree();
  const rel = relOf(editor.activePath());
  if (!rel) return;
  const at = document.activeElement;
  await openDownTo(rel);
  if (document.activeElement !== at || !rowOf(rel)) return;
  focus(rel);
  rowOf(rel).scrollIntoView({ block: "nearest" });
}

// `focus` false leaves the keyboard where it is.
function select(rels, focusRel, { focus = true } = {}) {
  selected.clear();
  for (const rel of rels) selected.add(rel);
  anchorRel = focusRel;
  focusedRel = focusRel;
  render();
  const node = tree.querySelector(`[data-rel="${CSS.escape(focusRel)}"]`);
  if (node && focus) node.focus();
}

// The folders down to `rel` opened, `rel` too when it is one, each listed.
async function openDownTo(rel) {
  const parts = rel === "." ? [] : rel.split("/");
  for (let depth = 1; depth <= parts.length; depth++) {
    const folder = parts.slice(0, depth).join("/");
    const entry = depth === parts.length ? entryOf(folder) : null;
    if (depth === parts.length && (!entry || entry.kind !== "dir")) break;
    expanded.add(folder);
    if (!listings.has(folder)) await list(folder);
  }
  render();
}

// A path shown from elsewhere (the editor's breadcrumbs, "explorer.navigate"): the folders down to it
// open, a folder itself too, and its row is selected; `open_drawer` brings the explorer to the front.
async function navigate(params) {
  if (!params || params.is_external || typeof params.rel !== "string") return;
  if (params.open_drawer) showView();
  await openDownTo(params.rel);
  if (params.rel === ".") return;
  select([params.rel], params.rel);
  const node = tree.querySelector(`[data-rel="${CSS.escape(params.rel)}"]`);
  if (node) node.scrollIntoView({ block: "nearest" });
}

function visibleRels() {
  return [...tree.querySelectorAll(".tree-row[data-rel]")].map((node) => node.dataset.rel);
}

// The row with the keyboard is the tree's one tab stop. The rows say so at once, as a render would
// make them: a render between a press on a row and its release keeps the row, and the click.
function moveTabStop(node) {
  focusedRel = node.dataset.rel;
  for (const other of tree.querySelectorAll('.tree-row[tabindex="0"]')) if (other !== node) other.tabIndex = -1;
  node.tabIndex = 0;
}

function clicked(entry, event) {
  if (event.ctrlKey || event.metaKey) {
    if (selected.has(entry.rel)) selected.delete(entry.rel);
    else selected.add(entry.rel);
    anchorRel = entry.rel;
    focus(entry.rel);
    render();
    return;
  }
  if (event.shiftKey && anchorRel) {
    const order = visibleRels();
    const [from, to] = [order.indexOf(anchorRel), order.indexOf(entry.rel)].sort((a, b) => a - b);
    selected.clear();
    if (from >= 0) for (const rel of order.slice(from, to + 1)) selected.add(rel);
    focus(entry.rel);
    render();
    return;
  }
  select([entry.rel], entry.rel);
  activate(entry);
}

// What an action applies to: the selection when `rel` is part of it, else `rel` alone.
function targets(rel) {
  return rel && selected.has(rel) ? visibleRels().filter((other) => selected.has(other)) : rel ? [rel] : [];
}

function folderOf(entry) {
  return !entry ? "." : entry.kind === "dir" ? entry.rel : ops.parentOf(entry.rel);
}

function menuItems(entry) {
  const rels = targets(entry && entry.rel);
  const folder = folderOf(entry);
  const items = [{ label: "New File", run: () => startEdit({ kind: "file", parent: folder }) },
                 { label: "New Folder", run: () => startEdit({ kind: "folder", parent: folder }) }];
  if (entry) {
    items.push("-",
               { label: "Copy", keys: "Ctrl+C", run: () => ops.copy(rels) },
               { label: "Cut", keys: "Ctrl+X", run: () => ops.cut(rels) });
  }
  items.push({ label: "Paste", keys: "Ctrl+V", disabled: !ops.canPaste(), run: () => ops.paste(folder) });
  if (entry) {
    items.push("-",
               { label: "Copy Path", run: () => ops.copyPath(rels) },
               { label: "Copy Relative Path", run: () => ops.copyRelativePath(rels) },
               "-",
               { label: "Rename", keys: "F2", disabled: rels.length !== 1, run: () => startEdit({ kind: "rename", rel: entry.rel }) },
               { label: "Delete", keys: "Delete", run: () => ops.remove(rels) });
  }
  return items;
}

function rowMenu(event, entry) {
  event.preventDefault();
  event.stopPropagation();
  if (!selected.has(entry.rel)) select([entry.rel], entry.rel);
  else focus(entry.rel);
  showMenu(event, menuItems(entry), "File actions");
}

function dragStart(event, entry) {
  // No render here: a drag whose row is replaced under it ends at once.
  if (!selected.has(entry.rel)) {
    selected.clear();
    selected.add(entry.rel);
    anchorRel = entry.rel;
    for (const node of tree.querySelectorAll(".tree-row[data-rel]")) {
      node.setAttribute("aria-selected", String(node.dataset.rel === entry.rel));
    }
  }
  event.dataTransfer.setData(DRAG_TYPE, JSON.stringify(targets(entry.rel)));
  event.dataTransfer.effectAllowed = "move";
  dragging = true;
}

function dragEnd() {
  dragging = false;
  for (const node of tree.querySelectorAll(".drop-target")) node.classList.remove("drop-target");
  tree.classList.remove("drop-target");
  if (renderAfterDrag) {
    renderAfterDrag = false;
    render();
  }
}

function dragOver(event, folder) {
  if (!event.dataTransfer.types.includes(DRAG_TYPE)) return;
  event.preventDefault();
  event.stopPropagation();
  event.dataTransfer.dropEffect = "move";
  for (const node of tree.querySelectorAll(".drop-target")) node.classList.remove("drop-target");
  const node = folder === "." ? tree : tree.querySelector(`[data-rel="${CSS.escape(folder)}"]`);
  if (node) node.classList.add("drop-target");
}

function dropOn(event, folder) {
  if (!event.dataTransfer.types.includes(DRAG_TYPE)) return;
  event.preventDefault();
  event.stopPropagation();
  dragEnd();
  let rels;
  try {
    rels = JSON.parse(event.dataTransfer.getData(DRAG_TYPE));
  } catch {
    return;
  }
  if (Array.isArray(rels)) ops.move(rels.filter((rel) => typeof rel === "string"), folder);
}

function showMessage(text, kind = "") {
  messageNode.textContent = text || "";
  messageNode.dataset.kind = kind;
  messageNode.hidden = !text;
}

// Marks read again shortly after the tree changed: one read for a burst of changes.
function refreshGitSoon() {
  clearTimeout(gitTimer);
  gitTimer = setTimeout(refreshGit, GIT_DELAY_MS);
}

const sameEntries = (a, b) => JSON.stringify(a) === JSON.stringify(b);

// A document's draft kept or dropped (by this window, another one or the host): its row's mark follows.
function draftChanged(params) {
  const rel = relOf(params.path);
  const entry = rel ? entryOf(rel) : null;
  if (!entry || typeof params.unsaved !== "boolean" || Boolean(entry.hasDraft) === params.unsaved) return;
  entry.hasDraft = params.unsaved;
  render();
}

// The project's drafts, all of them (explorer.decorations.updated): a file's row is marked when it holds
// one, a folder's while one is below it.
function draftsChanged(params) {
  const files = new Set(Object.keys(params && params.drafts && typeof params.drafts === "object" ? params.drafts : {}));
  const folders = new Set();
  for (const rel of files) {
    for (let at = rel.lastIndexOf("/"); at > 0; at = rel.lastIndexOf("/", at - 1)) folders.add(rel.slice(0, at));
  }
  let changed = false;
  for (const entries of listings.values()) {
    for (const entry of entries) {
      const marked = (entry.kind === "file" ? files : folders).has(entry.rel);
      if (Boolean(entry.hasDraft) === marked) continue;
      entry.hasDraft = marked;
      changed = true;
    }
  }
  if (changed) render();
}

// The open folders nothing reports on listed again; a folder gone from disk drops out of the tree.
async function poll() {
  if (polling || !channel.connected || document.hidden || !listings.has(".")) return;
  polling = true;
  let changed = false;
  try {
    for (const rel of [...listings.keys()]) {
      if ((rel !== "." && !expanded.has(rel)) || (watched && (rel === "." || storedOpen.has(rel)))) continue;
      let listing;
      try {
        listing = await channel.request("explorer.list", { path: rel });
      } catch (error) {
        // The worker's refusal (the folder is gone) drops it; a lost connection keeps what is shown.
        if (error instanceof RpcError) changed = listings.delete(rel) || changed;
        continue;
      }
      if (!listing || !Array.isArray(listing.entries) || sameEntries(listing.entries, listings.get(rel))) continue;
      listings.set(rel, listing.entries);
      changed = true;
    }
  } finally {
    polling = false;
  }
  if (changed) {
    render();
    refreshGitSoon();
  }
}

// In "poll" mode the page follows the disk itself; with watchexec the worker reports changes, but only
// in the folders it knows to be open, so the page lists the others; "off" follows nothing.
function followWatcher(config) {
  clearInterval(pollTimer);
  pollTimer = null;
  const mode = config && typeof config.mode === "string" ? config.mode : "";
  root.dataset.watcher = mode;
  watched = mode === "watchexec" && config.watchexec_available === true;
  if (mode === "poll" || mode === "watchexec") {
    const every = Number.isInteger(config.poll_interval_ms) && config.poll_interval_ms > 0 ? config.poll_interval_ms : 1500;
    pollTimer = setInterval(poll, every);
  }
}

// What the watcher's state means to a person: nothing while it works, else what failed.
function watcherTrouble(text) {
  watcherNode.textContent = text ? "The file watcher failed: " + text + ". Changes made outside this page may show late." : "";
  watcherNode.hidden = !text;
}

function watcherStatus(status) {
  if (!status || typeof status !== "object") return;
  if (typeof status.mode === "string") root.dataset.watcher = status.mode;
  if (typeof status.error === "string" && status.error) watcherTrouble(status.error);
  else if (status.watching === true || status.mode !== "watchexec") watcherTrouble("");
}

function takeOpenState(openState) {
  if (!openState || !Array.isArray(openState.recents)) return;
  openRels = new Set(openState.recents.filter((entry) => entry && entry.exists !== false)
    .map((entry) => relOf(entry.path, openState.projectPath)).filter(Boolean));
  render();
}

// The open folders the worker stored for the project: shown open, their listings sent with them.
function takeOpenDirs(dirs) {
  storedOpen = new Set((Array.isArray(dirs) ? dirs : []).filter((dir) => typeof dir === "string"));
  for (const dir of storedOpen) expanded.add(dir);
  render();
}

function takeDiagnostics(detail) {
  problems = new Map();
  for (const [path, markers] of Object.entries(detail || {})) {
    const rel = relOf(path);
    if (!rel || !Array.isArray(markers)) continue;
    const count = (name) => markers.filter((marker) => marker && SEVERITY[severityCode(marker)] === name).length;
    const issues = { errors: count("error"), warnings: count("warning") };
    if (issues.errors || issues.warnings) problems.set(rel, issues);
  }
  render();
}

function entryOf(rel) {
  const parent = rel.includes("/") ? rel.slice(0, rel.lastIndexOf("/")) : ".";
  return (listings.get(parent) || []).find((entry) => entry.rel === rel);
}

async function list(rel) {
  try {
    const listing = await channel.request("explorer.list", { path: rel });
    if (listing && Array.isArray(listing.entries)) listings.set(listing.cwd || rel, listing.entries);
  } catch (error) {
    root.dataset.error = error.message;
  }
  render();
}

// The open folders are kept with the layout, per project, and open again after a reload.
const openKey = (project) => "treeOpen:" + project;

function keepOpen() {
  if (projectPath) layoutSet(openKey(projectPath), [...expanded].filter((rel) => rel !== "."));
}

function reopenKept() {
  const kept = layoutGet(openKey(projectPath), []);
  if (!Array.isArray(kept)) return;
  for (const rel of kept) {
    if (typeof rel !== "string" || expanded.has(rel)) continue;
    expanded.add(rel);
    list(rel);
  }
}

async function toggle(entry, open) {
  if (open === undefined) open = !expanded.has(entry.rel);
  if (open) expanded.add(entry.rel);
  else expanded.delete(entry.rel);
  keepOpen();
  render();
  if (open) await list(entry.rel);
}

// A click opens a file and leaves the keyboard in the tree; Enter moves it to the editor.
function activate(entry, { byKey = false } = {}) {
  if (entry.kind === "dir") toggle(entry);
  else if (projectPath) openFile(absolute(entry.rel), { preserveFocus: !byKey });
}

function focus(rel) {
  focusedRel = rel;
  for (const node of tree.querySelectorAll(".tree-row")) node.tabIndex = node.dataset.rel === rel ? 0 : -1;
  const node = tree.querySelector(`[data-rel="${CSS.escape(rel)}"]`);
  if (node) node.focus();
}

const rowOf = (rel) => tree.querySelector(`.tree-row[data-rel="${CSS.escape(rel)}"]`);

// The tree's rows as the keys of a tree move through them (tree_keys.mjs).
const treeRows = {
  isParent: (node) => node.dataset.kind === "dir",
  isOpen: (node) => expanded.has(node.dataset.rel),
  setOpen: (node, open) => toggle(entryOf(node.dataset.rel), open),
  parentOf: (node) => (ops.parentOf(node.dataset.rel) === "." ? null : rowOf(ops.parentOf(node.dataset.rel))),
  activate: (node) => activate(entryOf(node.dataset.rel), { byKey: true }),
  focus: (node) => focus(node.dataset.rel),
  nameOf: (node) => (entryOf(node.dataset.rel) || { name: "" }).name,
};

function onKey(event) {
  const entry = focusedRel ? entryOf(focusedRel) : null;
  const mod = event.ctrlKey || event.metaKey;
  if (event.key === "F2" && entry) startEdit({ kind: "rename", rel: entry.rel });
  else if (event.key === "Delete" && entry) ops.remove(targets(entry.rel));
  else if (mod && event.key.toLowerCase() === "c" && entry) ops.copy(targets(entry.rel));
  else if (mod && event.key.toLowerCase() === "x" && entry) ops.cut(targets(entry.rel));
  else if (mod && event.key.toLowerCase() === "v") ops.paste(folderOf(entry));
  else if (!treeKey(event, [...tree.querySelectorAll(".tree-row[data-rel]")], entry && rowOf(entry.rel), treeRows)) return;
  event.preventDefault();
}

export function mount(node, { onOpenFile, onGitStatus, onGitChanges, editor: editorServices, onFilesChanged = () => {},
                              onShow = () => {} }) {
  root = node;
  editor = editorServices;
  showView = onShow;
  openFile = onOpenFile;
  onChanges = onGitChanges;
  tree = el("div", { className: "tree", attrs: { role: "tree", "aria-label": "Files", "aria-multiselectable": "true",
                                                 tabindex: "-1" }, on: {
    keydown: onKey,
    // Focus that arrives by click or Tab moves the keyboard's place too.
    focusin: (event) => { if (event.target.dataset && event.target.dataset.rel) moveTabStop(event.target); },
    // Below the rows: the project itself.
    contextmenu: (event) => { event.preventDefault(); showMenu(event, menuItems(null), "File actions"); },
    dragover: (event) => dragOver(event, "."),
    dragleave: (event) => { if (event.target === tree) tree.classList.remove("drop-target"); },
    drop: (event) => dropOn(event, "."),
  } });
  messageNode = el("div", { className: "explorer-message", attrs: { role: "alert", hidden: true } });
  ops = fileOps({
    projectPath: () => projectPath,
    relist: (rel) => (rel === "." || listings.has(rel) || expanded.has(rel) ? list(rel) : Promise.resolve()),
    expand: (rel) => {
      if (rel === ".") return;
      expanded.add(rel);
      keepOpen();
    },
    // A folder renamed or moved stays open under its new name, and so do the folders in it.
    moved: (from, to) => {
      for (const rel of [...expanded]) {
        if (rel !== from && !rel.startsWith(from + "/")) continue;
        expanded.delete(rel);
        expanded.add(to + rel.slice(from.length));
        list(to + rel.slice(from.length));
      }
      keepOpen();
    },
    message: showMessage,
    openFile: (path) => openFile(path),
    changed: () => { refreshGitSoon(); onFilesChanged(); },
    focus: () => focusTree(),
  }, editor);
  watcherNode = el("div", { className: "explorer-watcher", attrs: { role: "alert", hidden: true } });
  root.append(watcherNode, messageNode, tree);
  root.dataset.state = "loading";
  // Sent first on every connect: after a reconnect (a restarted worker too) the project's folders
  // shown open are listed again, as the worker replays only the open folders it stored.
  channel.events.on("explorer.project.active.updated", (params) => {
    const same = Boolean(projectPath) && params.path === projectPath;
    projectPath = params.path || null;
    listings.clear();
    decorations = null;
    if (same) {
      for (const rel of expanded) if (rel !== ".") list(rel);
    } else if (projectPath) {
      reopenKept();
    }
  });
  channel.events.on("explorer.list.updated", (listing) => {
    if (listing && Array.isArray(listing.entries)) {
      const rel = listing.cwd || ".";
      const changed = listings.has(rel) && !sameEntries(listings.get(rel), listing.entries);
      listings.set(rel, listing.entries);
      render();
      // A file made or removed on disk changes the marks too, which no notification brings.
      if (changed) refreshGitSoon();
    }
  });
  channel.events.on("explorer.watcher.config.updated", (config) => {
    told.add("watcher");
    followWatcher(config);
  });
  channel.events.on("explorer.navigate", navigate);
  channel.events.on("explorer.watcher.mode.changed", (params) => {
    if (params && typeof params.mode === "string") root.dataset.watcher = params.mode;
  });
  channel.events.on("explorer.watcher.mode.status", watcherStatus);
  channel.events.on("explorer.watcher.error", (error) => {
    watcherTrouble(error && typeof error.message === "string" && error.message ? error.message : "no reason was given");
  });
  channel.events.on("explorer.openState.changed", (openState) => {
    told.add("openState");
    takeOpenState(openState);
  });
  channel.events.on("explorer.activeFile.updated", (params) => {
    told.add("activeFile");
    activeRel = params && typeof params.rel === "string" ? params.rel : null;
    render();
  });
  channel.events.on("explorer.diagnostics.detail", takeDiagnostics);
  editorChannel.events.on("editor.cache.state", draftChanged);
  channel.events.on("explorer.decorations.updated", draftsChanged);
  channel.events.on("explorer.openDirs.updated", (params) => {
    told.add("openDirs");
    takeOpenDirs(params.dirs);
  });
  // A status read for the project before a switch may arrive after it: it is not this project's.
  const ofThisProject = (payload) => !payload || !payload.projectPath || !projectPath ||
    payload.projectPath.replace(/\/+$/, "") === projectPath.replace(/\/+$/, "");
  channel.events.on("explorer.git.decorations.updated", (params) => {
    if (!ofThisProject(params.decorations)) return;
    decorations = params.decorations && typeof params.decorations === "object" ? params.decorations : null;
    render();
  });
  channel.events.on("explorer.git.status.updated", (status) => { if (ofThisProject(status)) onGitStatus(status); });
  // Its key brings the keyboard to the row of the file in front.
  root.addEventListener("view-shown", (event) => {
    if (event.detail && event.detail.focus) focusActiveRow();
  });
}

// The marks read afresh, for a change the page made itself (a save) that no notification reports.
export async function refreshGit() {
  try {
    const [tree, flat] = await Promise.all([channel.request("explorer.git.treeDecorations"),
                                            channel.request("explorer.git.statuses")]);
    if (tree && tree.decorations) decorations = tree.decorations;
    render();
    if (flat && flat.statuses) onChanges(flat.statuses);
  } catch (error) {
    root.dataset.error = error.message;
  }
}

// The tree's first state from the window's boot snapshot: its `explorer_bootstrap` (the stored open
// folders, the watcher's configuration and the file in front) and the project's open state; a part
// the explorer's own notifications have already brought is newer and stays.
export function bootFrom(bootstrap, openState) {
  if (!bootstrap || typeof bootstrap !== "object") return;
  if (!told.has("openDirs") && Array.isArray(bootstrap.open_dirs)) takeOpenDirs(bootstrap.open_dirs);
  if (!told.has("watcher") && bootstrap.watcher_config) followWatcher(bootstrap.watcher_config);
  if (!told.has("openState")) takeOpenState(openState);
  if (!told.has("activeFile")) {
    const active = bootstrap.active_file;
    activeRel = active && typeof active.rel === "string" ? active.rel : null;
    render();
  }
}

export function setProject(path) {
  if (!path || path === projectPath) return;
  projectPath = path;
  reopenKept();
}
