// The code inspector: the references, the implementations or the calls of the name under the cursor,
// or the symbols (the declarations) of the file in front. The page asks the UI host
// ("ui.host.codeInspector.command"), which hands the query to this window's editors
// ("editor.codeInspector.command"); the editor answers it with its own language workers, which know
// the project's scripts (editor/project_scripts.mjs) and this window's open documents, publishes the
// result ("editor.codeInspector.publish") and the panel shows it, each result a link to its line.
import { editor as editorChannel, ui } from "../connection.mjs";
import { baseName, el } from "../dom.mjs";
import { plural } from "../plural.mjs";
import { whenKnown } from "./editor/project_scripts.mjs";
import { notAll, placeOf, scriptWorker } from "./editor/script_navigation.mjs";

// The languages whose workers answer the queries.
const SCRIPT_LANGUAGES = ["javascript", "typescript"];

let root = null;
let status = null;
let list = null;
let services = null;
let requests = 0;
let revision = 0;

function say(text) {
  status.textContent = text;
}

// What each mode the panel asks for finds, and what it says of its count.
const MODES = {
  references: { name: "references", looking: "Looking for references…",
                found: (count) => plural(count, "reference"), none: "No references found." },
  implementations: { name: "implementations", looking: "Looking for implementations…",
                     found: (count) => plural(count, "implementation"), none: "No implementations found." },
  callHierarchy: { name: "calls", looking: "Looking for calls…", found: (count) => plural(count, "call"),
                   none: "No calls found." },
  symbols: { name: "symbols", looking: "Looking for symbols…", found: (count) => plural(count, "symbol"),
             none: "No symbols found." },
};

async function inspect(mode) {
  const target = services.editor.cursor();
  services.layout.showPanel("inspector");
  if (!target) {
    say(mode === "symbols" ? "Open a file first." : "Put the cursor on a name in a file first.");
    return;
  }
  say(MODES[mode].looking);
  list.replaceChildren();
  try {
    await ui.request("ui.host.codeInspector.command", { command: "run", mode, target,
                                                        requestId: "inspect_" + ++requests });
  } catch (error) {
    say("The code inspector could not run: " + error.message + ".");
  }
}

// Spans of the script workers' answers (`fileName`, `start`, and for a call the `caller` making it) as one
// node per file with its matches, in file order, each said as its line is; spans in files neither of the
// project nor open here (the workers' own libraries) are left out.
function byFile(spans) {
  const files = new Map();
  for (const span of spans) {
    const place = placeOf(span.fileName, span.start);
    if (!place) continue;
    const { path } = place;
    if (!files.has(path)) files.set(path, { path, label: baseName(path), matches: [] });
    const line = place.text.trim();
    files.get(path).matches.push({ line: place.line, column: place.column,
                                   text: span.caller ? `${span.caller}: ${line}` : line });
  }
  for (const file of files.values()) file.matches.sort((a, b) => a.line - b.line || a.column - b.column);
  return [...files.values()].sort((a, b) => a.path.localeCompare(b.path));
}

const located = (found) => (found || []).map((entry) => ({ fileName: entry.fileName, start: entry.textSpan.start }));

// What the script workers find at the cursor: the references and the implementations of the name, and
// the calls of the function, as { spans, short }, `short` why the references may not be all of them.
const AT_CURSOR = {
  async references(worker, file, offset) {
    const found = await worker.getReferencePlaces(file, offset);
    return { spans: located(found.places), short: notAll(found) };
  },
  async implementations(worker, file, offset) {
    return { spans: located(await worker.getImplementationAtPosition(file, offset)) };
  },
  async callHierarchy(worker, file, offset) {
    const calls = (await worker.getIncomingCallsAtPosition(file, offset)) || [];
    return { spans: calls.flatMap(({ from, fromSpans }) => fromSpans.map((span) => ({
      fileName: from.file, start: span.start, caller: from.name }))) };
  },
};

// The file's declarations as the script workers outline it, nested ones too, in line order, each as "kind name".
async function symbols(model) {
  const worker = await scriptWorker(model);
  const outline = await worker.getNavigationTree(model.uri.toString());
  const matches = [];
  const walk = (item) => {
    for (const child of (item && item.childItems) || []) {
      const span = child.nameSpan || (child.spans && child.spans[0]);
      if (span) {
        const at = model.getPositionAt(span.start);
        matches.push({ line: at.lineNumber, column: at.column, text: `${child.kind} ${child.text}` });
      }
      walk(child);
    }
  };
  walk(outline);
  matches.sort((a, b) => a.line - b.line || a.column - b.column);
  const path = model.uri.path;
  return matches.length ? [{ path, label: baseName(path), matches }] : [];
}

