// The explorer panel: the project's tree from "/rpc/explorer" listings, folders listed when first
// expanded, git marks and draft marks as the listings and git notifications carry them, kept fresh by
// the namespace's notifications and by listing again, at the watcher's interval, the open folders
// whose changes nothing reports; arrows and Enter move through it.
import { editor as editorChannel, explorer as channel, RpcError } from "../connection.mjs";
import { el } from "../dom.mjs";

const MARKS = { modified: "M", added: "A", deleted: "D", untracked: "U", renamed: "R", staged: "S",
                staged_modified: "M", conflicted: "C", conflict: "C", ignored: "" };

const listings = new Map();
const expanded = new Set(["."]);
let decorations = null;
let root = null;
let tree = null;
let focusedRel = null;
let openFile = () => {};
let projectPath = null;
let onChanges = () => {};
let pollTimer = null;
let polling = false;
// Whether the worker's file watcher runs; it reports on the root and on the open folders it stored.
let watched = false;
let storedOpen = new Set();
let gitTimer = null;
const GIT_DELAY_MS = 300;

function markOf(entry) {
  const live = decorations ? decorations[entry.rel] : undefined;
  const status = decorations ? (live ? live.gitStatus : "clean") : entry.actualGitStatus || entry.gitStatus;
  return status && status !== "clean" ? status : "";
}

function absolute(rel) {
  return projectPath.replace(/\/+$/, "") + "/" + rel;
}

function row(entry, depth) {
  const isDir = entry.kind === "dir";
  const status = markOf(entry);
  const node = el("div", {
    className: "tree-row",
    attrs: {
      role: "treeitem", "aria-level": depth + 1, "aria-expanded": isDir ? String(expanded.has(entry.rel)) : undefined,
      "data-rel": entry.rel, "data-kind": entry.kind, "data-git": status || undefined,
      "data-draft": entry.hasDraft ? "true" : undefined, tabindex: entry.rel === focusedRel ? "0" : "-1",
    },
    on: { click: () => { focus(entry.rel); activate(entry); } },
  },
  el("span", { className: "tree-twisty", text: isDir ? (expanded.has(entry.rel) ? "▾" : "▸") : "" }),
  el("span", { className: "tree-name", text: entry.name }),
  el("span", { className: "tree-draft", text: entry.hasDraft ? "●" : "", attrs: { title: entry.hasDraft ? "unsaved draft" : undefined } }),
  el("span", { className: "tree-git", text: status ? (MARKS[status] ?? status[0].toUpperCase()) : "",
               attrs: { title: status || undefined } }));
  node.style.paddingLeft = 0.5 + depth * 0.9 + "rem";
  return node;
}

function rows(rel, depth, out) {
  for (const entry of listings.get(rel) || []) {
    if (entry.name === ".git") continue;  // git's own store is no file of the project
    out.push(row(entry, depth));
    if (entry.kind === "dir" && expanded.has(entry.rel) && listings.has(entry.rel)) rows(entry.rel, depth + 1, out);
  }
  return out;
}

function render() {
  if (!tree) return;
  const hadFocus = tree.contains(document.activeElement);
  const out = rows(".", 0, []);
  if (!focusedRel && out.length) focusedRel = out[0].dataset.rel;
  tree.replaceChildren(...out);
  root.dataset.state = listings.has(".") ? "ready" : "loading";
  const current = tree.querySelector(`[data-rel="${CSS.escape(focusedRel || "")}"]`);
  if (current) current.tabIndex = 0;
  if (hadFocus && current) current.focus();
}

// Marks read again shortly after the tree changed: one read for a burst of changes.
function refreshGitSoon() {
  clearTimeout(gitTimer);
  gitTimer = setTimeout(refreshGit, GIT_DELAY_MS);
}

const sameEntries = (a, b) => JSON.stringify(a) === JSON.stringify(b);

