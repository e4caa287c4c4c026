// The Problems panel: what the language services report (errors, warnings, information), per file
// with its line and message; a click goes there, and the keys of a list move through them. The
// browser's language workers report on the open files as Monaco markers; the extensions' diagnostics
// come from the worker as "editor.diagnostics.updated" (the project's whole detail) and are marked in
// the open files too. The counts go to the worker ("editor.diagnosticsCounts.publish") and come back
// as "editor.diagnostics.counts" to the status bar. "Export" writes the list into the project's
// diagnostics folder, "Copy All Problems" puts the editor's problems on the clipboard (its issues
// dump, asked as the window's host asks it), "Mention" hands one problem to the app shown in the
// sidebar.
import { editor as channel, ui } from "../connection.mjs";
import { baseName, copyText, el } from "../dom.mjs";
import { plural } from "../plural.mjs";
import { problemOf, severityCode } from "../problem.mjs";
import { listKeys } from "../tree_keys.mjs";
import { codeServerNote } from "./code_server_note.mjs";

const PUBLISH_DELAY_MS = 250;
// The owner of the extensions' markers in Monaco.
const EXTENSIONS_OWNER = "extensions";

let monaco = null;
let services = null;
let nodes = null;
let problems = [];
let publishTimer = null;
let project = null;
// Document path -> the extensions' markers of it, as Monaco takes them.
let reported = new Map();
let keys = null;

function say(text, kind = "info") {
  nodes.status.textContent = text;
  nodes.status.dataset.kind = kind;
}

function position(value) {
  const number = Math.trunc(Number(value));
  return Number.isFinite(number) && number >= 1 ? number : 1;
}

// One marker as the worker passed it on (Monaco's form; a severity may also be named).
function markerData(marker) {
  const line = position(marker.startLineNumber);
  const column = position(marker.startColumn);
  return { severity: severityCode(marker) ?? 2, message: String(marker.message ?? ""),
           source: typeof marker.source === "string" ? marker.source : "",
           startLineNumber: line, startColumn: column,
           endLineNumber: Math.max(line, position(marker.endLineNumber ?? line)),
           endColumn: position(marker.endColumn ?? column) };
}

// The extensions' markers in the open files, where Monaco shows them.
function markOpenFiles() {
  for (const model of monaco.editor.getModels()) markFile(model);
}

function markFile(model) {
  if (model.uri.scheme === "file") monaco.editor.setModelMarkers(model, EXTENSIONS_OWNER, reported.get(model.uri.path) || []);
}

function takeReported(params) {
  const detail = params && typeof params.detail === "object" && params.detail ? params.detail : {};
  reported = new Map(Object.entries(detail).filter(([path, markers]) => path.startsWith("/") && Array.isArray(markers))
    .map(([path, markers]) => [path, markers.filter((marker) => marker && typeof marker === "object").map(markerData)]));
  if (monaco) {
    markOpenFiles();
    changed();
  }
}

// Markers of the project's files only (not of read-only or diff documents), and what the extensions
// report of files not open.
function collect() {
  const found = [];
  for (const marker of monaco.editor.getModelMarkers({})) {
    if (marker.resource.scheme !== "file") continue;
    found.push(problemOf(marker.resource.path, marker, marker.owner));
  }
  for (const [path, markers] of reported) {
    if (monaco.editor.getModel(monaco.Uri.file(path))) continue;
    for (const marker of markers) found.push(problemOf(path, marker, EXTENSIONS_OWNER));
  }
  const rank = { error: 0, warning: 1, info: 2 };
  return found.filter((problem) => problem.severity !== "hint").sort((a, b) => a.path.localeCompare(b.path) || rank[a.severity] - rank[b.severity] || a.line - b.line);
}

function counts() {
  const result = { errors: 0, warnings: 0, infos: 0 };
  for (const problem of problems) result[problem.severity === "error" ? "errors" : problem.severity === "warning" ? "warnings" : "infos"]++;
  return result;
}

function relative(path) {
  return project && path.startsWith(project + "/") ? path.slice(project.length + 1) : path;
}

