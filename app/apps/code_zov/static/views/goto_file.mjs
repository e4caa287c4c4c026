// Go to file (Ctrl+P): the project's files (what git ignores left out) by a fuzzy match of what is
// typed, recently opened files first; Enter opens, "name:N" goes to line N. The list of paths is
// loaded once from the server's file search and filtered in the page on every keystroke; it is
// loaded again after files change. An Enter before the list for what is typed opens what it names
// once that can be told, the keyboard waiting for the file meanwhile.
import { explorer as channel, onWorkerState, workerAwayWords } from "../connection.mjs";
import { fuzzyMatch } from "../fuzzy.mjs";
import { pick } from "../quick_pick.mjs";
import { focusClaim } from "./editor/focus_claim.mjs";
import { makeIndex, parseQuery, rank } from "./goto_file/rank.mjs";

// The most one file search answers; a folder with more is listed folder by folder.
const PAGE = 10_000;
const LOAD_TIMEOUT_MS = 300_000;
// A list older than this is loaded again, in the background, when go to file opens.
const FRESH_MS = 30_000;
// Dot folders are listed, but never a repository's own.
const LEFT_OUT = ["**/.git", "**/.git/**"];
// Folders listed at the same time while the index loads.
const PARALLEL = 4;

let services = null;
let index = null;
let loading = null;
let stale = false;
let shownProject = null;
let openPick = null;
let loadError = null;
let loadedAt = 0;
// Settles with the project once the page knows it: Go to File asked for while the page starts waits for it.
let projectKnown = null;
let projectShown = null;

function request(path, extra = {}) {
  return channel.request("explorer.search.files", { path, query: "", maxResults: PAGE, includeHidden: true,
                                                    excludePatterns: LEFT_OUT, ...extra }, LOAD_TIMEOUT_MS);
}

// Every file under `folder` ("." or a relative path), into `out`.
async function collect(folder, out) {
  const prefix = folder === "." ? "" : folder + "/";
  const all = await request(folder);
  if (!all.truncated) {
    for (const rel of all.files) out.push(prefix + rel);
    return;
  }
  // Too many for one answer: the folder's own entries, then each subfolder on its own.
  const own = await request(folder, { excludePatterns: [...LEFT_OUT, "*/**"] });
  for (const rel of own.files) out.push(prefix + rel);
  const folders = own.folders.map((rel) => prefix + rel);
  const next = async () => {
    while (folders.length) await collect(folders.shift(), out);
  };
  await Promise.all(Array.from({ length: PARALLEL }, next));
}

export function loadIndex() {
  if (loading) return loading;
  const project = services.project.path;
  const started = performance.now();
  stale = false;
  loadError = null;
  loading = (async () => {
    const paths = [];
    await collect(".", paths);
    paths.sort();
    if (project === services.project.path) {
      index = makeIndex(paths);
      loadedAt = Date.now();
      // Two filterings now, while the list loads anyway: the first keystrokes then find the code compiled,
      // both for the whole list and for the matches of a keystroke before (alone that took the second
      // keystroke three times the others').
      rank(index, "e");
      rank(index, "es");
      document.body.dataset.gotoIndexMs = String(Math.round(performance.now() - started));
      document.body.dataset.gotoIndexSize = String(paths.length);
    }
    return index;
  })().finally(() => {
    loading = null;
  });
  return loading;
}

// The list loaded, or why it could not be, said in its place.
function listed() {
  return loadIndex().catch((error) => {
    loadError = "The project's files could not be listed: " + error.message;
  });
}

// Files were made, moved or removed: the next go to file loads the list again.
export function filesChanged() {
  stale = true;
}

// What stands in the list while it loads: the list waits for a worker that is away, and says so.
function loadingItem() {
  const away = !channel.connected && workerAwayWords();
  return { label: away ? `${away}: the project's files are listed when it is back.` : "Loading the project's files…", value: null,
           pending: true };
}