function relOf(path) {
  const prefix = projectPath ? projectPath.replace(/\/+$/, "") + "/" : null;
  return prefix && typeof path === "string" && path.startsWith(prefix) ? path.slice(prefix.length) : null;
}

// A document's draft kept or dropped (by this window, another one or the host): its row's mark follows.
function draftChanged(params) {
  const rel = relOf(params.path);
  const entry = rel ? entryOf(rel) : null;
  if (!entry || typeof params.unsaved !== "boolean" || Boolean(entry.hasDraft) === params.unsaved) return;
  entry.hasDraft = params.unsaved;
  render();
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

async function toggle(entry, open) {
  if (open === undefined) open = !expanded.has(entry.rel);
  if (open) expanded.add(entry.rel);
  else expanded.delete(entry.rel);
  render();
  if (open) await list(entry.rel);
}

function activate(entry) {
  if (entry.kind === "dir") toggle(entry);
  else if (projectPath) openFile(absolute(entry.rel));
}

function focus(rel) {
  focusedRel = rel;
  for (const node of tree.querySelectorAll(".tree-row")) node.tabIndex = node.dataset.rel === rel ? 0 : -1;
  const node = tree.querySelector(`[data-rel="${CSS.escape(rel)}"]`);
  if (node) node.focus();
}

function onKey(event) {
  const visible = [...tree.querySelectorAll(".tree-row")];
  const index = visible.findIndex((node) => node.dataset.rel === focusedRel);
  const entry = focusedRel ? entryOf(focusedRel) : null;
  if (event.key === "ArrowDown" && index < visible.length - 1) focus(visible[index + 1].dataset.rel);
  else if (event.key === "ArrowUp" && index > 0) focus(visible[index - 1].dataset.rel);
  else if (event.key === "ArrowRight" && entry && entry.kind === "dir") {
    if (!expanded.has(entry.rel)) toggle(entry, true);
    else if (index < visible.length - 1) focus(visible[index + 1].dataset.rel);
  } else if (event.key === "ArrowLeft" && entry) {
    if (entry.kind === "dir" && expanded.has(entry.rel)) toggle(entry, false);
    else if (entry.rel.includes("/")) focus(entry.rel.slice(0, entry.rel.lastIndexOf("/")));
  } else if (event.key === "Enter" && entry) activate(entry);
  else return;
  event.preventDefault();
}

export function mount(node, { onOpenFile, onGitStatus, onGitChanges }) {
  root = node;
  openFile = onOpenFile;
  onChanges = onGitChanges;
  tree = el("div", { className: "tree", attrs: { role: "tree", "aria-label": "Files" }, on: {
    keydown: onKey,
    // Focus that arrives by click or Tab moves the keyboard's place too.
    focusin: (event) => { if (event.target.dataset && event.target.dataset.rel) focusedRel = event.target.dataset.rel; },
  } });
  root.append(tree);
  root.dataset.state = "loading";
  channel.events.on("explorer.project.active.updated", (params) => {
    projectPath = params.path || null;
    listings.clear();
    decorations = null;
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
  channel.events.on("explorer.watcher.config.updated", followWatcher);
  editorChannel.events.on("editor.cache.state", draftChanged);
  channel.events.on("explorer.openDirs.updated", (params) => {
    storedOpen = new Set((params.dirs || []).filter((dir) => typeof dir === "string"));
    for (const dir of storedOpen) expanded.add(dir);
    render();
  });
  channel.events.on("explorer.git.decorations.updated", (params) => {
    decorations = params.decorations && typeof params.decorations === "object" ? params.decorations : null;
    render();
  });
  channel.events.on("explorer.git.status.updated", (status) => onGitStatus(status));
  // A reconnect brings the bootstrap again; folders open before stay open.
  channel.events.on("connect", ({ reconnect }) => {
    if (reconnect) for (const rel of expanded) if (rel !== "." && !listings.has(rel)) list(rel);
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

export function setProject(path) {
  if (path && path !== projectPath) projectPath = path;
}
