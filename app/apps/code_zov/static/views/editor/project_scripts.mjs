// The project's scripts for the page's script workers, which stand in for a language back end: the
// project's own JavaScript and TypeScript files, its configs (tsconfig.json and jsconfig.json, with
// the files they extend and the configs they reference) and package.json files, and the declarations of the packages it uses (those
// of node_modules/@types, and of each package its files import, with the package.json that names
// them), read in the background once the window's tabs are drawn, within SCRIPT_LIMITS, and given to
// the workers as Monaco's extra libraries: the configs first, so that the open files are checked with
// their options while the rest is read. The file watcher's reports ("explorer.files.changed") keep
// them current; an open document is the workers' text of its file, whatever is kept here.
// Files are listed by the worker's file search (git's ignore rules kept for the project's own files)
// and read one request each through the explorer's disk read, which confines them to the project.
import { explorer } from "../../connection.mjs";
import { plural } from "../../plural.mjs";
import { CONFIG, CONFIG_FILES, CONFIG_LIMITS, extendedCandidates, packageConfig, referencedConfigs } from "./script_configs.mjs";

// What the workers are given at most, the project's own files first.
export const SCRIPT_LIMITS = { files: 2000, bytes: 16 * 1024 * 1024 };
const SOURCES = ["js", "jsx", "mjs", "cjs", "ts", "tsx", "mts", "cts"].map((suffix) => "**/*." + suffix);
const MANIFESTS = ["**/package.json"];
const DECLARATIONS = ["**/*.d.ts", "**/*.d.mts", "**/*.d.cts", ...MANIFESTS];
const SCRIPT = /\.(?:[cm]?[jt]sx?)$/;
const LISTED_AT_MOST = 100_000;
const READS_AT_ONCE = 4;
// What a file imports or references by a package's name.
const IMPORT = /(?:\bfrom\s*|\bimport\s*\(\s*|\brequire\s*\(\s*|\bimport\s+|<reference\s+types\s*=\s*)["']([^"'\s]+)["']/g;
// A part of a package's name ("@scope/name"); a relative path, a URL or "node:fs" is none.
const PACKAGE_PART = /^@?[a-z0-9][\w.~-]*$/i;

let monaco = null;
let root = null;
let statusItem = null;
let ready = false;
// The files given to the workers: path to text.
const texts = new Map();
let bytes = 0;
// Script files found that the limits left out, by path.
const leftOut = new Set();
// The configs held and the files their chains extend.
const configs = new Set();
// How far the reading of the project is: files read of those to read, while it is first read.
const progress = { read: 0, total: 0 };
// What the workers were last given: path to [text, its libraries' disposables].
const given = new Map();
// The first reading of the project; the watcher's changes are taken after it, in turn.
let known = null;
let changes = Promise.resolve();

const absolute = (rel) => (rel === "." ? root : root + "/" + rel);
const inside = (path, folder) => path === folder || path.startsWith(folder + "/");

function utf8Length(text) {
  return /^[\x00-\x7f]*$/.test(text) ? text.length : new TextEncoder().encode(text).length;
}

// The paths the file search finds under `rel` (a folder of the project), or none when it cannot.
async function list(rel, includePatterns, { ignored = false } = {}) {
  try {
    const found = await explorer.request("explorer.search.files", {
      path: rel, query: "", maxResults: LISTED_AT_MOST, includeHidden: false, useIgnoreFiles: !ignored,
      includePatterns, excludePatterns: ["**/node_modules/**", "**/.git/**"] });
    return (found && Array.isArray(found.files) ? found.files : []).map((file) => absolute(rel === "." ? file : rel + "/" + file));
  } catch {
    return [];
  }
}

// The file's text on disk; null when it is gone or cannot be read (over the read's own size limit too).
async function read(path) {
  try {
    const disk = await explorer.request("explorer.file.diskText", { path });
    return disk && disk.exists && typeof disk.content === "string" ? disk.content : null;
  } catch {
    return null;
  }
}

function forget(path) {
  if (!texts.has(path)) return;
  bytes -= utf8Length(texts.get(path));
  texts.delete(path);
}

// Takes the file's text when the limits leave room for it (a file already held always has).
function take(path, text) {
  const size = utf8Length(text);
  const held = texts.has(path) ? utf8Length(texts.get(path)) : 0;
  if ((!held && texts.size >= SCRIPT_LIMITS.files) || bytes - held + size > SCRIPT_LIMITS.bytes) {
    leftOut.add(path);
    return false;
  }
  texts.set(path, text);
  bytes += size - held;
  leftOut.delete(path);
  return true;
}

// Reads `paths` a few at a time; answers the texts taken.
async function readAll(paths) {
  const taken = [];
  let next = 0;
  progress.total += paths.length;
  showSoon();
  const reader = async () => {
    while (next < paths.length) {
      const path = paths[next++];
      if (!texts.has(path) && (texts.size >= SCRIPT_LIMITS.files || bytes >= SCRIPT_LIMITS.bytes)) {
        leftOut.add(path);
      } else {
        const text = await read(path);
        if (text === null) forget(path);
        else if (take(path, text)) taken.push(text);
      }
      progress.read += 1;
      showSoon();
    }
  };
  await Promise.all(Array.from({ length: READS_AT_ONCE }, reader));
  return taken;
}

// The packages `text` imports by name ("@scope/name" or "name"; a Node built-in's types are @types/node's).
function importedPackages(text) {
  const names = new Set();
  for (const [, specifier] of text.matchAll(IMPORT)) {
    const scoped = specifier.startsWith("@");
    const parts = specifier.split("/").slice(0, scoped ? 2 : 1);
    if (parts.length === (scoped ? 2 : 1) && parts.every((part) => PACKAGE_PART.test(part))) names.add(parts.join("/"));
  }
  return names;
}

// The declarations of every @types package (TypeScript takes them all), then of each package the
// project's files import, then of those the declarations read import, while the limits leave room.
async function readDeclarations() {
  const types = await readPackage("@types");
  const asked = new Set();
  const queue = [];
  const ask = (found) => {
    for (const text of found) {
      for (const name of importedPackages(text)) {
        if (!asked.has(name)) queue.push(name);
        asked.add(name);
      }
    }
  };
  ask([...texts.entries()].filter(([path]) => !path.includes("/node_modules/")).map(([, text]) => text));
  ask(types);
  while (queue.length && texts.size < SCRIPT_LIMITS.files && bytes < SCRIPT_LIMITS.bytes) {
    ask(await readPackage(queue.shift()));
  }
}

// Reads the files the chains of the configs at `paths` (read already) extend and the configs they
// reference, down to CONFIG_LIMITS.depth; a file met again (a cycle, or a base two configs share) is
// followed once.
async function readChains(paths) {
  // A config too long to be one is none.
  for (const path of paths) if ((texts.get(path)?.length ?? 0) > CONFIG_LIMITS.bytes) forget(path);
  const reads = new Map(paths.map((path) => [path, texts.get(path) ?? null]));
  const followed = new Set();
  let level = paths.filter((path) => texts.has(path));
  for (let depth = 0; depth <= CONFIG_LIMITS.depth && level.length; depth++) {
    const next = [];
    for (const path of level) {
      if (followed.has(path)) continue;
      followed.add(path);
      configs.add(path);
      if (depth === CONFIG_LIMITS.depth) continue;
      for (const places of extendedCandidates(path, texts.get(path), root)) {
        const found = await readExtended(places, reads);
        if (found) next.push(found);
      }
      for (const referenced of referencedConfigs(path, texts.get(path), root)) {
        if ((await readOnce(referenced, reads)) !== null) next.push(referenced);
      }
    }
    level = next;
  }
}

// The first of `places` (where an entry of "extends" may lie) that is a file, read and held; null when
// none is.
async function readExtended(places, reads) {
  for (const place of places) {
    const path = place.packageFolder
      ? packageConfig(place.packageFolder, await readOnce(place.packageFolder + "/package.json", reads), root)
      : place.file;
    if (path && (await readOnce(path, reads)) !== null) return path;
  }
  return null;
}

// The text of `path`, read once in a pass over the chains (`reads`: path to its text, null when it is
// none or too long), and held.
async function readOnce(path, reads) {
  if (!reads.has(path)) {
    const text = texts.get(path) ?? await read(path);
    reads.set(path, text !== null && text.length <= CONFIG_LIMITS.bytes && take(path, text) ? text : null);
  }
  return reads.get(path);
}

// A package's declaration files with its package.json; none of a package that has no declarations.
async function readPackage(name) {
  const found = await list("node_modules/" + name, DECLARATIONS, { ignored: true });
  if (!found.some((path) => !path.endsWith("/package.json"))) return [];
  return readAll(found.filter((path) => !texts.has(path)));
}

// A file's name for the workers: the project's URI (as an open document's name has it) and the path
// below it as written, the way TypeScript joins a folder's name and an import ("@types/x", a scope).
function libraryKey(path) {
  return monaco.Uri.file(root).toString() + path.slice(root.length);
}

// The workers get what changed since they were last given the files, in one go: each change of the
// extra libraries sends them all to a running worker, and has Monaco check every open document again.
// A file open in an editor is the editor's text for the worker of its language: its new text on disk
// (a save) waits until the editor lets it go.
function give() {
  const scripts = monaco.languages.typescript;
  const shown = (path) => monaco.editor.getModel(monaco.Uri.file(path)) !== null;
  for (const [path, [text, disposables]] of given) {
    if (texts.get(path) === text || (texts.has(path) && shown(path))) continue;
    for (const disposable of disposables) disposable.dispose();
    given.delete(path);
  }
  for (const [path, text] of texts) {
    if (given.has(path)) continue;
    const key = libraryKey(path);
    given.set(path, [text, [scripts.javascriptDefaults.addExtraLib(text, key), scripts.typescriptDefaults.addExtraLib(text, key)]]);
  }
  show();
}

function show() {
  if (!statusItem) return;
  const held = texts.size;
  const all = held + leftOut.size;
  // A project without scripts (or not read yet) is not said to have none.
  statusItem.hidden = ready && all === 0;
  statusItem.dataset.state = ready ? "ready" : "loading";
  statusItem.dataset.limited = String(leftOut.size > 0);
  statusItem.dataset.files = String(held);
  if (!ready) {
    const { read: done, total } = progress;
    statusItem.textContent = total ? `Loading scripts: ${done.toLocaleString("en")} of ${total.toLocaleString("en")}`
      : "Loading scripts…";
    statusItem.title = "Reading the project's script files for Go to Definition and the references" +
      (total ? `: ${done.toLocaleString("en")} of the ${plural(total, "file")} found so far read.` : ".");
  } else if (leftOut.size) {
    statusItem.textContent = `Scripts: ${held.toLocaleString("en")} of ${all.toLocaleString("en")} files`;
    statusItem.title = `Go to Definition and the references know ${plural(held, "script file")} of the project's ` +
      `${all.toLocaleString("en")}: they read at most ${SCRIPT_LIMITS.files.toLocaleString("en")} files and ` +
      `${SCRIPT_LIMITS.bytes / 1024 / 1024} MiB.`;
  } else {
    statusItem.textContent = `Scripts: ${plural(held, "file")}`;
    statusItem.title = `Go to Definition and the references know the project's ${plural(held, "script file")}.`;
  }
}

// The status shown once per frame while files are read one after another.
let showing = false;
function showSoon() {
  if (showing) return;
  showing = true;
  requestAnimationFrame(() => {
    showing = false;
    show();
  });
}

// The project's files read afresh (the first time, or after the connection was lost and changes
// may have gone untold).
async function readProject() {
  const [found, manifests, sources] = await Promise.all([CONFIG_FILES, MANIFESTS, SOURCES].map((patterns) => list(".", patterns)));
  const listed = new Set([...found, ...manifests, ...sources]);
  for (const path of [...texts.keys()]) if (!path.includes("/node_modules/") && !listed.has(path)) forget(path);
  for (const path of [...leftOut]) if (!listed.has(path)) leftOut.delete(path);
  configs.clear();
  await readAll(found);
  await readChains(found);
  await readAll(manifests);
  give();
  await readAll(sources);
  give();
  await readDeclarations();
  give();
}

// A report of the watcher: project-relative paths created, changed and deleted (a deleted folder takes
// its files with it). A script that is gone by the time it is read was deleted.
async function follow({ created = [], changed = [], deleted = [] }) {
  for (const rel of deleted) {
    const path = absolute(rel);
    for (const held of [...texts.keys(), ...leftOut]) {
      if (inside(held, path)) {
        forget(held);
        leftOut.delete(held);
      }
    }
  }
  // The project's own scripts, configs and package.json files; a package's files and the other files
  // of a config's chain only as held already (git's ignore rules keep node_modules from the watcher
  // where the project says so). A config that changed may extend other files now.
  const own = (path) => !path.includes("/node_modules/") &&
    (SCRIPT.test(path) || CONFIG.test(path) || path.endsWith("/package.json"));
  const touched = [...new Set([...created, ...changed])].map(absolute)
    .filter((path) => texts.has(path) || configs.has(path) || own(path));
  await readAll(touched);
  const chains = touched.filter((path) => CONFIG.test(path) || configs.has(path));
  if (chains.length) await readChains(chains);
  give();
}

// Starts reading `project`'s scripts; `statusBar` shows how many the workers know.
export function startProjectScripts({ monaco: api, project, statusBar }) {
  if (known || !project) return known;
  monaco = api;
  root = project.replace(/\/+$/, "");
  statusItem = statusBar.addItem({ id: "scripts", label: "The project's script files the script workers know" });
  show();
  known = readProject().catch((error) => console.warn("the project's scripts could not be read:", error))
    .then(() => {
      ready = true;
      show();
    });
  const inTurn = (work) => {
    changes = changes.then(() => known).then(work).catch((error) => console.warn("a change of the project's scripts was not taken:", error));
  };
  explorer.events.on("explorer.files.changed", (reported) => inTurn(() => follow(reported || {})));
  explorer.events.on("connect", ({ reconnect }) => { if (reconnect) inTurn(readProject); });
  monaco.editor.onWillDisposeModel((model) => {
    if (model.uri.scheme === "file" && texts.has(model.uri.path)) setTimeout(give, 0);
  });
  return known;
}

// Settles once the project's scripts were first read (at once when they are not being read).
export function whenKnown() {
  return known || Promise.resolve();
}

// Whether the project's scripts are being read for the first time (what the workers answer from
// before then lacks the files not read yet).
export function scriptsLoading() {
  return known !== null && !ready;
}

// How many of the project's script files the limits left out (files the workers know nothing of).
export function scriptsLeftOut() {
  return leftOut.size;
}

// `path` as the person knows it: from the project's root, when it is inside.
export function projectPath(path) {
  return root && path.startsWith(root + "/") ? path.slice(root.length + 1) : path;
}

// The text of a project file the workers were given, or null.
export function projectText(path) {
  return texts.get(path) ?? null;
}