function items(query) {
  if (!index) return [loadError ? { label: loadError, value: null } : loadingItem()];
  const { name, line } = parseQuery(query);
  const started = performance.now();
  const recent = services.editor.recentPaths().map((path) => relativeOf(path)).filter(Boolean);
  const found = rank(index, name, recent).map((rel) => {
    const match = fuzzyMatch(name, rel);
    return { label: rel, indexes: match ? match.indexes : [], detail: recent.includes(rel) ? "recently opened" : "",
             value: { rel, line } };
  });
  document.body.dataset.gotoFilterMs = (performance.now() - started).toFixed(1);
  return found.length ? found : [{ label: "No matching files", value: null }];
}

function relativeOf(path) {
  const prefix = services.project.path.replace(/\/+$/, "") + "/";
  return path.startsWith(prefix) ? path.slice(prefix.length) : null;
}

function open({ rel, line }, claim = focusClaim()) {
  const path = services.project.path.replace(/\/+$/, "") + "/" + rel;
  if (line) services.editor.jumpToLine(path, line);
  else services.editor.openFile(path, null, { claim });
}

// `name`, when it is the path of a file of the project, as its folder's listing tells (no list needed).
async function exactFile(name) {
  if (!name || name.endsWith("/")) return null;
  const folder = name.includes("/") ? name.slice(0, name.lastIndexOf("/")) : ".";
  const listing = await channel.request("explorer.list", { path: folder }).catch(() => null);
  const entries = listing && Array.isArray(listing.entries) ? listing.entries : [];
  return entries.some((entry) => entry.rel === name && entry.kind !== "dir") ? name : null;
}

// Enter before the list for `query` came: the keyboard waits in the editor for the file the query
// names, an exact path at once, else the list's first match once it is loaded. A query that names
// nothing opens Go to File again, saying so, with what was typed meanwhile after it.
async function openWhenKnown(query) {
  services.editor.expectOpen();
  const claim = focusClaim();
  const project = services.project.path || await projectShown;
  const { name, line } = parseQuery(query);
  let rel = await exactFile(name);
  if (!rel) {
    if (!index) await listed();
    const [first] = items(query);
    rel = first && first.value ? first.value.rel : null;
  }
  if (project !== services.project.path) return;
  if (rel) open({ rel, line }, claim);
  else if (claim()) show({ value: query + services.editor.takeTypedAhead(), note: loadError || `No file matches “${query.trim()}”.` });
}

// While the page starts, before it knows its project, the box opens at once and lists the files once
// the project is known; in a window without a project there is nothing to go to.
function show({ value = "", note = "" } = {}) {
  if (!services.project.path && services.project.told) return;
  openPick = pick({
    label: "Go to file",
    placeholder: "File name (add :N for a line)",
    value,
    note,
    selected: !note,
    items,
    onPick: (item) => open(item.value),
    onEarlyEnter: openWhenKnown,
    onClose: () => { openPick = null; },
  });
  if (services.project.path && (!index || stale || Date.now() - loadedAt > FRESH_MS)) listInto(openPick);
}

// The list loaded (again), then shown in `picker` while it is still open.
function listInto(picker) {
  listed().then(() => { if (openPick === picker) picker.refresh(); });
}

export function mount(given) {
  services = given;
  projectShown = new Promise((resolve) => { projectKnown = resolve; });
  services.commands.register({ id: "file.goto", title: "Go to File…", keys: ["Ctrl+P"], front: "leave",
                               run: () => show() });
  services.project.onChange((project) => {
    projectKnown(project);
    if (project === shownProject) return;
    shownProject = project;
    index = null;
    stale = false;
    // Opened while the page started: its list comes now.
    if (openPick) listInto(openPick);
  });
  channel.events.on("explorer.list.updated", filesChanged);
  onWorkerState(() => { if (openPick && !index) openPick.refresh(); });
}
