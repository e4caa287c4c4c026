// The explorer panel: the project's tree from "/rpc/explorer" listings, folders listed when first
// expanded, git marks and draft marks as the listings and git notifications carry them, kept fresh by
// the namespace's notifications; arrows and Enter move through it.
import { explorer as channel } from "./connection.mjs";
import { el } from "./dom.mjs";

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
      listings.set(listing.cwd || ".", listing.entries);
      render();
    }
  });
  channel.events.on("explorer.openDirs.updated", (params) => {
    for (const dir of params.dirs || []) if (typeof dir === "string") expanded.add(dir);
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