async function atCursor(model, mode, target) {
  const worker = await scriptWorker(model);
  const offset = model.getOffsetAt({ lineNumber: target.line, column: target.column });
  const { spans, short } = await AT_CURSOR[mode](worker, model.uri.toString(), offset);
  return { tree: byFile(spans), short };
}

async function publish(projection) {
  render(projection);
  try {
    await editorChannel.request("editor.codeInspector.publish", projection);
  } catch (error) {
    console.warn("the code inspector's result could not be published:", error);
  }
}

async function run(command) {
  if (!command || command.command !== "run") return;
  const target = command.target && typeof command.target === "object" ? command.target : {};
  const base = { revision: ++revision, requestId: command.requestId || "", requestSequence: revision,
                 mode: command.mode, target };
  await publish({ ...base, status: "loading", summary: {}, tree: [], error: null });
  const monaco = await services.editor.monaco();
  const model = typeof target.path === "string" ? monaco.editor.getModel(monaco.Uri.file(target.path)) : null;
  if (!MODES[command.mode] || !model || !SCRIPT_LANGUAGES.includes(model.getLanguageId())) {
    await publish({ ...base, status: "unsupported", summary: {}, tree: [], error: null });
    return;
  }
  try {
    // The whole project's answer: the project's scripts are read first when they are being read.
    await whenKnown();
    if (model.isDisposed()) throw new Error("the file was closed");
    const { tree, short } = command.mode === "symbols" ? { tree: await symbols(model) }
      : await atCursor(model, command.mode, target);
    const count = tree.reduce((sum, file) => sum + file.matches.length, 0);
    // `partial`: why the list is not all of them, said with it.
    const summary = { [command.mode]: count, files: tree.length, ...(short && { partial: short }) };
    await publish({ ...base, status: count ? "ready" : "empty", summary, tree, error: null });
  } catch (error) {
    await publish({ ...base, status: "error", summary: {}, tree: [], error: String(error && error.message || error) });
  }
}

function render(projection) {
  root.dataset.status = projection.status;
  const mode = MODES[projection.mode] ? projection.mode : "references";
  const summary = projection.summary || {};
  const count = summary[mode] || 0;
  const files = plural(summary.files || 0, "file");
  say({ loading: MODES[mode].looking, empty: MODES[mode].none,
        unsupported: "The code inspector answers in JavaScript and TypeScript files.",
        error: `The ${MODES[mode].name} could not be found: ${projection.error}.`,
        ready: typeof summary.partial === "string"
          ? `Only some of the ${MODES[mode].name} (${count} in ${files}): ${summary.partial}`
          : `${MODES[mode].found(count)} in ${files}.` }[projection.status] || "");
  list.replaceChildren(...(projection.tree || []).map((file) => el("li", { attrs: { "data-path": file.path } },
    el("div", { className: "inspector-file", text: file.label, attrs: { title: file.path } }),
    el("ul", { className: "list" }, ...file.matches.map((match) => el("li", {},
      el("button", { className: "link inspector-match", text: `${match.line}: ${match.text}`,
                     attrs: { type: "button", "aria-label": `${file.label} line ${match.line}: ${match.text}` },
                     on: { click: () => services.editor.openFile(file.path, { line: match.line, column: match.column }) } })))))));
}

// The last result any window published, from the window's boot snapshot, when it is of a file of
// `project` (the app keeps it across a project switch); one still loading was asked by a window that is
// gone (this one, reloaded) and never settles.
export function bootFrom(projection, project) {
  if (!projection || typeof projection !== "object" || projection.status === "loading" || revision > 0) return;
  const path = projection.target && projection.target.path;
  if (!project || typeof path !== "string" || !path.startsWith(project.replace(/\/+$/, "") + "/")) return;
  revision = Number.isInteger(projection.revision) ? projection.revision : 0;
  render(projection);
}

export function mount(element, given) {
  root = element;
  services = given;
  status = el("p", { className: "inspector-status", attrs: { role: "status" }, text: "No query yet." });
  list = el("ul", { className: "list inspector-tree" });
  root.append(status, list);
  services.commands.register({ id: "inspector.references", title: "Code Inspector: Find All References",
                               run: () => inspect("references") });
  services.commands.register({ id: "inspector.implementations", title: "Code Inspector: Find All Implementations",
                               run: () => inspect("implementations") });
  services.commands.register({ id: "inspector.callHierarchy", title: "Code Inspector: Show Call Hierarchy",
                               run: () => inspect("callHierarchy") });
  services.commands.register({ id: "inspector.symbols", title: "Code Inspector: Show Symbols of the File",
                               run: () => inspect("symbols") });
  editorChannel.events.on("editor.codeInspector.command", (command) => run(command));
}