function problemRow(problem) {
  const where = `${relative(problem.path)}:${problem.line}:${problem.column}`;
  const open = () => services.editor.openFile(problem.path, { line: problem.line, column: problem.column,
                                                              endLine: problem.endLine, endColumn: problem.endColumn });
  const label = `${problem.severity} ${where}: ${problem.message}`;
  return el("li", { className: "problem", attrs: { "data-severity": problem.severity, "data-path": problem.path } },
            el("span", { className: "problem-severity", text: problem.severity, attrs: { "aria-hidden": "true" } }),
            el("button", { className: "problem-open", attrs: { type: "button", "aria-label": label, tabindex: "-1" },
                           on: { click: open } },
               el("span", { className: "problem-message", text: problem.message, attrs: { title: problem.message } })),
            el("span", { className: "problem-where", text: `${problem.source ? problem.source + " · " : ""}line ${problem.line}, column ${problem.column}` }),
            el("button", { className: "problem-mention", text: "Mention",
                           attrs: { type: "button", "aria-label": `Mention ${where}`, tabindex: "-1" },
                           on: { click: () => mention(problem) } }));
}

// The list is drawn anew at each change of the markers: the row the keyboard was on stays its place
// (the same problem, or the row now where it was), and keeps the keyboard if it had it.
function render() {
  const rows = () => [...nodes.list.querySelectorAll(".problem-open")];
  const had = nodes.list.contains(document.activeElement);
  const at = nodes.list.querySelector('.problem-open[tabindex="0"]');
  const atLabel = at && at.getAttribute("aria-label");
  const atIndex = at ? rows().indexOf(at) : 0;
  draw();
  const now = rows();
  const again = now.find((row) => row.getAttribute("aria-label") === atLabel) || now[Math.min(atIndex, now.length - 1)];
  keys.keep(again);
  if (had && again) again.focus();
}

// The open tabs whose text this window has not read (one another window opened is read when it is
// first shown here): their problems are not known yet, and the panel names them.
function uncheckedTabs() {
  if (!monaco) return [];
  const read = new Set(monaco.editor.getModels().filter((model) => model.uri.scheme === "file").map((model) => model.uri.path));
  return services.editor.openPaths().filter((path) => !read.has(path));
}

function draw() {
  const unchecked = uncheckedTabs();
  nodes.unchecked.hidden = unchecked.length === 0;
  nodes.unchecked.textContent = unchecked.length
    ? `Not checked yet: ${plural(unchecked.length, "open tab")} not read in this window (${unchecked.map(relative).join(", ")}); showing a tab checks it.`
    : "";
  nodes.empty.textContent = unchecked.length ? "No problems have been found in the open files checked."
    : "No problems have been found in the open files.";
  const groups = new Map();
  for (const problem of problems) {
    if (!groups.has(problem.path)) groups.set(problem.path, []);
    groups.get(problem.path).push(problem);
  }
  nodes.list.replaceChildren(...[...groups].map(([path, list]) => el("li", { className: "problem-file", attrs: { "data-path": path } },
    el("div", { className: "problem-file-name", text: `${baseName(path)} — ${relative(path)} (${list.length})` }),
    el("ul", { attrs: { "aria-label": `Problems of ${relative(path)}` } }, ...list.map(problemRow)))));
  nodes.empty.hidden = problems.length > 0;
  const { errors, warnings, infos } = counts();
  nodes.root.dataset.errors = String(errors);
  nodes.root.dataset.warnings = String(warnings);
  nodes.summary.textContent = `${plural(errors, "error")}, ${plural(warnings, "warning")}, ${plural(infos, "info")}`;
}

function changed() {
  problems = collect();
  render();
  clearTimeout(publishTimer);
  publishTimer = setTimeout(() => {
    channel.request("editor.diagnosticsCounts.publish", { ...counts(), files: new Set(problems.map((p) => p.path)).size })
      .catch(() => {});
  }, PUBLISH_DELAY_MS);
}

function showCounts(params) {
  const errors = Number(params.errors) || 0;
  const warnings = Number(params.warnings) || 0;
  // The signs and counts are drawn (not text of the button): its name says them in words.
  nodes.statusItem.dataset.counts = `⊗ ${errors} ⚠ ${warnings}`;
  nodes.statusItem.setAttribute("aria-label", `Problems: ${plural(errors, "error")}, ${plural(warnings, "warning")}`);
  nodes.statusItem.dataset.errors = String(errors);
}

function problemLine(problem) {
  return `${relative(problem.path)}:${problem.line}:${problem.column}: ${problem.severity}: ${problem.message}` +
         (problem.source ? ` [${problem.source}]` : "");
}

function exportText() {
  const lines = [`Problems of ${project || "the project"}, ${new Date().toISOString()}`, ""];
  for (const problem of problems) lines.push(problemLine(problem));
  return lines.join("\n") + "\n";
}

// The problems this window's editor marks, as the worker's issues dump of it has them.
async function copyAll() {
  say("");
  try {
    const answer = await ui.request("ui.host.editor.issues.dump");
    const issues = answer && answer.dump && Array.isArray(answer.dump.issues) ? answer.dump.issues : [];
    const listed = issues.filter((issue) => issue && typeof issue.path === "string");
    await copyText(listed.map((issue) => problemLine(issue) + "\n").join(""));
    const of = (severity) => listed.filter((issue) => issue.severity === severity).length;
    const kinds = [plural(of("error"), "error"), plural(of("warning"), "warning")];
    const others = listed.length - of("error") - of("warning");
    if (others) kinds.push(plural(others, "other problem"));
    say(`Copied ${plural(listed.length, "problem")}: ${kinds.join(", ")}.`);
  } catch (error) {
    say("The problems could not be copied: " + error.message, "error");
  }
}

async function exportProblems() {
  say("");
  try {
    const folder = await ui.request("ui.host.diagnostics.export", { action: "mkdir" });
    const stamp = new Date().toISOString().replace(/[:.]/g, "-");
    const path = `${folder.path}/problems-${stamp}.txt`;
    const answer = await ui.request("ui.host.diagnostics.export",
                                    { action: "write", path, content: exportText(), op_id: "problems-" + stamp });
    if (!answer.ok) throw new Error(answer.error === "DRAFT_EXISTS" ? "the file has unsaved edits" : String(answer.error));
    say(`Exported to ${relative(path)}.`);
    services.editor.openFile(path);
  } catch (error) {
    say("The problems could not be exported: " + error.message, "error");
  }
}

// To the app shown in the sidebar.
async function mention(problem) {
  say("");
  const hostId = services.sidebar.presentedHost();
  if (!hostId) {
    say("Show an app in the sidebar to mention a problem to it.", "error");
    return;
  }
  try {
    await ui.request("ui.host.diagnostics.mention", {
      path: problem.path, lineNo: problem.line, endLineNo: problem.endLine, col: problem.column,
      endCol: problem.endColumn, content: `${problem.severity}: ${problem.message}`, target: { hostId },
    });
    say(`Mentioned ${relative(problem.path)}:${problem.line} in the sidebar.`);
  } catch (error) {
    say("The problem could not be mentioned: " + error.message, "error");
  }
}

// Where Python's problems would come from, when it is not installed.
async function showNote() {
  try {
    const answer = await ui.request("ui.host.extensions.list");
    nodes.note.show(answer && answer.data);
  } catch {
    // The note waits for the next showing.
  }
}

export function mount(root, given) {
  services = given;
  nodes = {
    root,
    status: el("div", { className: "problems-status", attrs: { role: "alert" } }),
    summary: el("span", { className: "problems-summary", attrs: { role: "status" } }),
    list: el("ul", { className: "problems-list", attrs: { "aria-label": "Problems" } }),
    empty: el("p", { className: "muted problems-empty", text: "No problems have been found in the open files." }),
    unchecked: el("p", { className: "muted problems-unchecked", attrs: { hidden: "" } }),
    note: codeServerNote("problems-note"),
    statusItem: services.statusBar.addItem({ id: "problems", label: "Problems", onClick: () => services.layout.showPanel("problems") }),
  };
  root.append(el("div", { className: "problems-bar" }, nodes.summary,
                 el("button", { text: "Copy All", attrs: { type: "button", "aria-label": "Copy All Problems" }, on: { click: copyAll } }),
                 el("button", { text: "Export", attrs: { type: "button", "aria-label": "Export problems" }, on: { click: exportProblems } })),
              nodes.note.node, nodes.status, nodes.unchecked, nodes.list, nodes.empty);
  keys = listKeys(nodes.list, { rows: ".problem-open", actions: ".problem-mention" });
  root.addEventListener("view-shown", () => {
    showNote();
    render();
  });
  showCounts({ errors: 0, warnings: 0 });
  render();
  channel.events.on("editor.diagnostics.counts", showCounts);
  channel.events.on("editor.diagnostics.updated", takeReported);
  services.project.onChange((path) => { project = path; render(); });
  services.editor.monaco().then((api) => {
    monaco = api;
    monaco.editor.onDidChangeMarkers(changed);
    monaco.editor.onDidCreateModel((model) => {
      markFile(model);
      render();
    });
    monaco.editor.onWillDisposeModel(() => queueMicrotask(render));
    markOpenFiles();
    changed();
  });
}
