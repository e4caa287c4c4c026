// The editor panel: Monaco with tabs over "/rpc/editor". Opens through `editor.open`, mirrors edits
// with `editor.mirror.publish` (the draft that survives a reload), saves with `editor.save` against
// the base the open gave, and shows conflicts, refusals, drafts and changes made elsewhere; the gutter
// marks the lines that differ from the comparison base, and a draft can be thrown away. Besides files,
// a tab can hold a read-only document (a file outside the project, an old version) or a diff.
// Nothing typed is lost: every edited buffer is also kept in the browser as it is typed, with the
// window's edit sequence and the hashes of the texts the worker may hold, so that after a lost
// connection, a restarted worker or a reload the newer text wins, and a save asked for while
// disconnected happens when the connection returns. Which text a tab holds, and when this window's
// own unsaved text gives way (never in silence), editor/working_copy.mjs decides; this module carries
// its verdicts out and draws them. A file gone from disk says so in its tabs, whichever window or
// program removed it, and a tab follows a rename made in any window. A window's tabs are its own and
// come back with its reload, the one in front in front; a new window starts from the project's open
// state, which the worker keeps, and a tab opened or closed in one window opens or closes in the
// others. The worker also keeps which file this window shows in front, and sends that file again when
// it changes on disk: every open tells it; the watcher's reports bring the tabs behind it up to date.
import * as commands from "../commands.mjs";
import { editor as channel, explorer, identity, onWorkerState, RpcError, ui, workerAwayWords } from "../connection.mjs";
import { answerButtons, ask } from "../dialog.mjs";
import { baseName, closeMark, closesWithDelete, el, keepTabInView, nextTask, scrollTabIntoView, scrollWithWheel, setText,
         whenIdle } from "../dom.mjs";
import { gitMark } from "../git_marks.mjs";
import { lineChanges } from "../line_diff.mjs";
import { showMenu } from "../menu.mjs";
import { plural } from "../plural.mjs";
import { problemOf } from "../problem.mjs";
import { sha256 } from "../../../../../frontend/static/js/sha256.mjs";
import { bufferAdopt, bufferDelete, bufferGet, bufferList, bufferPut, holdWindow, windowOpen } from "../store.mjs";
import { agentEditReview } from "./editor/agent_edits.mjs";
import { breadcrumbBar } from "./editor/breadcrumbs.mjs";
import { diskCompareNote, followDiskComparison } from "./editor/disk_compare.mjs";
import { endingsNote, fileChange, fileText, modelTextOf, shapeOf } from "./editor/file_text.mjs";
import { focusClaim, sincePageLoad, typeAhead, watchFocus } from "./editor/focus_claim.mjs";
import { KEPT_BESIDE, RESTORED } from "./editor/kept_texts.mjs";
import { keepLeaving, takeLeft } from "./editor/leaving.mjs";
import { lineJumps } from "./editor/line_jump.mjs";
import { monacoBundle, startBundle } from "./editor/monaco.mjs";
import { openStateFollower } from "./editor/open_state_follow.mjs";
import { closedFiles, placeHistory } from "./editor/places.mjs";
import { registerPythonScopes } from "./editor/python_scopes.mjs";
import { registerScriptNavigation, scriptServices, takeModel } from "./editor/script_navigation.mjs";
import { searchHighlights } from "./editor/search_highlight.mjs";
import { tabMarks } from "./editor/tab_marks.mjs";
import { showFolderHints } from "./editor/tab_names.mjs";
import { undoBases } from "./editor/undo_bases.mjs";
import { registerUnansweredKeys } from "./editor/unanswered_keys.mjs";
import { keepWindowActiveTab, keepWindowTabs, keepWindowViews, windowActiveTab, windowTabs,
         windowViews } from "./editor/window_tabs.mjs";
import { afterDiskMoved, afterDraftElsewhere, afterOpen, afterSavedElsewhere, changeBetween, rebase } from "./editor/working_copy.mjs";

const MIRROR_DELAY_MS = 300;
const SCROLL_REPORT_DELAY_MS = 500;
const AUTO_SAVE_DELAY_MS = 1000;
const GUTTER_DELAY_MS = 200;
// How long a comparison text asked for is waited for once the worker answered that it sent it.
const BASELINE_WAIT_MS = 5000;
const KEEP_DELAY_MS = 100;
const GUTTER = { added: "gutter-added", modified: "gutter-modified", deleted: "gutter-deleted" };
const RECENT_KEY = "zov.editor.recent:";
const RECENT_LIMIT = 50;
// How many texts of a file the worker may hold are remembered: enough for every mirror in flight.
const KNOWN_TEXTS = 32;
// The key of a file's comparison with its disk text, by path.
const DISK_COMPARE = "disk:";
const WAITING = "Not connected: the save waits for the connection and happens when it returns.";
// How long news in a tab's notice line (saved, reloaded, discarded, …) stays when no edit takes it first.
const NOTICE_MS = 5000;
// The keys of the editor's tabs are keys a browser tab receives: Ctrl+W and Ctrl+F4 close the browser's
// tab, Ctrl+Tab and Ctrl+PageDown go to the next one, and neither reaches the page.
const CLOSE_KEYS = ["Alt+W"];
const CLOSE_HINT = "Close: " + CLOSE_KEYS.join(" or ");
// What Reload from disk says when it replaced unsaved edits.
const UNDO_RELOAD = "Reloaded from disk. Undo (Ctrl+Z) brings back the unsaved edits it replaced.";
// What a save asked for while the disk and the tab disagree says: the person chooses first.
const CHOOSE_FIRST = "Choose Reload from disk, Overwrite or Compare first.";

let monaco = null;
// Monaco cancels the work of a model it leaves (a request of a language feature) by rejecting its
// promise with "Canceled", which it treats as no error; nor does the page.
window.addEventListener("unhandledrejection", (event) => {
  if (event.reason && event.reason.name === "Canceled" && event.reason.message === "Canceled") event.preventDefault();
});
let view = null;
let diffView = null;
const EDITOR_OPTIONS = { automaticLayout: true, minimap: { enabled: false }, fontSize: 13, scrollBeyondLastLine: false };
// Settles once Monaco and the view exist; a file opened earlier waits for it.
let viewReady = null;
const tabs = new Map();
let active = null;
let nodes = null;
let project = null;
let onChange = () => {};
let onSaved = () => {};
let onCursor = () => {};
let onTabFocus = () => {};
const tabMenuItems = [];
const highlights = searchHighlights();
// Where the keyboard waits while a file it was given to is read.
const keysAhead = typeAhead(() => focusEditor());
const agentEdits = agentEditReview({ say: (tab, text) => notice(tab, text, { stays: true }), keepDraft: (tab) => mirror(tab) });
// Where the cursor was before each jump (an open, a search result, a definition, a tab chosen), and
// the files whose tabs this window closed.
const places = placeHistory();
const recentlyClosed = closedFiles();
const lineJump = lineJumps({ go: (path, at) => openFile(path, at) });
// A click on a part of the path shows it in the explorer (the worker sends "explorer.navigate").
const breadcrumbs = breadcrumbBar({
  navigate: (path) => channel.request("editor.breadcrumb.navigate", { path, open_drawer: true })
    .catch((error) => console.warn("the breadcrumb was not followed:", error)),
  goToLine: (line) => { if (active) reveal(active, { line }); },
});
// The user's settings as Monaco takes them (applySettings).
let viewOptions = {};
let modelOptions = {};
let autoSave = false;
// The last state the worker announced (editor.state.ssot): its open state names the open tabs.
let lastState = null;
let takeState = null;
// The file the worker takes to be this window's foreground document: the last one opened.
let reportedPath = null;
// The project's open states this window followed, and the order of its opens and closes at the worker.
const openStates = openStateFollower();
// The files whose close elsewhere was told before the window's own tabs were back.
const closedBeforeRestore = new Set();
// Each file tab's marks from the worker (git status, problem counts, a draft).
const decorations = tabMarks({ ask: (paths) => ui.request("ui.fileTabs.decorations.get", { paths }),
                               ours: (path) => Boolean(project) && isThisProject(path),
                               changed: () => { for (const tab of tabs.values()) renderTab(tab); } });

// Why the editor refused `path`, and what the person can do instead: a terminal opens at the project.
function refusalText(message, path) {
  const [, reason, ...rest] = String(message).split(":");
  const inside = project && path.startsWith(project.replace(/\/+$/, "") + "/") ? path.slice(project.replace(/\/+$/, "").length + 1) : path;
  const shellWord = /^[\w./@%+=,-]+$/.test(inside) ? inside : "'" + inside.replaceAll("'", "'\\''") + "'";
  const inTerminal = ` To read it, run less ${shellWord} in a terminal (Ctrl+\`).`;
  if (reason === "binary_extension") {
    return `Not opened: .${rest[0].replace(/^\./, "")} files are binary, and the editor shows text only. ` +
           "Open it with a program made for such files.";
  }
  if (reason === "extensionless_executable") return "Not opened: an executable file without an extension." + inTerminal;
  if (reason === "file_too_large" || reason === "draft_too_large") {
    return `Not opened: the ${reason === "file_too_large" ? "file" : "draft"} holds ${rest[0]} bytes; ` +
           `the editor opens up to ${rest[1]} bytes.` + inTerminal;
  }
  return "Not opened: " + message;
}

// The tab this window shows, per project.
function storeActive() {
  if (project && active && active.kind === "file") keepWindowActiveTab(project, active.path);
}

// Set once the window's tabs are back after a reload: until then the strip is not the window's yet.
let tabsRestored = false;

// The window's file tabs in the strip's order, kept for its reload.
function storeTabs() {
  if (!project || !tabsRestored) return;
  keepWindowTabs(project, [...nodes.tabs.children].map((node) => tabs.get(node.dataset.key))
    .filter((tab) => tab && tab.kind === "file").map((tab) => tab.path));
}

// Where each file tab was (cursor, selection, scroll), kept for the window's reload: the tab in front
// as the editor shows it, the others as they were left.
function storeViews() {
  if (!project || !tabsRestored) return;
  const views = {};
  for (const tab of tabs.values()) {
    if (tab.kind !== "file") continue;
    const state = tab === active && tab.model && view.getModel() === tab.model ? view.saveViewState() : tab.viewState;
    if (state) views[tab.path] = state;
  }
  keepWindowViews(project, views);
}

// The files shown last, most recent first, kept per project in this browser.
function noteRecent(path) {
  if (!project) return;
  const recent = [path, ...recentPaths().filter((other) => other !== path)].slice(0, RECENT_LIMIT);
  try {
    localStorage.setItem(RECENT_KEY + project, JSON.stringify(recent));
  } catch {
    // A full or refused storage only forgets the order.
  }
}

export function recentPaths() {
  try {
    const recent = project ? JSON.parse(localStorage.getItem(RECENT_KEY + project) || "[]") : [];
    return Array.isArray(recent) ? recent.filter((path) => typeof path === "string") : [];
  } catch {
    return [];
  }
}

function isDirty(tab) {
  return tab.kind === "file" && Boolean(tab.model) && tab.model.getAlternativeVersionId() !== tab.savedVersion;
}

// Reports of this editor to the worker, which hands them on to this window's host and the other
// windows; none is waited for, and one that is lost is only a report.
function publish(method, params) {
  if (channel.connected) channel.request(method, params).catch(() => {});
}

function renderTab(tab) {
  const dirty = isDirty(tab);
  if (tab.kind === "file" && tab.model && dirty !== tab.reportedDirty) {
    tab.reportedDirty = dirty;
    publish("editor.cacheState.publish", { path: tab.path, state: dirty ? "mid_session" : "clean", unsaved: dirty,
                                           reason: "edit", base_sha256: tab.base });
  }
  tab.node.dataset.dirty = String(dirty);
  tab.node.classList.toggle("active", tab === active);
  tab.node.setAttribute("aria-selected", String(tab === active));
  setText(tab.label, (dirty ? "● " : "") + tab.title + (tab.gone ? " (deleted)" : ""));
  tab.node.dataset.gone = String(Boolean(tab.gone));
  if (tab === active) nodes.discard.hidden = !dirty;
  const marks = tab.kind === "file" ? decorationWords(tab) : [];
  tab.node.title = (tab.path || tab.title) + (tab.cacheState ? ` (${tab.cacheState})` : "") +
                   (marks.length ? " · " + marks.join(", ") : "") + "\n" + CLOSE_HINT;
  if (tab.marks) renderMarks(tab);
  if (tab === active) keepActiveInView();
}

// The tab in front stays in the strip's view as the tabs change width (names, marks), once a frame.
let inViewQueued = false;
function keepActiveInView() {
  if (inViewQueued) return;
  inViewQueued = true;
  requestAnimationFrame(() => {
    inViewQueued = false;
    if (active) keepTabInView(active.node);
  });
}

// The worker's marks of a file tab, in words.
function decorationWords(tab) {
  const decoration = decorations.get(tab.path);
  if (!decoration) return [];
  const { errors, warnings } = decoration.diagnostics;
  return [decoration.gitStatus, errors && plural(errors, "error"), warnings && plural(warnings, "warning"),
          decoration.hasDraft && "unsaved draft"].filter(Boolean);
}

function renderMarks(tab) {
  const decoration = decorations.get(tab.path);
  const problems = decoration ? decoration.diagnostics.errors + decoration.diagnostics.warnings : 0;
  tab.node.dataset.git = decoration && decoration.gitStatus ? decoration.gitStatus : "";
  tab.node.dataset.problems = String(problems);
  tab.node.dataset.draft = String(Boolean(decoration && decoration.hasDraft));
  setText(tab.marks.git, decoration ? gitMark(decoration.gitStatus) : "");
  setText(tab.marks.problems, problems ? String(problems) : "");
  tab.marks.problems.dataset.kind = decoration && decoration.diagnostics.errors ? "error" : "warning";
  // A draft is marked when this window's buffer does not already say it is edited.
  setText(tab.marks.draft, decoration && decoration.hasDraft && !isDirty(tab) ? "✎" : "");
}

// A file whose bytes are not UTF-8 text is shown decoded, each sequence that did not decode as "�":
// that text is not its bytes, so the tab is read-only and a save of it is refused (the worker refuses
// one too). `read`: what the worker read of the disk (an open's answer, the disk's text), whose
// `decoded_exactly` says; an answer that did not read the disk (a draft) changes nothing.
function followEncoding(tab, read) {
  if (!read || typeof read.decoded_exactly !== "boolean" || tab.undecodable === !read.decoded_exactly) return;
  tab.undecodable = !read.decoded_exactly;
  tab.note = fileNote(tab);
  if (tab === active || (active && active.fileTab === tab)) {
    (active.kind === "diff" ? diffEditor() : view).updateOptions({ readOnly: readOnly(active) });
    showNotice(active);
  }
}

// Under the notice line: why the tab is read-only, or what becomes of line endings the model does
// not hold as they are.
function fileNote(tab) {
  if (tab.undecodable) return `Read-only: ${notUtf8(tab)}.`;
  return tab.model && tab.shape ? endingsNote(tab.shape, tab.model) : "";
}

function notUtf8(tab) {
  return `${baseName(tab.path)} is not UTF-8 text; writing the text shown would change its bytes`;
}

function readOnly(tab) {
  return tab.kind === "readonly" || Boolean(tab.readOnly) || Boolean((tab.fileTab || tab).undecodable);
}

function showBar(tab) {
  // A diff over a file's buffer shows that file's bar: its save goes through it.
  if (tab && tab.fileTab) tab = tab.fileTab;
  const bar = nodes.bar;
  bar.replaceChildren();
  bar.hidden = !tab || !tab.bar;
  if (bar.hidden) return;
  bar.dataset.kind = tab.bar.kind;
  bar.append(el("span", { text: tab.bar.text }),
             el("div", { className: "editor-bar-actions" },
                ...answerButtons(tab.bar.actions || [], { asker: tab.bar.asker, otherwise: focusEditor })));
  if (tab.bar.said) bar.append(el("span", { className: "editor-bar-said", text: tab.bar.said }));
}

// A bar says a lasting state (a conflict, a deleted file, a question): the news of the notice line
// gives way to it.
function setBar(tab, bar) {
  tab.bar = bar;
  if (bar) publish("editor.notify.publish", { path: tab.path, level: bar.kind, message: bar.text });
  if (bar && tab.notice) notice(tab, "");
  if (tab === active || (active && active.fileTab === tab)) showBar(active);
}

// The notice line: news goes at the tab's next edit or a few seconds after it is said; a failure
// (`stays`) until the next edit. Under it is the tab's note (read-only, the sides of a diff).
function notice(tab, text, { stays = false } = {}) {
  clearTimeout(tab.noticeTimer);
  tab.notice = text;
  if (text && !stays) tab.noticeTimer = setTimeout(() => notice(tab, ""), NOTICE_MS);
  if (text) publish("editor.notify.publish", { path: tab.path, level: "info", message: text });
  if (tab === active) showNotice(tab);
}

function showNotice(tab) {
  nodes.notice.textContent = tab ? tab.notice || tab.note || "" : "";
}

// Made when a diff is first shown: most windows never show one, and making it slows the page's start.
function diffEditor() {
  if (!diffView) {
    diffView = monaco.editor.createDiffEditor(nodes.diffHost, { ...EDITOR_OPTIONS, ...viewOptions, renderSideBySide: true });
    diffView.getModifiedEditor().onDidChangeCursorPosition(tellCursor);
  }
  return diffView;
}

// What an empty editor offers, with the keys that do it.
const EMPTY_HINTS = [["Open a file", "file.goto"], ["Search the project", "search.find"], ["Run the file in front", "run.play"]];

function showEmpty(empty) {
  nodes.empty.hidden = !empty;
  if (!empty) return;
  nodes.empty.replaceChildren(...EMPTY_HINTS.filter(([, id]) => commands.has(id)).map(([what, id]) =>
    el("p", {}, el("span", { text: what }), el("kbd", { text: commands.keysOf(id)[0] || "" }))));
}

// `focus` false leaves the keyboard where it is (a file opened from the tree by a click); `at` is the
// range to show in a file.
function activate(tab, { focus = true, at = null } = {}) {
  // A tab another window opened has its text read when it is first shown.
  if (tab && tab.unread) {
    openFile(tab.path, null, { preserveFocus: !focus });
    return;
  }
  // Each file keeps where it was scrolled to while another tab is in front.
  if (active && active !== tab && active.kind !== "diff" && active.model && view.getModel() === active.model) {
    active.viewState = view.saveViewState();
  }
  active = tab;
  showEmpty(!tab);
  for (const other of tabs.values()) renderTab(other);
  nodes.discard.hidden = !tab || !isDirty(tab);
  showNotice(tab);
  showBar(tab);
  nodes.refusal.hidden = !tab || !tab.refusal;
  nodes.refusal.textContent = tab && tab.refusal ? tab.refusal : "";
  nodes.host.hidden = !tab || !tab.model || tab.kind === "diff";
  nodes.diffHost.hidden = !tab || tab.kind !== "diff";
  if (tab && tab.kind === "diff") {
    const diff = diffEditor();
    diff.setModel({ original: tab.original, modified: tab.model });
    diff.updateOptions({ readOnly: readOnly(tab), originalEditable: false });
    // A diff opens at the line asked for, else at its first change.
    if (tab.revealLine) diff.revealLineInCenter(tab.revealLine);
    else diff.revealFirstDiff();
    if (focus) diff.focus();
  } else if (tab && tab.model) {
    view.setModel(tab.model);
    if (tab.viewState) {
      // Measured first: a view just shown would restore its scroll against no height.
      view.layout();
      view.restoreViewState(tab.viewState);
      tab.viewState = null;
    } else if (tab.scrollLine > 1 && !tab.scrolled) {
      // First shown: where the file was last scrolled to, as the worker remembers it.
      view.setScrollTop(view.getTopForLineNumber(tab.scrollLine));
    }
    tab.scrolled = true;
    view.updateOptions({ readOnly: readOnly(tab) });
    // The keyboard that waited for this file's text (given back to it by a list closed meanwhile) goes in.
    if (focus || keysAhead.waitsFor(tab)) view.focus();
    reveal(tab, at, { focus });
    typeIn(tab);
  } else if (tab && focus) {
    // A file still being read keeps what is typed until it is shown; a refused one's tab takes the keyboard.
    if (tab.refusal) tab.node.focus();
    else keysAhead.wait(tab);
  }
  if (tab && tab.baselineStale) readBaseline(tab);
  agentEdits.show(tab && tab.kind === "file" && tab.model ? tab : null);
  nodes.root.dataset.activePath = tab && tab.kind === "file" ? tab.path : "";
  showBreadcrumbs();
  nodes.root.dataset.activeTab = tab ? tab.key : "";
  nodes.changes.hidden = !tab || tab.kind !== "diff";
  if (tab) scrollTabIntoView(tab.node);
  if (tab && tab.kind === "file") noteRecent(tab.path);
  storeActive();
  storeViews();
  reportForeground();
  onChange();
  tellCursor();
}

// What was typed while the file was read goes in as it was typed, at the cursor.
function typeIn(tab) {
  for (const [id, args] of keysAhead.take(tab)) view.trigger("keyboard", id, args);
}

// The tab at the place `placeOf(tabs in strip order)` answers; with `wrap` the strip is a ring.
function activateNth(placeOf, wrap = true) {
  const order = [...nodes.tabs.children].map((node) => tabs.get(node.dataset.key)).filter(Boolean);
  if (!order.length) return;
  const place = placeOf(order);
  const tab = wrap ? order[(place + order.length) % order.length] : order[place];
  if (tab) switchTo(tab);
}

// The cursor of the diff in front to its next or previous change, the keyboard with it.
function goToChange(direction) {
  if (!active || active.kind !== "diff") return;
  const diff = diffEditor();
  diff.goToDiff(direction);
  diff.getModifiedEditor().focus();
}

// The keyboard to the tab in front: its text (to wait for it while it is read), else its tab, else the
// editor's empty space.
function focusEditor() {
  if (active && active.kind === "diff") diffEditor().focus();
  else if (active && active.model) view.focus();
  else if (active && active.kind === "file" && !active.refusal) keysAhead.wait(active);
  else if (active) active.node.focus();
  else {
    nodes.root.tabIndex = -1;
    nodes.root.focus();
  }
}

// Every open makes its file this window's foreground document at the worker; `complete` says at once
// that the open is done (a caller that still has to show the text says so itself, with openComplete).
async function openAtWorker(path, { complete = true } = {}) {
  reportedPath = path;
  try {
    const opened = await openStates.open(path, () => channel.request("editor.open", { path }));
    if (complete) openComplete(opened);
    return opened;
  } catch (error) {
    reportedPath = null;  // whether the worker took it is not known: the next switch tells it again
    throw error;
  }
}

// The worker follows each open until the editor says it is done.
function openComplete(opened) {
  if (opened && opened.request_id) publish("editor.openComplete.publish", { request_id: opened.request_id, path: opened.path });
}

// The file whose tab is in front (a diff over a file's buffer counts as that file).
function frontFile() {
  const tab = active && active.kind === "diff" && active.fileTab ? active.fileTab : active;
  return tab && tab.kind === "file" && tab.model ? tab : null;
}

// Tells the worker which file this window shows, so that a change of it on disk reaches this window
// at once; `again` tells it even when it is the one told last (the window came back to the front).
// The open's answer shows whether the file changed on disk while it was behind.
async function reportForeground({ again = false } = {}) {
  const tab = frontFile();
  if (!tab || !channel.connected || (!again && tab.path === reportedPath)) return;
  let opened;
  try {
    opened = await openAtWorker(tab.path);
  } catch {
    return;  // a lost connection tells it again when it returns
  }
  if (tabs.get(tab.key) !== tab || !opened || typeof opened.content !== "string") return;
  followEncoding(tab, opened);
  if (opened.has_draft || opened.content === "") checkDisk(tab, opened);
  else diskMoved(tab, opened.content, opened.base_sha256);
}

// Replaces a tab's text without counting it as an edit or mirroring it; `dirty` when the text is not
// the disk's. `inPlace`: only the part that differs is replaced, as one edit that can be undone, so
// that the cursor stays where it is around it (what is being typed goes on where it was typed).
function replaceText(tab, content, base, dirty = false, { inPlace = false } = {}) {
  tab.quiet = true;
  try {
    const text = textOf(tab);
    if (text !== content && inPlace) replaceChanged(tab.model, tab.model.getValue(), modelTextOf(content));
    else if (text !== content) tab.model.setValue(content);
  } finally {
    tab.quiet = false;
  }
  tab.shape = shapeOf(content);
  tab.note = fileNote(tab);
  tab.base = base;
  tab.bases.note(tab.model.getAlternativeVersionId(), base);
  tab.savedVersion = dirty ? -1 : tab.model.getAlternativeVersionId();
  renderTab(tab);
  keep(tab);
  // A draft thrown away or saved elsewhere leaves the tab clean: the status bar says so too.
  onChange();
}

// Only the part of the model's text that differs is replaced. A text with carriage returns replaces it
// whole, the model taking its line ends, in the same undo step.
function replaceChanged(model, text, content) {
  const whole = content.includes("\r") || text.includes("\r");
  const change = whole ? { offset: 0, length: text.length, text: content } : changeBetween(text, content);
  const range = monaco.Range.fromPositions(model.getPositionAt(change.offset), model.getPositionAt(change.offset + change.length));
  // An undo step of its own: Undo takes back this change alone, not what was typed before it.
  model.pushStackElement();
  model.pushEditOperations(null, [{ range, text: change.text }], () => null);
  if (whole) model.pushEOL(lineEndsOf(content));
  model.pushStackElement();
}

// The line ends of a text as the editor reads them: CRLF when most of them hold a carriage return.
function lineEndsOf(content) {
  const ends = content.match(/\r\n|\r|\n/g) || [];
  const withReturn = ends.filter((end) => end !== "\n").length;
  return withReturn > ends.length / 2 ? monaco.editor.EndOfLineSequence.CRLF : monaco.editor.EndOfLineSequence.LF;
}

// The buffer takes a text the worker or the disk holds (`hash` its SHA-256, `base` the disk text it
// was edited from): what it held gives way, and nothing typed here is waiting for the worker; `own`
// when the text is still this window's own (its draft, kept by the worker); `inPlace`: as an edit that
// Undo takes back; `beside`: another window's text kept beside the buffer stays (the text taken is the
// one the buffer held).
function adopt(tab, content, hash, base, { dirty = false, own = false, inPlace = false, beside = false } = {}) {
  replaceText(tab, content, base, dirty, { inPlace });
  tab.own = own;
  if (!beside) setOther(tab, null);
  agreed(tab, content, [hash, base]);
}

// The file's text the tab's model holds: its byte-order mark and line endings as the file had them.
function textOf(tab) {
  return fileText(tab.model, tab.shape);
}

// What the working copy verdicts read of a tab (see working_copy.mjs).
async function copyOf(tab, text = textOf(tab)) {
  const hash = text === null ? null : await sha256(text);
  return { hash, base: tab.base, dirty: hash !== null && hash !== tab.base, own: tab.own, unsent: tab.ackedSeq < tab.seq,
           known: tab.known };
}

// A text the worker may now hold of the tab's file.
function remember(tab, hash) {
  tab.known.delete(hash);
  tab.known.add(hash);
  while (tab.known.size > KNOWN_TEXTS) tab.known.delete(tab.known.values().next().value);
}

// What the browser keeps of a tab's buffer (see store.mjs).
function bufferRecord(tab) {
  return { window: identity.windowId, path: tab.path, project, text: textOf(tab), base: tab.base, seq: tab.seq,
           ackedSeq: tab.ackedSeq, known: [...tab.known], own: tab.own, saveWanted: tab.saveWanted,
           undecodable: Boolean(tab.undecodable) };
}

// Whether the browser keeps the tab's buffer: while it differs from the disk, waits to be saved, or is
// all that is left of a file gone from disk.
function keptInBrowser(tab) {
  return isDirty(tab) || tab.saveWanted || tab.gone;
}

// The tab's buffer, kept in the browser while keptInBrowser says so; writes take turns, the last one
// with the newest text.
async function keep(tab) {
  if (tab.kind !== "file" || !tab.model) return;
  tab.node.dataset.kept = "false";
  if (tab.storing) {
    tab.storeAgain = true;
    return;
  }
  tab.storing = true;
  try {
    do {
      tab.storeAgain = false;
      const seq = tab.seq;
      if (tabs.get(tab.key) === tab && keptInBrowser(tab)) {
        await bufferPut(bufferRecord(tab));
      } else {
        await bufferDelete(identity.windowId, tab.path);
      }
      tab.keptSeq = seq;
      const held = tabs.get(tab.key) === tab && keptInBrowser(tab);
      if (held !== tab.reportedKept) {
        tab.reportedKept = held;
        publish("editor.draftState.publish", { path: tab.path, kept: held, save_wanted: tab.saveWanted });
      }
    } while (tab.storeAgain);
  } catch (error) {
    notice(tab, "This browser could not keep the unsaved text: " + error.message, { stays: true });
  } finally {
    tab.storing = false;
  }
  tab.node.dataset.kept = String(tab.keptSeq === tab.seq);
}

// What is typed is kept once the page is idle, after the keystroke's text is drawn.
function keepSoon(tab) {
  tab.node.dataset.kept = "false";
  if (tab.keepWaiting) return;
  tab.keepWaiting = true;
  whenIdle(() => {
    tab.keepWaiting = false;
    keep(tab);
  }, { timeout: KEEP_DELAY_MS });
}

function scheduleMirror(tab) {
  clearTimeout(tab.mirrorTimer);
  tab.mirrorPending = true;
  tab.mirrorTimer = setTimeout(() => mirror(tab), MIRROR_DELAY_MS);
}

// While disconnected the mirror waits: the buffer is kept in the browser, and a reconnect sends it.
// Answers whether the worker now holds the text sent.
async function mirror(tab) {
  clearTimeout(tab.mirrorTimer);
  if (tabs.get(tab.key) !== tab || !tab.model || !channel.connected || tab.discarding) return false;
  await tab.ready;
  const content = textOf(tab);
  const seq = tab.seq;
  const taken = tab.taken;
  tab.mirrorPending = false;
  try {
    const hash = await sha256(content);
    remember(tab, hash);
    // Typed and taken back by hand: the text is the disk's again, and the tab is clean (the worker
    // drops its draft as it takes this text).
    if (hash === tab.base && tab.seq === seq && isDirty(tab)) {
      tab.savedVersion = tab.model.getAlternativeVersionId();
      renderTab(tab);
      onChange();
    }
    keep(tab);
    tab.mirroring = channel.request("editor.mirror.publish", { path: tab.path, content, base_sha256: tab.base });
    await tab.mirroring;
    if (seq >= tab.ackedSeq && taken === tab.taken) workerHolds(tab, content, seq);
    tab.ackedSeq = Math.max(tab.ackedSeq, seq);
    keep(tab);
    nodes.root.dataset.mirrorAcks = String(Number(nodes.root.dataset.mirrorAcks || 0) + 1);
    return true;
  } catch (error) {
    tab.mirrorPending = true;
    if (channel.connected) notice(tab, "Unsaved edits could not be kept as a draft: " + error.message, { stays: true });
    return false;
  }
}

// The worker took `content`, the buffer as it was at edit `seq`: the edits up to it are in its text.
function workerHolds(tab, content, seq) {
  tab.workerText = content;
  tab.edits = tab.edits.filter((edit) => edit.seq > seq);
}

// An edit typed in the tab, as the changes of the text it was made on (a discard made elsewhere keeps
// it, made again on the disk's text). So many edits while the worker is away are one change of the
// text it holds.
const EDITS_KEPT = 1000;
function noteEdit(tab, event) {
  const eol = tab.model.getEOL();
  tab.edits.push({ seq: tab.seq, changes: event.changes.map((change) => fileChange(tab.shape, eol, change)) });
  if (tab.edits.length > EDITS_KEPT) tab.edits = [{ seq: tab.seq, changes: [changeBetween(tab.workerText, textOf(tab))] }];
}

// The page is going (a reload, a closed tab), with no time for a reply: the edits the worker has not
// acknowledged go to it at once, and every buffer the browser's database may not hold yet is kept in
// the window's session storage, which the reload reads back.
function leave() {
  const unkept = [];
  for (const tab of tabs.values()) {
    if (tab.kind !== "file" || !tab.model) continue;
    if (tab.ackedSeq < tab.seq) {
      clearTimeout(tab.mirrorTimer);
      const content = textOf(tab);
      if (channel.sendNow("editor.mirror.publish", { path: tab.path, content, base_sha256: tab.base })) tab.mirrorPending = false;
    }
    if (keptInBrowser(tab) && tab.node.dataset.kept !== "true") unkept.push(bufferRecord(tab));
  }
  keepLeaving(unkept);
}

// A save asked for in the editor goes to its host, which saves (ui.editor.save); while either
// connection is down it is saved, or waits to be, here.
async function askHostToSave(tab) {
  const file = tab && tab.kind === "diff" && tab.fileTab ? tab.fileTab : tab;
  if (file && file.bar && file.bar.choose) {
    file.bar.said = CHOOSE_FIRST;
    showBar(active);
    return;
  }
  if (!file || file.kind !== "file" || !channel.connected || !ui.connected) return save(tab);
  try {
    await channel.request("editor.host.save", { path: file.path });
  } catch {
    await save(tab);
  }
}

async function save(tab, force = false) {
  // A diff whose right side is a file's buffer saves that file.
  if (tab && tab.kind === "diff" && tab.fileTab) tab = tab.fileTab;
  // One save of a tab at a time: a second one would claim the base the first is replacing.
  if (!tab || tab.kind !== "file" || !tab.model || tab.saving) return;
  if (tab.undecodable) {
    notice(tab, "");
    setBar(tab, { kind: "error", text: `Not saved: ${notUtf8(tab)}.`, actions: [["Dismiss", () => setBar(tab, null)]] });
    return;
  }
  if (tab.gone && !(await saveGoneAgain(tab))) return;
  if (!channel.connected) {
    waitToSave(tab);
    return;
  }
  tab.saving = true;
  try {
    await saveNow(tab, force);
  } finally {
    tab.saving = false;
  }
}

// A save asked for no longer wanted (the file reloaded, discarded, or changed elsewhere since).
function dropSaveWish(tab) {
  tab.saveWanted = false;
  if (tab.bar && tab.bar.kind === "waiting") setBar(tab, null);
}

// Said at once, kept in the browser: the save happens when the connection returns (after a reload
// too), against the base the buffer was edited from.
function waitToSave(tab) {
  tab.saveWanted = true;
  keep(tab);
  notice(tab, "");
  setBar(tab, { kind: "waiting", text: WAITING, actions: [] });
  onChange();
}

// A comparison with the disk open beside a file just saved: the disk now holds the text saved.
function diskCompareSaved(tab, content) {
  const compare = tabs.get(DISK_COMPARE + tab.path);
  if (!compare || compare.fileTab !== tab) return;
  if (compare.original.getValue() !== content) compare.original.setValue(content);
  compare.note = "Saved: left, the file on disk now. Right: your text.";
  if (compare === active) showNotice(compare);
}

function saved(tab, hash, version, seq, content) {
  tab.bases.saved(tab.base, hash);
  tab.base = hash;
  tab.known = new Set([hash]);
  tab.ackedSeq = Math.max(tab.ackedSeq, seq);
  tab.saveWanted = false;
  tab.savedVersion = version;
  tab.mirrorPending = tab.model.getAlternativeVersionId() !== version;
  // What was typed since the save asked is still this window's own, on the text written.
  tab.own &&= tab.mirrorPending;
  setOther(tab, null);
  tab.gone = false;
  workerHolds(tab, content, seq);
  tab.shape = shapeOf(content);
  setBar(tab, null);
  notice(tab, "Saved.");
  diskCompareSaved(tab, content);
  renderTab(tab);
  keep(tab);
  onSaved(tab.path);
  if (tab.mirrorPending) scheduleMirror(tab);
}

async function saveNow(tab, force) {
  await tab.ready;
  clearTimeout(tab.mirrorTimer);
  const content = textOf(tab);
  const version = tab.model.getAlternativeVersionId();
  const seq = tab.seq;
  const params = { path: tab.path, content, base_sha256: tab.base };
  if (force) params.force = true;
  const hash = await sha256(content);
  let answer;
  try {
    answer = await channel.request("editor.save", params);
  } catch (error) {
    if (!channel.connected) waitToSave(tab);
    else setBar(tab, { kind: "error", text: "Not saved: " + error.message, actions: [["Dismiss", () => setBar(tab, null)]] });
    return;
  }
  const disk = answer && answer.current_meta && answer.current_meta.sha256;
  if (answer && answer.ok) {
    saved(tab, answer.data && answer.data.sha256 ? answer.data.sha256 : hash, version, seq, content);
  } else if (answer && answer.error === "BASE_MISMATCH" && disk === hash) {
    // The disk already holds this text: a save whose answer the lost connection took.
    saved(tab, hash, version, seq, content);
  } else if (answer && answer.error === "BASE_MISMATCH") {
    dropSaveWish(tab);
    keep(tab);
    diskConflict(tab);
  } else {
    const why = answer && answer.error ? answer.error : "no answer";
    notice(tab, "");
    setBar(tab, { kind: "error", text: "Not saved: " + why, actions: [["Dismiss", () => setBar(tab, null)]] });
  }
  onChange();
}

// The disk holds another text than the one the tab's edits were made on: the person chooses.
function diskConflict(tab) {
  // Asked already (the worker's news and the watcher's report of one change both come): the question
  // stays as it is, with what it said to a save meanwhile.
  if (tab.bar && tab.bar.choose) return;
  notice(tab, "");
  setBar(tab, {
    kind: "conflict",
    // A text taken from another window and not edited here is that window's draft.
    text: !tab.own && isDirty(tab)
      ? `${baseName(tab.path)} changed on disk since another window's unsaved text, shown here, was edited from it.`
      : `${baseName(tab.path)} changed on disk since this text was edited from it.`,
    actions: [["Reload from disk", () => reloadFromDisk(tab)], ["Overwrite", () => save(tab, true)],
              ["Compare", () => compareTabWithDisk(tab)]],
    // A save waits for the choice (Overwrite is the save), and says so.
    choose: true,
  });
}

// The file's text on disk (with its hash when known), as the worker read it after a change on disk
// (another program, a checkout) or for an open: a tab without unsaved edits takes it; one with edits
// keeps them, as the worker keeps their draft, and says at once that the disk moved.
async function diskMoved(tab, content, hash, why = "Reloaded: the file changed on disk.") {
  if (!tab.model || tab.saving) return;
  hash ||= await sha256(content);
  // This buffer's text, handed to the worker, written by a save the page asked for (Play's, Review's)
  // whose news has not come yet: the file is saved, not changed on disk.
  if (hash !== tab.base && tab.known.has(hash) && content === textOf(tab)) return savedElsewhere(tab, hash);
  const verdict = afterDiskMoved({ base: tab.base, dirty: isDirty(tab) }, { hash, same: content === textOf(tab) });
  if (tab.gone) fileBack(tab);
  if (!verdict && tab.bar && tab.bar.choose) {
    // The disk is back at the text the edits were made on: nothing is in conflict any more.
    setBar(tab, null);
    notice(tab, "The file on disk is back at the text these edits were made on.");
  }
  if (!verdict) return;
  if (verdict.take) {
    dropSaveWish(tab);
    adopt(tab, content, hash, hash);
    setBar(tab, null);
    notice(tab, why);
    return;
  }
  diskConflict(tab);
}

// Undo or Redo brought back a text edited from another disk text than the one before (a reload from
// disk taken back or made again): the disk says whether the text is in conflict with it now.
function undoneToBase(tab) {
  if (tab.bar && tab.bar.choose) setBar(tab, null);
  readDisk(tab);
}

// The disk's text read to see whether it moved under the tab (the open of a file with a draft answers
// the draft; a save elsewhere says only the hash it wrote), or whether the file is gone.
async function readDisk(tab, why) {
  const disk = await diskText(tab.path);
  if (tabs.get(tab.key) !== tab || !disk) return;
  followEncoding(tab, disk);
  if (disk.exists === false) fileGone(tab);
  else if (disk.exists && typeof disk.content === "string") diskMoved(tab, disk.content, disk.sha256, why);
}

// The file's text on disk ({ exists, content, sha256 }), or null when it could not be read: what is
// not known changes nothing (a save still refuses a moved disk).
function diskText(path) {
  return explorer.request("explorer.file.diskText", { path }).catch(() => null);
}

// After an open's answer: a draft was made on a disk text that may have moved since, and a file that
// is gone answers as an empty one; the disk says which.
function checkDisk(tab, opened) {
  if (opened.has_draft ? isDirty(tab) : opened.content === "") readDisk(tab);
}

// The file is no longer on disk (deleted in a window, or by a checkout or another program): its tab
// keeps its text and says so, and a save asks before it writes the file again.
function fileGone(tab) {
  if (tab.gone || tab.kind !== "file") return;
  tab.gone = true;
  renderTab(tab);
  // A tab not read yet has no text to keep: it says so when it is read.
  if (!tab.model) return;
  // Its text outlives a reload of the window, as the bar says.
  keep(tab);
  setBar(tab, { kind: "conflict", gone: true,
                text: `${tab.title} was deleted. Its text stays here until you close the tab; a save asks before it ` +
                      "writes the file again.",
                actions: [["Close", () => requestClose(tab)], ["Keep", () => setBar(tab, null)]] });
}

// The file is on disk again (written back, checked out again, or its tab followed a rename).
function fileBack(tab) {
  tab.gone = false;
  if (tab.bar && tab.bar.gone) setBar(tab, null);
  renderTab(tab);
  keep(tab);
}

// The open of a file gone before the tab read any text of it (none kept in the browser, no draft):
// there is nothing to keep or save, and the tab offers to close. It reads the file when it comes back.
function goneBeforeRead(tab) {
  tab.gone = true;
  tab.unreadGone = true;
  tab.refusal = "No text of it was read here: there is nothing to keep or save.";
  setBar(tab, { kind: "conflict", gone: true, text: `${tab.title} was deleted before this window read it.`,
                actions: [["Close", () => requestClose(tab)]] });
}

// A save of a file that is gone writes it again only when the person says so.
async function saveGoneAgain(tab) {
  const inside = project ? tab.path.slice(project.replace(/\/+$/, "").length + 1) : tab.path;
  const { value } = await ask({ title: "Save Deleted File", message: `${tab.title} was deleted. Save it again as ${inside}?`,
                                actions: [{ label: "Save", value: "save", primary: true }], otherwise: focusEditor });
  if (value !== "save") return false;
  tab.gone = false;
  return true;
}

// A save of which every window hears, made by another window or by the back end (Play saves the active
// file first, from this window's buffer; Review saves drafts): a tab that holds the text written is
// clean; one whose older text was written keeps its newer edits on the new base; one without edits
// takes the disk's text; one with other edits says at once that the disk moved under them, and its
// own text stays the file's draft, which the save cleared.
async function savedElsewhere(tab, written) {
  if (tab.kind !== "file" || !tab.model || typeof written !== "string") return;
  let version, text, copy;
  do {
    version = tab.model.getAlternativeVersionId();
    text = textOf(tab);
    copy = await copyOf(tab, text);
  } while (tabs.get(tab.key) === tab && tab.model && tab.model.getAlternativeVersionId() !== version);
  // A save of this window's own, under way, is settled by its answer.
  if (tabs.get(tab.key) !== tab || !tab.model || tab.saving) return;
  const verdict = afterSavedElsewhere(copy, written);
  if (!verdict) return;
  if (verdict.saved) {
    tab.bases.saved(tab.base, written);
    tab.base = written;
    tab.gone = false;
    if (verdict.send) {
      scheduleMirror(tab);
    } else {
      tab.savedVersion = version;
      tab.own = false;
      workerHolds(tab, text, tab.seq);
    }
    renderTab(tab);
    onChange();
    onSaved(tab.path);
  } else if (verdict.keep) {
    diskConflict(tab);
    if (verdict.send) mirror(tab);
  } else {
    await readDisk(tab, "Reloaded: saved in another window.");
  }
}

// The back end's saves ask for the active buffer: what this window shows is what gets written.
async function answerSnapshot(params) {
  const requestId = params.requestId || params.request_id;
  const tab = active && active.kind === "diff" && active.fileTab ? active.fileTab : active;
  let reply = { requestId, error: "no_active_file" };
  if (tab && tab.kind === "file" && tab.model && tab.undecodable) {
    // Its text is not the file's bytes: no save of the worker's writes it.
    reply = { requestId, error: notUtf8(tab) };
  } else if (tab && tab.kind === "file" && tab.model) {
    await tab.ready;
    reply = { requestId, path: tab.path, content: textOf(tab), base_sha256: tab.base };
    // The worker may write this text: a save of it is of this buffer.
    remember(tab, await sha256(reply.content));
  }
  try {
    await channel.request("editor.save.snapshot.response", reply);
  } catch (error) {
    console.warn("the buffer snapshot was not delivered:", error);
  }
}

// Drops the buffer for the disk's text, as an edit that Undo takes back (and the notice says so). The
// draft the worker keeps of it goes too (a mirror of the disk's text is no draft), unless the worker's
// draft is another window's, kept beside this text.
async function reloadFromDisk(tab) {
  clearTimeout(tab.mirrorTimer);
  try {
    const disk = await explorer.request("explorer.file.diskText", { path: tab.path });
    if (!disk.exists) {
      fileGone(tab);
      return;
    }
    followEncoding(tab, disk);
    const hash = disk.sha256 || await sha256(disk.content);
    if (!tab.other) await channel.request("editor.mirror.publish", { path: tab.path, content: disk.content, base_sha256: hash });
    const edited = isDirty(tab);
    adopt(tab, disk.content, hash, hash, { inPlace: true });
    dropSaveWish(tab);
    tab.mirrorPending = false;
    setBar(tab, null);
    notice(tab, edited ? UNDO_RELOAD : "Reloaded from disk.", { stays: edited });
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

// One read of a tab's comparison text at a time: the asks that come while one is under way share a
// single read after it, as the base may have moved since it was sent.
function readBaseline(tab) {
  if (!tab.model || tab.kind !== "file") return Promise.resolve();
  tab.baselineStale = false;
  tab.baselineNext ||= (tab.baselineRead || Promise.resolve()).then(() => {
    tab.baselineNext = null;
    return (tab.baselineRead = fetchBaseline(tab));
  });
  return tab.baselineNext;
}

// Asked of the worker as this window's host asks it ("ui.host.editor.gitBaselines.get"): the text comes
// to this window's editor as "editor.gitBaselines.updated", before the answer, on the same connection.
async function fetchBaseline(tab) {
  const told = new Promise((resolve) => { tab.baselineTold = resolve; });
  try {
    await ui.request("ui.host.editor.gitBaselines.get", { path: tab.path });
    await Promise.race([told, new Promise((resolve) => setTimeout(resolve, BASELINE_WAIT_MS))]);
  } catch {
    tab.baseline = null;  // no repository or no comparison: no marks
    if (tabs.get(tab.path) === tab) showGutter(tab);
  } finally {
    tab.baselineTold = null;
  }
}

// Only the tab in front shows its gutter: a tab behind it reads its comparison text when it comes to
// the front, so a moved base or an open does not fetch the text of every tab.
function baselineMoved(tab) {
  if (tab === active) readBaseline(tab);
  else tab.baselineStale = true;
}

// The tab of a file, its text read: one opened behind (by another window, or back with a reload) has
// not read it yet.
async function readTab(path) {
  const tab = tabs.get(path);
  const fileTab = tab && !tab.unread ? tab : await openFile(path);
  await fileTab.ready;
  return fileTab;
}

// The file's buffer, editable, against the text of its comparison base; `line` is shown. The gutter's
// marks open it at their line.
export async function openChanges(path, line = 0) {
  const fileTab = await readTab(path);
  if (!fileTab.model) throw new Error(fileTab.refusal || "the file could not be opened");
  await readBaseline(fileTab);
  const ref = fileTab.baselineRef || "HEAD";
  return openDiff({ key: "changes:" + path, title: `${baseName(path)} (${ref.length > 12 ? ref.slice(0, 7) : ref} ↔ yours)`,
                    original: { content: fileTab.baseline ?? "", path }, modifiedPath: path, line,
                    note: fileTab.baseline === null ? "Not in git at " + ref + ": every line is new." : "Left: " + ref + ". Right: your file, editable." });
}

// The file's text on disk against its buffer, editable: what a save would write, or what a save
// refused because the disk moved would overwrite. It follows the disk and the draft while open.
export async function compareWithDisk(path) {
  const readDisk = () => explorer.request("explorer.file.diskText", { path });
  const disk = await readDisk();
  const tab = await openDiff({ key: DISK_COMPARE + path, title: baseName(path) + " (disk ↔ yours)",
                               original: { content: disk.content, path }, modifiedPath: path,
                               note: diskCompareNote(disk.exists) });
  tab.unfollow = followDiskComparison({ path, original: tab.original, disk, readDisk, say: (note) => {
    tab.note = note;
    if (tab === active) showNotice(tab);
  } });
  return tab;
}

function compareTabWithDisk(tab) {
  compareWithDisk(tab.path).catch((error) => notice(tab, "Not compared: " + error.message, { stays: true }));
}

function gutterMarkAt(tab, line) {
  const ours = new Set(tab.gutter || []);
  return tab.model.getLineDecorations(line).some((decoration) => ours.has(decoration.id));
}

// The comparison base may have moved (a commit, another base chosen, a file opened).
export function refreshBaselines() {
  for (const tab of tabs.values()) if (tab.kind === "file") baselineMoved(tab);
}

// Throws the file's draft away everywhere and shows the disk's text, after the user confirms.
function askDiscard(tab) {
  if (!tab || tab.kind !== "file" || !tab.model) return;
  setBar(tab, {
    kind: "conflict",
    text: `Discard the unsaved changes of ${baseName(tab.path)}?`,
    actions: [["Discard", () => discard(tab)], ["Keep", () => setBar(tab, null)]],
    asker: document.activeElement,
  });
  // On Keep: an Enter pressed too soon throws nothing away.
  [...nodes.bar.querySelectorAll("button")].find((button) => button.textContent === "Keep").focus();
}

async function discard(tab) {
  clearTimeout(tab.mirrorTimer);
  tab.mirrorPending = false;
  await tab.ready;
  // What is thrown away is the text as it is now; what is typed from now on stays, and reaches the
  // worker once the draft is gone.
  tab.workerText = textOf(tab);
  tab.edits = [];
  tab.discarding = true;
  // A mirror still on its way would bring the draft back.
  if (tab.mirroring) await tab.mirroring.catch(() => {});
  try {
    await ui.request("ui.host.draft.discard", { path: tab.path });
    const opened = await openAtWorker(tab.path);
    await draftDiscarded(tab, opened.has_draft ? null : opened.content, opened.has_draft ? null : opened.content_sha256);
  } catch (error) {
    setBar(tab, { kind: "error", text: "Not discarded: " + error.message, actions: [["Dismiss", () => setBar(tab, null)]] });
  } finally {
    tab.discarding = false;
    if (tab.mirrorPending) scheduleMirror(tab);
  }
  onChange();
}

// A tab: "file" tabs are keyed by their absolute path, the others ("readonly", "diff") by the key their
// opener gives, which never starts with "/".
function makeTab(kind, key, title, path = null) {
  const label = el("span", { className: "tab-label" });
  // seq counts this window's edits of the file, ackedSeq the last one the worker acknowledged;
  // known holds the hashes of the texts the worker may hold of it; workerText is the text it holds as
  // far as the tab knows, edits what was typed since (see working_copy.mjs); taken counts the texts the
  // buffer took from elsewhere. own: its edits are this window's; other: another window's draft kept
  // beside them (declined: the hash of one the person chose their own text over); gone: the file is
  // no longer on disk.
  // reportedDirty and reportedKept: what the reports last said of it.
  const tab = { kind, key, title, path, model: null, base: null, bases: undoBases(), baseline: null, savedVersion: 0,
                ready: Promise.resolve(),
                label, seq: 0, ackedSeq: 0, keptSeq: 0, known: new Set(), workerText: "", edits: [], taken: 0,
                own: false, other: null, declined: null, gone: false, saveWanted: false, reportedDirty: false, reportedKept: false };
  const close = closeMark("tab-close", "Close " + title, () => requestClose(tab), CLOSE_HINT);
  tab.close = close;
  if (kind === "file") {
    const mark = (className) => el("span", { className, attrs: { "aria-hidden": "true" } });
    tab.marks = { git: mark("tab-git"), problems: mark("tab-problems"), draft: mark("tab-draft") };
    tab.hint = el("span", { className: "tab-hint" });
  }
  const marks = tab.marks ? [tab.hint, tab.marks.draft, tab.marks.problems, tab.marks.git] : [];
  tab.node = el("div", { className: "tab", attrs: { role: "tab", "data-path": path || undefined, "data-key": key,
                                                    "data-kind": kind, tabindex: "0" },
                         on: { click: () => switchTo(tab), contextmenu: (event) => tabMenu(event, tab),
                               keydown: (event) => {
                                 if (event.target !== tab.node || (event.key !== "Enter" && event.key !== " ")) return;
                                 event.preventDefault();
                                 switchTo(tab);
                               } } },
                label, ...marks, close);
  closesWithDelete(tab.node, close);
  nodes.tabs.append(tab.node);
  tabs.set(key, tab);
  renderTab(tab);
  if (kind === "file") {
    storeTabs();
    showFolderHints(tabs.values());
  }
  return tab;
}

function tabMenu(event, tab) {
  event.preventDefault();
  const items = [{ label: "Close", keys: CLOSE_KEYS[0], run: () => requestClose(tab) },
                 { label: "Close Others", run: () => closeEach([...tabs.values()].filter((other) => other !== tab)) },
                 { label: "Close All", run: () => closeEach([...tabs.values()]) }];
  if (tab.kind === "file" && isDirty(tab)) items.push({ label: "Compare with Saved", run: () => compareTabWithDisk(tab) });
  const extra = tabMenuItems.filter((item) => !item.when || item.when(tab));
  if (extra.length) items.push("-", ...extra.map((item) => ({ label: item.label, run: () => item.run(tab) })));
  showMenu(event, items, "Tab actions");
}

function closeTab(tab) {
  for (const other of [...tabs.values()]) if (other.fileTab === tab) closeTab(other);
  tabs.delete(tab.key);
  tab.node.remove();
  // Its pending gutter, mirror and auto-save would read the model disposed here.
  for (const timer of [tab.gutterTimer, tab.mirrorTimer, tab.autoSaveTimer, tab.noticeTimer]) clearTimeout(timer);
  // The diff editor lets go of the texts it shows (shown or last shown) before they go: it refuses
  // to have them disposed under it.
  const shown = diffView && diffView.getModel();
  if (shown && (shown.original === tab.model || shown.modified === tab.model || shown.original === tab.original)) {
    diffView.setModel(null);
  }
  agentEdits.forget(tab);
  if (tab.unfollow) tab.unfollow();
  // A diff shows a file tab's model, which stays that tab's.
  if (tab.model && !(tab.kind === "diff" && tab.fileTab)) tab.model.dispose();
  if (tab.original) tab.original.dispose();
  if (active === tab) activate(tabs.size ? [...tabs.values()].pop() : null);
  if (tab.kind === "file") {
    storeTabs();
    showFolderHints(tabs.values());
  }
}

// Each tab of `list` closed in turn, as the person closes one; their answer to keep one stops the rest.
async function closeEach(list) {
  for (const tab of list) if (tabs.get(tab.key) === tab && !(await requestClose(tab))) return;
}

// Where the cursor of a file tab is, in front or behind ({ path, line, column }; line null when not known).
function placeOf(tab) {
  const shown = tab === active && tab.model && view.getModel() === tab.model;
  const position = shown ? view.getPosition() : tab.viewState?.cursorState?.[0]?.position;
  return { path: tab.path, line: position ? position.lineNumber : null, column: position ? position.column : null };
}

// The user closes a tab: an edited file asks first (save, throw the changes away, or keep the tab);
// a closed file leaves the project's open tabs and the browser's store, and can be reopened. Answers
// false when the person chose to keep the tab.
async function requestClose(tab) {
  if (isDirty(tab)) {
    const { value } = await ask({ title: "Unsaved changes", message: `Save the changes to ${baseName(tab.path)} before closing?`,
                                  actions: [{ label: "Save", value: "save", primary: true, keys: ["Ctrl+S"] },
                                            { label: "Don't Save", value: "discard" }] });
    if (value === "save") {
      await save(tab);
      if (isDirty(tab)) return true;  // not saved (yet): the tab stays with what the save said
    } else if (value === "discard") {
      clearTimeout(tab.mirrorTimer);
      if (tab.mirroring) await tab.mirroring.catch(() => {});
      await ui.request("ui.host.draft.discard", { path: tab.path }).catch(() => {});
    } else {
      return false;
    }
  }
  if (tabs.get(tab.key) !== tab) return true;
  const place = tab.kind === "file" ? placeOf(tab) : null;
  closeTab(tab);
  if (tab.onClosed) tab.onClosed();
  if (tab.kind !== "file") return true;
  recentlyClosed.add(place);
  bufferDelete(identity.windowId, tab.path).catch(() => {});
  openStates.close(tab.path, () => ui.request("ui.host.recentFile.close", { path: tab.path }));
  return true;
}

// A tab whose open the worker's absence refused reads its file now: at once in front (the keyboard
// going to it only from its tab), else when it is shown.
function readNowBack(tab) {
  Object.assign(tab, { readWhenBack: false, awaiting: false, refusal: null, unread: true });
  if (tab === active) openFile(tab.path, null, { preserveFocus: document.activeElement !== tab.node });
}

// A file tab whose text waits for the worker, or the connection, says why it is empty and that its
// file opens once that is back (what the app shell says of the worker, as it changes).
function sayAway(tab) {
  const away = workerAwayWords();
  tab.awaiting = true;
  tab.refusal = away ? `${away}: ${tab.title} opens when it is back.` : `Not connected: ${tab.title} opens when the connection is back.`;
  if (tab !== active) return;
  nodes.refusal.hidden = false;
  nodes.refusal.textContent = tab.refusal;
}

// The file whose tab this window closed last, and that is not open again, opens where its cursor was.
function reopenClosed() {
  const place = recentlyClosed.reopen((path) => tabs.has(path));
  if (place) return openFile(place.path, place.line ? { line: place.line, column: place.column } : null);
}

// The place of the cursor in the file in front, or null.
function here() {
  const at = cursor();
  return at && { path: at.path, line: at.line, column: at.column };
}

// The person brings another tab to the front: where the cursor was is a place to come back to.
function switchTo(tab) {
  if (tab !== active) places.left(here());
  activate(tab);
}

// Back or Forward (`step`) to a place the cursor was; the move itself is no new place.
async function goTo(step) {
  const place = step(here());
  if (place) await openFile(place.path, place.line ? { line: place.line, column: place.column } : null, { record: false });
}

// The worker's text and this window's agree (`text`, whose SHA-256s `hashes` are): nothing typed here
// is waiting for it, and the edits made from now on are made on that text.
function agreed(tab, text, hashes) {
  tab.known = new Set(hashes.filter(Boolean));
  tab.ackedSeq = tab.seq;
  tab.workerText = text;
  tab.edits = [];
  tab.taken += 1;
  keep(tab);
}

// The worker's text of a file (an open's answer) against this window's (`mine`: the text the browser
// kept, null when there is none), as working_copy.mjs decides: the newer text wins; this window's own
// edits stay, beside another window's draft or the disk when either moved meanwhile.
// `restored`: the tab comes back with the page; else the connection came back, and this window's text
// is its buffer as the verdict is made: keys typed while it is weighed stay where they were typed.
async function reconcile(tab, opened, mine, restored) {
  const theirs = typeof opened.content === "string" ? opened.content : "";
  const theirHash = opened.content_sha256 || await sha256(theirs);
  const theirBase = opened.base_sha256 || theirHash;
  const draft = Boolean(opened.has_draft);
  let copy, version;
  do {
    version = tab.model.getAlternativeVersionId();
    if (!restored) mine = textOf(tab);
    copy = await copyOf(tab, mine);
  } while (!restored && tab.model.getAlternativeVersionId() !== version);
  if (!draft && theirs === "" && mine && (await diskText(tab.path))?.exists === false) {
    // A file gone answers as an empty one: the tab keeps its text, and says so.
    replaceText(tab, restored ? mine : textOf(tab), tab.base, copy.dirty);
    fileGone(tab);
    return;
  }
  const verdict = afterOpen(copy, { hash: theirHash, base: theirBase, draft });
  if (verdict.take) {
    if (verdict.news) dropSaveWish(tab);
    adopt(tab, theirs, theirHash, theirBase, { dirty: verdict.dirty, own: verdict.own, beside: copy.hash === theirHash });
    if (verdict.news) notice(tab, NEWS[verdict.news]);
    // With no text of its own kept, the draft shown is another window's.
    else if (restored && draft && mine === null) notice(tab, `Another window's unsaved text of ${baseName(tab.path)} is shown here; it is not saved.`);
    else if (restored && draft) notice(tab, "Unsaved edits restored from the draft kept for this file.");
    return;
  }
  replaceText(tab, mine, tab.base, copy.dirty);
  if (verdict.send) {
    // The worker holds an older text of this buffer, or none: the newer one, typed here, goes to it.
    tab.workerText = theirs;
    tab.edits = [{ seq: tab.seq, changes: [changeBetween(theirs, mine)] }];
    scheduleMirror(tab);
  } else {
    tab.workerText = mine;
    tab.edits = [];
  }
  if (verdict.bar === "both") {
    // Another window's draft, made while this one could not tell the worker: neither is sent or saved
    // over the other.
    dropSaveWish(tab);
    setOther(tab, { content: theirs, hash: theirHash, base: theirBase });
    bothKept(tab, { away: !restored });
  } else if (verdict.bar === "disk") {
    dropSaveWish(tab);
    diskConflict(tab);
  } else if (restored) {
    notice(tab, "Unsaved edits restored from this browser.");
  }
}

// What a tab's notice line says of a text it took, by the verdict's news.
const NEWS = { elsewhere: "Changed in another window: this is its text.", disk: "Reloaded: the file changed on disk.",
               discarded: "Changes discarded.", "edited elsewhere": "Edited in another window." };

// Another window's draft is kept beside this window's own text: the person compares them and takes
// one; `away` when it was made while this window could not reach the worker.
function bothKept(tab, { away = false } = {}) {
  // Asked already: the other text kept is the newer one, the question stays as it is.
  if (tab.bar && tab.bar.both) return;
  notice(tab, "");
  setBar(tab, { kind: "conflict", both: true,
                text: `${baseName(tab.path)} was also edited in another window${away ? " while this one was away" : ""}. ` +
                      "Both texts are kept: compare them, then take the other or keep yours.",
                actions: [["Compare", () => compareBoth(tab).catch((error) => notice(tab, "Not compared: " + error.message,
                                                                                     { stays: true }))],
                          ["Take the other", () => takeOther(tab)], ["Keep mine", () => keepMine(tab)]] });
}

function compareBoth(tab) {
  if (!tab.other) return Promise.resolve(null);
  return openDiff({ key: "both:" + tab.path, title: baseName(tab.path) + " (both versions)",
                    original: { content: tab.other.content, path: tab.path }, modifiedPath: tab.path,
                    note: "Left: the text another window kept. Right: this window's text." });
}

// The other window's text in place of this window's: the one taken is the draft now, whichever text
// the worker last held (this window's own may have reached it after the other's).
function takeOther(tab) {
  const other = tab.other;
  if (!other || !tab.model) return;
  adopt(tab, other.content, other.hash, other.base, { dirty: other.hash !== other.base });
  mirror(tab);
  setBar(tab, null);
  notice(tab, "This is the other window's text.");
  onChange();
}

// The other window took this window's text: neither keeps another one beside it now.
function otherTookThis(tab) {
  setOther(tab, null);
  setBar(tab, null);
  notice(tab, "The other window took this text.");
}

// This window's text stays and becomes the file's draft; the other window keeps its own.
function keepMine(tab) {
  // Chosen against that text: its window saying again that it keeps it asks nothing more here.
  tab.declined = tab.other && tab.other.hash;
  setOther(tab, null);
  setBar(tab, null);
  mirror(tab);
}

// Another window's text kept beside this window's own, or none: `other` { content, hash, base, from },
// `from` the window that told it (see keptElsewhere), none for the worker's draft. As one comes and
// goes, the other windows hear it, with this window's text: each window holding an unsaved text of
// the file says so until one is taken, whichever of them reloads.
function setOther(tab, other) {
  const had = Boolean(tab.other);
  tab.other = other;
  if (had !== Boolean(other)) tellKept(tab);
}

async function tellKept(tab) {
  if (!tab.model) return;
  const content = textOf(tab);
  const kept = Boolean(tab.other);
  const unsaved = kept || isDirty(tab);
  publish("editor.cacheState.publish", { path: tab.path, state: unsaved ? "mid_session" : "clean", unsaved, reason: KEPT_BESIDE,
                                         kept, content: kept ? content : null, content_sha256: await sha256(content),
                                         base_sha256: tab.base });
}

// Another window keeps its own unsaved text of the file beside another one, or no longer does
// (`params` its report): a tab with unsaved edits of this window's own, another text than that one,
// keeps it beside them and says so; the tab that showed it takes it away when that window chose.
async function keptElsewhere(tab, params) {
  const from = params.source_client;
  const copy = await copyOf(tab);
  if (!params.kept || typeof params.content !== "string") {
    if (!tab.other) return;
    // That window took this window's text: the choice is made, here too.
    if (params.content_sha256 === copy.hash && tab.bar && tab.bar.both) otherTookThis(tab);
    else if (tab.other.from === from) {
      setOther(tab, null);
      if (tab.bar && tab.bar.both) setBar(tab, null);
    }
    return;
  }
  // A tab keeping the worker's draft beside its own says so already.
  if (!copy.own || !copy.dirty || copy.hash === params.content_sha256 || tab.declined === params.content_sha256 ||
      (tab.other && !tab.other.from)) return;
  // A window that reloads tells again, as another connection.
  const other = { content: params.content, hash: params.content_sha256, base: params.base_sha256 || copy.base, from };
  if (tab.other) tab.other = other;
  else setOther(tab, other);
  if (!(tab.bar && tab.bar.choose)) bothKept(tab);
}

// A tab with unsaved text of this window's own came back with the page: the windows that keep
// another text of the file beside theirs say so again.
function askKept(tab) {
  if (isDirty(tab) && tab.own) {
    publish("editor.cacheState.publish", { path: tab.path, state: "mid_session", unsaved: true, reason: RESTORED,
                                           base_sha256: tab.base });
  }
}

async function attachModel(tab, opened, kept) {
  const text = kept ? kept.text : opened.content;
  const uri = monaco.Uri.file(tab.path);
  tab.model = takeModel(uri, text) || monaco.editor.createModel(text, undefined, uri);
  // A text kept of a file that is not UTF-8 text stays what it was: not the file's bytes.
  if (kept && kept.undecodable) tab.undecodable = true;
  tab.shape = shapeOf(text);
  tab.note = fileNote(tab);
  tab.savedVersion = tab.model.getAlternativeVersionId();
  tab.bases.clear();
  highlights.mark(tab.model);
  if (kept) {
    tab.seq = kept.seq;
    tab.ackedSeq = kept.ackedSeq;
    tab.known = new Set(kept.known);
    tab.saveWanted = Boolean(kept.saveWanted);
    tab.base = kept.base;
    tab.own = typeof kept.own === "boolean" ? kept.own : kept.seq > 0;
  }
  tab.model.onDidChangeContent((event) => {
    clearTimeout(tab.gutterTimer);
    tab.gutterTimer = setTimeout(() => showGutter(tab), GUTTER_DELAY_MS);
    if (tab.quiet) return;
    // What the notice said (restored, saved, reloaded) is no longer the news once the person types.
    if (tab.notice) notice(tab, "");
    // Undo and Redo bring back a text with the disk text it was edited from (a reload from disk undone).
    const version = tab.model.getAlternativeVersionId();
    const base = event.isUndoing || event.isRedoing ? tab.bases.at(version) : undefined;
    const baseMoved = base !== undefined && base !== tab.base;
    if (baseMoved) tab.base = base;
    else tab.bases.note(version, tab.base);
    tab.seq += 1;
    tab.own = true;
    noteEdit(tab, event);
    renderTab(tab);
    keepSoon(tab);
    scheduleMirror(tab);
    if (autoSave) {
      clearTimeout(tab.autoSaveTimer);
      // A file gone is written again only when the person saves it.
      tab.autoSaveTimer = setTimeout(() => { if (!tab.gone) save(tab); }, AUTO_SAVE_DELAY_MS);
    }
    if (baseMoved) undoneToBase(tab);
    onChange();
  });
  agentEdits.follow(tab);
  await reconcile(tab, opened, kept ? kept.text : null, true);
  askKept(tab);
}

// What the page before this one left is in the browser's database before the database is read.
let leftTaken = null;
// The kept buffers as the page found them, read while it still loads: the restored tabs wait for them.
let keptRecords = null;

// What the browser kept of a file for this window.
function keptBuffer(path) {
  return leftTaken.then(() => bufferGet(identity.windowId, path)).catch(() => null);
}

// Selects a range of the active editor: { line, column, endLine, endColumn } (1-based; a line alone
// puts the cursor at its start); `focus` false leaves the keyboard where it is.
function reveal(tab, at, { focus = true } = {}) {
  if (!at || !at.line || tab !== active || !tab.model || tab.kind === "diff") return;
  const line = Math.min(at.line, tab.model.getLineCount());
  const range = new monaco.Range(line, at.column || 1, at.endLine || line, at.endColumn || at.column || 1);
  view.setSelection(range);
  // A view just shown has not measured its size yet, and its reveal would put the line at its top.
  view.layout();
  view.revealRangeInCenterIfOutsideViewport(range);
  belowPinnedLines(line);
  tab.revealMark = tab.model.deltaDecorations(tab.revealMark || [], [{ range, options: { className: "revealed-match" } }]);
  if (focus) view.focus();
}

// The scope lines the editor pins at its top (up to their most) would cover a line revealed under them.
function belowPinnedLines(line) {
  const pinned = view.getOption(monaco.editor.EditorOption.stickyScroll);
  if (!pinned.enabled) return;
  const margin = pinned.maxLineCount * view.getOption(monaco.editor.EditorOption.lineHeight);
  const top = view.getTopForLineNumber(line);
  if (top - view.getScrollTop() < margin) view.setScrollTop(Math.max(0, top - margin));
}

// The mark of a revealed range goes once the person moves the cursor.
function dropRevealMark(event) {
  if (event.source === "api" || !active || !active.revealMark || active.model !== view.getModel()) return;
  active.revealMark = active.model.deltaDecorations(active.revealMark, []);
}

// `kept`: what the browser kept of the file, when the caller read it already (a promise): the tabs of
// a reload come back, and the cursor jumps nowhere. `record` false: the open is a step Back or Forward.
// `claim` says whether the keyboard is still where it was when the open was asked (a reload's tabs:
// when the page loaded). `behind`: the tab's text is read, and the tab in front stays in front.
export async function openFile(path, at = null, { preserveFocus = false, kept = null, record = !kept,
                                                  claim = focusClaim(), behind = false } = {}) {
  const from = record ? here() : null;
  if (from && (from.path !== path || (at && at.line && at.line !== from.line))) places.left(from);
  const keyboardStayed = claim;
  const focus = !preserveFocus && keyboardStayed();
  let tab = tabs.get(path);
  if (tab && !tab.unread) {
    activate(tab, { focus });
    await tab.ready;
    reveal(tab, at, { focus: focus && keyboardStayed() });
    return tab;
  }
  tab ||= makeTab("file", path, baseName(path), path);
  tab.unread = false;
  if (!channel.connected && workerAwayWords()) sayAway(tab);
  if (!behind) activate(tab, { focus });
  let settle;
  tab.ready = new Promise((resolve) => { settle = resolve; });
  try {
    const asked = openAtWorker(path, { complete: false });
    startBundle();
    const [opened, buffer] = await Promise.all([asked, kept || keptBuffer(path)]);
    if (tab.awaiting) Object.assign(tab, { awaiting: false, refusal: null });
    await viewReady;
    if (!tabs.has(path)) {
      openComplete(opened);
      return tab;
    }
    if (opened.state === "external_sidebar") {
      // Outside the project: the file comes read-only in a tab of its own (ui.externalDocument.opened).
      closeTab(tab);
      openComplete(opened);
      return tabs.get(externalKey(opened.path)) || tab;
    }
    // A file gone answers as an empty one.
    if (!buffer && !opened.has_draft && opened.content === "" && (await diskText(path))?.exists === false) {
      goneBeforeRead(tab);
      openComplete(opened);
    } else {
      followEncoding(tab, opened);
      await attachModel(tab, opened, buffer);
      checkDisk(tab, opened);
      publish("editor.modelReady", { path, generation: tab.model.getVersionId(), source: "open" });
      // Shown first where it was last scrolled to, unless a line is asked for.
      if (!at && opened.scroll_line > 1) tab.scrollLine = Math.floor(opened.scroll_line);
      openComplete(opened);
      baselineMoved(tab);
    }
  } catch (error) {
    tab.refusal = error instanceof RpcError && String(error.message).startsWith("editor_document_rejected:")
      ? refusalText(error.message, path) : "Not opened: " + error.message;
    // Not read for want of the worker: read once it is back.
    tab.readWhenBack = !channel.connected || (error instanceof RpcError && error.code === "disconnected");
    if (tab.readWhenBack) sayAway(tab);
  } finally {
    settle();
  }
  renderTab(tab);
  if (tab === active) activate(tab, { focus: focus && keyboardStayed(), at });
  if (tab.saveWanted) save(tab);
  return tab;
}

// A file about to be opened (being made): the keyboard waits for it in the editor, keeping what is typed.
export function expectOpen() {
  keysAhead.expect();
}

// What was typed for a file about to be opened that never came.
export function takeTypedAhead() {
  return keysAhead.giveBack();
}

// A document that is not the project's to edit: an old version, a file outside the project. `note`
// says where it lives; `path` gives the language.
// `onClosed` runs when the person closes the tab (not when it is replaced).
export async function openReadOnly({ key, title, content, path = title, note = "", onClosed = null }) {
  await viewReady;
  let tab = tabs.get(key);
  if (!tab) {
    tab = makeTab("readonly", key, title);
    tab.onClosed = onClosed;
    tab.model = monaco.editor.createModel(content, undefined, monaco.Uri.from({ scheme: "readonly", path: "/" + key + "/" + baseName(path) }));
  } else if (tab.model.getValue() !== content) {
    tab.model.setValue(content);
  }
  tab.note = note ? "Read-only: " + note : "Read-only";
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
export async function openDiff({ key, title, original, modified = null, modifiedPath = null, note = "", line = 0,
                                 onClosed = null }) {
  await viewReady;
  const existing = tabs.get(key);
  if (existing) closeTab(existing);
  const tab = makeTab("diff", key, title);
  tab.onClosed = onClosed;
  const uri = (side, path) => monaco.Uri.from({ scheme: "diff", path: "/" + key + "/" + side + "/" + baseName(path || title) });
  tab.original = monaco.editor.createModel(original.content, undefined, uri("original", original.path));
  if (modifiedPath) {
    const fileTab = await readTab(modifiedPath);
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
  tab.note = note;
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

// After a reconnect the worker may have restarted, another window may have edited a file, or git or
// the review of drafts changed files: every tab reads its file again and keeps the newer text before
// its next save or mirror; then a save asked for meanwhile happens.
export async function reopenAll() {
  for (const tab of [...tabs.values()]) {
    if (tab.kind !== "file" || !tab.model) continue;
    let settle;
    tab.ready = new Promise((resolve) => { settle = resolve; });
    try {
      const opened = await openAtWorker(tab.path);
      await reconcile(tab, opened, null, false);
      checkDisk(tab, opened);
    } catch (error) {
      notice(tab, "Could not read the file again: " + error.message, { stays: true });
    } finally {
      settle();
    }
    if (tab.saveWanted) save(tab);
    else if (tab.mirrorPending) scheduleMirror(tab);
  }
  reportForeground();
}

// Another window's draft of a file (its mirror, as the worker took it), as working_copy.mjs decides:
// this window's own edits stay beside it, a draft shown here from elsewhere follows it.
async function draftElsewhere(params) {
  const tab = tabs.get(params.path);
  if (!tab || !tab.model || !params.source_client || params.source_client === identity.clientInstanceId ||
      typeof params.content !== "string") return;
  const hash = params.content_sha256 || await sha256(params.content);
  const copy = await copyOf(tab);
  if (copy.hash === hash && tab.other && tab.bar && tab.bar.both) {
    // The other window took this window's text: the two agree, and it is the draft.
    remember(tab, hash);
    otherTookThis(tab);
    return;
  }
  const verdict = afterDraftElsewhere(copy, { hash, unsaved: params.unsaved !== false });
  if (!verdict || tabs.get(tab.key) !== tab) return;
  const base = params.base_sha256 || hash;
  if (verdict.take) {
    adopt(tab, params.content, hash, base, { dirty: verdict.dirty });
    notice(tab, NEWS[verdict.news]);
  } else if (verdict.bar === "both") {
    setOther(tab, { content: params.content, hash, base });
    // The disk moved under this text too: that question comes first (its answers end both).
    if (!(tab.bar && tab.bar.choose)) bothKept(tab);
  } else if (verdict.send) {
    // The worker's draft went (the other window's text is the disk's again): this one's is the draft.
    mirror(tab);
  } else {
    notice(tab, NEWS[verdict.news]);
  }
}

// A file or folder renamed or moved, in any window (project-relative paths): its tabs follow it.
async function filesMoved({ moves } = {}) {
  if (!project || !Array.isArray(moves)) return;
  const root = project.replace(/\/+$/, "") + "/";
  for (const move of moves) {
    if (move && typeof move.from === "string" && typeof move.to === "string") await renamed(root + move.from, root + move.to);
  }
}

function externalChange(params) {
  const tab = tabs.get(params.path);
  if (!tab || !tab.model || typeof params.content !== "string") return;
  followEncoding(tab, params);
  if (params.reason === "discard_external") draftDiscarded(tab, params.content, params.base_sha256);
  else diskMoved(tab, params.content, params.base_sha256);
}

// The file's draft was thrown away (here, in another window, in Review): the tab shows the disk's text
// again (`content`, else read now) with what was typed here since the text the worker threw away,
// made again on it; without that, clean. A tab not yet read reads it when shown.
async function draftDiscarded(tab, content = null, hash = null) {
  if (!tab.model) return;
  clearTimeout(tab.mirrorTimer);
  tab.mirrorPending = false;
  const taken = tab.taken;
  if (typeof content !== "string") {
    const disk = await diskText(tab.path);
    if (!disk || !disk.exists || typeof disk.content !== "string") return;
    content = disk.content;
    hash = disk.sha256;
  }
  hash ||= await sha256(content);
  // Taken meanwhile (the discard's other news, with the text, came first): done.
  if (tabs.get(tab.key) !== tab || tab.taken !== taken) return;
  dropSaveWish(tab);
  setBar(tab, null);
  const typed = rebase(tab.workerText, content, tab.edits);
  if (typed.text === content) {
    // Undo brings the text thrown away back, as the question to discard said.
    adopt(tab, content, hash, hash, { inPlace: true });
    notice(tab, "Changes discarded.");
    return;
  }
  replaceText(tab, typed.text, hash, true, { inPlace: true });
  setOther(tab, null);
  agreed(tab, content, [hash]);
  // Those edits have not reached the worker on this text yet.
  tab.edits = typed.edits;
  tab.ackedSeq = Math.min(...typed.edits.map((edit) => edit.seq)) - 1;
  notice(tab, "Changes discarded; what was typed here after the discard is kept.");
  scheduleMirror(tab);
}

// A file written by the page itself (a replace across files): a clean tab shows the new text.
export function diskChanged(path, content, base) {
  externalChange({ path, content, base_sha256: base });
}

export function hasUnsavedChanges(path) {
  const tab = tabs.get(path);
  return Boolean(tab) && isDirty(tab);
}

const within = (path, folder) => path === folder || path.startsWith(folder + "/");

// A file or folder renamed or moved: its tabs follow it, edits and all. A buffer with unsaved edits
// keeps them as the draft of its new path; the old path's draft goes.
export async function renamed(from, to) {
  for (const tab of [...tabs.values()]) {
    if (tab.kind === "file" && within(tab.path, from)) await retarget(tab, from, to);
  }
  storeActive();
}

// The tab of a file under `from` follows it to `to`, once (each window hears of a move from the
// worker, and the window that made it from its own request too).
async function retarget(tab, from, to) {
  await tab.ready;
  if (tabs.get(tab.key) !== tab || !within(tab.path, from)) return;
  const was = tab.path;
  const path = to + was.slice(from.length);
  for (const other of [...tabs.values()]) if (other.fileTab === tab) closeTab(other);
  // A tab of the new path, opened behind as the project's open state listed it, gives way.
  const twin = tabs.get(path);
  if (twin && twin !== tab) closeTab(twin);
  const wasActive = tab === active;
  const viewState = wasActive && tab.model ? view.saveViewState() : null;
  const dirty = isDirty(tab);
  tabs.delete(tab.key);
  tab.key = tab.path = path;
  tab.title = baseName(path);
  tab.node.dataset.path = tab.node.dataset.key = path;
  tab.close.setAttribute("aria-label", "Close " + tab.title);
  tabs.set(path, tab);
  storeTabs();
  showFolderHints(tabs.values());
  fileBack(tab);
  if (tab.model) {
    const old = tab.model;
    await attachModel(tab, { content: textOf(tab), base_sha256: tab.base }, null);
    if (wasActive) view.setModel(tab.model);
    old.dispose();
    bufferDelete(identity.windowId, was).catch(() => {});
    if (dirty) {
      tab.savedVersion = -1;
      keep(tab);
      scheduleMirror(tab);
      ui.request("ui.host.draft.discard", { path: was }).catch(() => {});
    }
  }
  renderTab(tab);
  if (wasActive) {
    activate(tab);
    if (viewState) view.restoreViewState(viewState);
  }
  if (!tab.model) return;
  try {
    // The back end learns of the file under its new name, and the buffer gets its base there.
    const opened = await openAtWorker(path);
    if (!isDirty(tab)) {
      adopt(tab, opened.content, opened.content_sha256, opened.base_sha256, { dirty: Boolean(opened.has_draft) });
    }
  } catch (error) {
    notice(tab, "The renamed file could not be read again: " + error.message, { stays: true });
  }
  baselineMoved(tab);
  reportForeground();
}

// A file or folder deleted in this window: its tabs keep their text and say so.
export function deleted(path) {
  for (const tab of tabs.values()) if (tab.kind === "file" && within(tab.path, path)) fileGone(tab);
}

// The watcher's report (project-relative paths): every tab of a file changed on disk follows it, in
// front or behind (the worker sends the new text only to the windows that show the file in front),
// one whose file went says so, one whose file came back follows the disk again. A tab not read yet
// reads the disk when it is shown, and marks whether its file is there meanwhile.
function filesChanged({ created = [], changed = [], deleted: gone = [] }) {
  if (!project) return;
  const root = project.replace(/\/+$/, "") + "/";
  const paths = [...created, ...changed, ...gone].filter((rel) => typeof rel === "string").map((rel) => root + rel);
  for (const tab of tabs.values()) {
    if (tab.kind !== "file" || !paths.some((path) => within(tab.path, path))) continue;
    if (tab.model) readDisk(tab);
    else textlessMoved(tab);
  }
}

// A tab without text (not read yet, or its file gone before it was): whether its file is there.
async function textlessMoved(tab) {
  const disk = await diskText(tab.path);
  if (tabs.get(tab.key) !== tab || tab.model || !disk) return;
  if (disk.exists === false) {
    fileGone(tab);
  } else if (disk.exists && tab.gone) {
    if (tab.unreadGone) Object.assign(tab, { unreadGone: false, refusal: null, unread: true });
    fileBack(tab);
    if (tab === active) activate(tab, { focus: false });
  }
}

export function dirtyCount() {
  return [...tabs.values()].filter(isDirty).length;
}

// The files whose unsaved edits were typed in this window (not another window's draft shown here).
export function editedHere() {
  return [...tabs.values()].filter((tab) => isDirty(tab) && tab.own).map((tab) => tab.path);
}

// Whether the tab shown holds unsaved changes.
export function activeDirty() {
  return Boolean(active) && isDirty(active.kind === "diff" && active.fileTab ? active.fileTab : active);
}

export function activePath() {
  return active && active.kind === "file" ? active.path : null;
}

// A jump this window asked for to a file not in front: { path, claim } until the worker sends it back.
let jumpAsked = null;

// The file `path` at `line`, as the worker keeps it and tells this window's every connection. Another
// file than the one in front is an open: the keyboard waits for it, and it takes the keyboard only if
// nothing took it since the jump was asked.
export function jumpToLine(path, line, column = 1) {
  if (activePath() !== path) {
    keysAhead.expect();
    jumpAsked = { path, claim: focusClaim() };
  }
  return lineJump.jump(path, line, column);
}

// The path of the file in front, also under a diff over its buffer; null for anything else.
export function frontPath() {
  const tab = frontFile();
  return tab ? tab.path : null;
}

// Whether the file in front is gone from disk (its tab says it was deleted).
export function frontGone() {
  const tab = frontFile();
  return Boolean(tab && tab.gone);
}

// The open file tabs' paths.
export function openPaths() {
  return [...tabs.values()].filter((tab) => tab.kind === "file").map((tab) => tab.path);
}

// Where the cursor of the active file tab is: { path, line, column }, or null.
export function cursor() {
  if (!view || !active || active.kind !== "file" || !active.model) return null;
  const position = view.getPosition();
  return position ? { path: active.path, line: position.lineNumber, column: position.column } : null;
}

// The words under the cursor or the selection of the active editor, for a search to start from.
export function selectedText() {
  if (!view || !active || active.kind === "diff" || !active.model) return "";
  const selection = view.getSelection();
  if (selection && !selection.isEmpty()) return active.model.getValueInRange(selection);
  const word = active.model.getWordAtPosition(view.getPosition());
  return word ? word.word : "";
}

let scrollTimer = null;

// The first line the file in front shows, for the worker to remember it by: the editor's report, and
// the host's ("ui.host.state.fileScroll.update"), as this window is both.
function reportScroll() {
  const tab = active;
  if (!tab || tab.kind !== "file" || !tab.model || view.getModel() !== tab.model) return;
  const [shown] = view.getVisibleRanges();
  if (!shown || shown.startLineNumber === tab.scrollLine) return;
  tab.scrollLine = shown.startLineNumber;
  publish("editor.scrollState.publish", { path: tab.path, line: tab.scrollLine });
  if (ui.connected) {
    ui.request("ui.host.state.fileScroll.update", { path: tab.path, scroll_line: tab.scrollLine })
      .catch(() => {});
  }
}

// What the host asks of this editor through the worker (ui.host.editor.*).
const EDIT_COMMANDS = { undo: "undo", redo: "redo", cut: "editor.action.clipboardCutAction",
                        copy: "editor.action.clipboardCopyAction", paste: "editor.action.clipboardPasteAction",
                        selectAll: "editor.action.selectAll" };
const ISSUE_ACTIONS = { next: "editor.action.marker.next", previous: "editor.action.marker.prev" };

function runInView(id) {
  if (!view || !active || active.kind === "diff" || !active.model) return;
  view.focus();
  view.trigger("host", id, null);
}

function followHost() {
  channel.events.on("editor.file.jumpToLine", (params) => {
    const path = params.path || activePath();
    const asked = jumpAsked && jumpAsked.path === path ? jumpAsked : null;
    jumpAsked = null;
    if (path) openFile(path, { line: params.line, column: params.column }, asked ? { claim: asked.claim } : {})
      .finally(() => lineJump.followed(path));
  });
  channel.events.on("editor.gitBaselines.updated", (params) => {
    const tab = tabs.get(params.path);
    if (!tab || tab.kind !== "file") return;
    tab.baseline = params.tracked && typeof params.text === "string" ? params.text : null;
    if (typeof params.ref === "string") tab.baselineRef = params.ref;
    showGutter(tab);
    if (tab.baselineTold) tab.baselineTold();
  });
  channel.events.on("editor.find.command", (params) => {
    runInView(params.action === "replace" ? "editor.action.startFindReplaceAction" : "actions.find");
  });
  channel.events.on("editor.edit.command", (params) => {
    if (Object.hasOwn(EDIT_COMMANDS, params.command)) runInView(EDIT_COMMANDS[params.command]);
  });
  channel.events.on("editor.issues.command", (params) => {
    if (Object.hasOwn(ISSUE_ACTIONS, params.action)) runInView(ISSUE_ACTIONS[params.action]);
  });
  channel.events.on("editor.issues.dump.request", (params) => {
    channel.request("editor.issues.dump.response", { requestId: params.requestId, dump: { issues: issues() } })
      .catch((error) => console.warn("the issues dump was not delivered:", error));
  });
}

// The problems the editor marks in the project's files.
function issues() {
  if (!monaco) return [];
  return monaco.editor.getModelMarkers({}).filter((marker) => marker.resource.scheme === "file")
    .map((marker) => problemOf(marker.resource.path, marker, marker.owner));
}

// The bar follows the file in front and the cursor in it.
function showBreadcrumbs() {
  const tab = active && active.kind === "file" ? active : null;
  const shown = tab && tab.model && view && view.getModel() === tab.model;
  breadcrumbs.show(project, tab ? tab.path : null, shown ? tab.model : null, shown ? view.getPosition().lineNumber : 1);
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
  if (diffView) diffView.updateOptions(viewOptions);
  for (const model of monaco.editor.getModels()) model.updateOptions(modelOptions);
}

// The editor's own actions (Monaco's), for the command palette.
export function editorActions() {
  if (!view) return [];
  // The page's own Go to Line takes the place of Monaco's.
  return view.getSupportedActions().filter((action) => action.label && action.id !== "editor.action.gotoLine")
    .map((action) => ({ id: action.id, label: action.label, run: () => { view.focus(); return action.run(); } }));
}

// The window's editor state (project, open state, foreground) as its boot snapshot has it, when the
// editor channel has told none yet: the first screen is drawn from it.
export function bootFrom(state) {
  if (!lastState && takeState && state && typeof state === "object") takeState(state);
}

// The cursor's place for the status bar: the file's, or the right side's of a diff.
function tellCursor() {
  const editor = active && active.kind === "diff" ? diffView && diffView.getModifiedEditor() : view;
  const position = active && active.model && editor ? editor.getPosition() : null;
  onCursor(position ? { line: position.lineNumber, column: position.column } : null);
}

// The editor is made with the user's settings and theme, so that its first frame has them: once
// `settingsRead` (both read) settles, or SETTINGS_WAIT_MS after the editor's bundle is in when they are
// slow to come.
const SETTINGS_WAIT_MS = 5000;

export async function mount(root, { onProject, onStateChange, onFileSaved, onCursorMove, onTabMovesFocus, settingsRead }) {
  onChange = onStateChange || onChange;
  onTabFocus = onTabMovesFocus || onTabFocus;
  onCursor = onCursorMove || onCursor;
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
    empty: el("div", { className: "editor-empty", attrs: { role: "note", "aria-label": "Getting started" } }),
    changes: el("div", { className: "editor-changes", attrs: { hidden: true } },
                el("button", { className: "editor-action", text: "↑",
                               attrs: { type: "button", "aria-label": "Previous Change", title: "Previous Change (Shift+Alt+F5)" },
                               on: { click: () => goToChange("previous") } }),
                el("button", { className: "editor-action", text: "↓",
                               attrs: { type: "button", "aria-label": "Next Change", title: "Next Change (Alt+F5)" },
                               on: { click: () => goToChange("next") } })),
  };
  root.append(el("div", { className: "editor-top" }, nodes.tabs, nodes.changes, nodes.actions), breadcrumbs.node, nodes.bar,
              agentEdits.node,
              el("div", { className: "editor-status" }, nodes.notice, nodes.discard), nodes.refusal, nodes.host,
              nodes.diffHost, nodes.empty, keysAhead.node);
  root.dataset.state = "loading";
  scrollWithWheel(nodes.tabs);
  // A strip that narrows or widens (the window resized, a side bar dragged) keeps the tab in front in view.
  new ResizeObserver(keepActiveInView).observe(nodes.tabs);
  watchFocus(root);
  holdWindow(identity.windowId);
  leftTaken = takeLeft()
    .catch((error) => console.warn("the buffers left by the page before could not be kept:", error));
  keptRecords = leftTaken.then(() => bufferList());
  keptRecords.catch(() => {});

  takeState = (state) => {
    // Another project than the one shown: the page goes for it (onProject), its tabs and buffers kept
    // as this project's until it has gone.
    if (project && state.project && state.project !== project) {
      onProject(state.project, state);
      return;
    }
    lastState = state;
    project = state.project || null;
    // A window without a project has no file to ask for before the editor's bundle runs.
    if (!project) startBundle();
    onProject(project, state);
    followOpenState(state.openState);
  };
  channel.events.on("editor.state.ssot", takeState);
  channel.events.on("editor.file.opened", (params) => {
    if (params.reason === "external_change" || params.reason === "discard_external") externalChange(params);
    // Opens this window asked for itself carry "rpc_open_" ids; the others (a sidebar window's) are shown.
    else if (typeof params.path === "string" && !String(params.request_id || "").startsWith("rpc_open_")) {
      reportedPath = params.path;  // that open made it this window's foreground document
      openFile(params.path, params.line ? { line: params.line, column: params.column } : null);
    }
  });
  channel.events.on("editor.cache.state", (params) => {
    const tab = tabs.get(params.path);
    // This window's own reports say what its tabs show already.
    if (!tab || (params.reason === "edit" && params.source_client === identity.clientInstanceId)) return;
    tab.cacheState = params.unsaved ? "draft kept" : params.state;
    renderTab(tab);
    const elsewhere = params.source_client !== identity.clientInstanceId && tab.model;
    if (elsewhere && params.reason === KEPT_BESIDE) keptElsewhere(tab, params);
    else if (elsewhere && params.reason === RESTORED && tab.other) tellKept(tab);
    if (params.reason === "save" && params.state === "clean") savedElsewhere(tab, params.content_sha256);
    else if (params.reason === "discard_external") draftDiscarded(tab);
  });
  channel.events.on("editor.save.snapshot.request", answerSnapshot);
  channel.events.on("editor.mirror.updated", draftElsewhere);
  explorer.events.on("explorer.files.changed", (reported) => filesChanged(reported || {}));
  explorer.events.on("explorer.files.moved", filesMoved);
  channel.events.on("connect", ({ reconnect }) => {
    viewReady.then(() => publish("editor.ready.publish", { window_id: identity.windowId, tabs: openPaths() }));
    if (reconnect) reopenAll();
    for (const tab of tabs.values()) if (tab.readWhenBack) readNowBack(tab);
  });
  onWorkerState(() => { for (const tab of tabs.values()) if (tab.awaiting) sayAway(tab); });
  channel.events.on("editor.comparison.changed", refreshBaselines);
  channel.events.on("editor.search.highlight", (notice) => {
    highlights.show(notice, [...tabs.values()].filter((tab) => tab.kind === "file" && tab.model).map((tab) => tab.model));
  });
  ui.events.on("ui.externalDocument.opened", showExternal);
  followHost();
  // The same open state comes on both channels; each revision is followed once.
  channel.events.on("editor.openState.changed", followOpenState);
  ui.events.on("ui.openState.changed", followOpenState);
  ui.events.on("ui.host.activeFile.changed", followForeground);
  ui.events.on("ui.fileTabs.decorations.changed", takeDecorations);

  const settingsWait = () => Promise.race([settingsRead, new Promise((resolve) => setTimeout(resolve, SETTINGS_WAIT_MS))]);
  viewReady = monacoBundle.then((api) => settingsWait().then(() => api)).then((api) => {
    monaco = api;
    // The theme is Monaco's, for every editor: given once, here.
    const theme = matchMedia("(prefers-color-scheme: dark)").matches ? "vs-dark" : "vs";
    // The first editor made fixes Monaco's services, so it comes before any language feature is registered.
    view = monaco.editor.create(nodes.host, { ...EDITOR_OPTIONS, theme, ...viewOptions }, scriptServices(monaco));
    registerScriptNavigation({ paths: openPaths });
    registerPythonScopes(monaco);
    registerUnansweredKeys(monaco);
    monaco.editor.onDidCreateModel((model) => model.updateOptions(modelOptions));
    monacoLoaded(monaco);
    agentEdits.attach(monaco, view);
    view.onDidChangeCursorSelection(dropRevealMark);
    view.onDidChangeCursorPosition(showBreadcrumbs);
    view.onDidFocusEditorText(() => publish("editor.focus", { path: activePath() }));
    view.onDidBlurEditorText(() => publish("editor.blur", { path: activePath() }));
    view.onDidScrollChange((event) => {
      if (!event.scrollTopChanged) return;
      clearTimeout(scrollTimer);
      scrollTimer = setTimeout(reportScroll, SCROLL_REPORT_DELAY_MS);
    });
    view.onDidChangeCursorPosition(tellCursor);
    // Go to Definition (F12) and the like land in another project file: its tab opens there.
    monaco.editor.registerEditorOpener({
      openCodeEditor(source, resource, selection) {
        const inside = project && resource.path.startsWith(project.replace(/\/+$/, "") + "/");
        if (resource.scheme !== "file" || !(inside || tabs.has(resource.path))) return false;
        const at = selection && "startLineNumber" in selection
          ? { line: selection.startLineNumber, column: selection.startColumn, endLine: selection.endLineNumber,
              endColumn: selection.endColumn }
          : selection ? { line: selection.lineNumber, column: selection.column } : null;
        openFile(resource.path, at);
        return true;
      },
    });
    view.onMouseDown((event) => {
      const line = event.target.position && event.target.position.lineNumber;
      if (event.target.type !== monaco.editor.MouseTargetType.GUTTER_LINE_DECORATIONS || !line || !active ||
          active.kind !== "file" || !active.model || !gutterMarkAt(active, line)) return;
      openChanges(active.path, line).catch((error) => notice(active, "Changes not shown: " + error.message, { stays: true }));
    });
    // Making the editor is a long task; its first file is shown in the next one, and what waits
    // between them (a click, a key) is answered first.
    return nextTask();
  });
  await viewReady;
  // Ctrl+S / Cmd+S anywhere in the page saves the active tab instead of the browser's page save.
  commands.register({ id: "file.save", title: "File: Save", keys: ["Ctrl+S"], run: () => askHostToSave(active) });
  commands.register({ id: "editor.focus", title: "View: Focus Editor", keys: ["Ctrl+1"], front: "leave",
                      run: focusEditor });
  // The host saves what its editor asks it to save.
  ui.events.on("ui.editor.save", (params) => save(tabs.get(params.path)));
  const inDiff = () => Boolean(active) && active.kind === "diff";
  commands.register({ id: "editor.nextChange", title: "Compare: Next Change", keys: ["Alt+F5"], when: inDiff,
                      run: () => goToChange("next") });
  commands.register({ id: "editor.previousChange", title: "Compare: Previous Change", keys: ["Shift+Alt+F5"], when: inDiff,
                      run: () => goToChange("previous") });
  commands.register({ id: "editor.nextTab", title: "View: Open Next Editor", keys: ["Ctrl+Alt+PageDown"], front: "leave",
                      run: () => activateNth((order) => order.indexOf(active) + 1) });
  commands.register({ id: "editor.previousTab", title: "View: Open Previous Editor", keys: ["Ctrl+Alt+PageUp"], front: "leave",
                      run: () => activateNth((order) => order.indexOf(active) - 1) });
  // Alt+W in the editor's find field stays the field's own (whole words). Ctrl+Shift+T stays the
  // browser's, which reopens its own tabs.
  const outsideFind = () => !(document.activeElement && document.activeElement.closest(".find-widget"));
  commands.register({ id: "editor.close", title: "View: Close Editor", keys: CLOSE_KEYS, when: outsideFind,
                      run: () => active && requestClose(active) });
  commands.register({ id: "editor.closeOthers", title: "View: Close Other Editors",
                      run: () => closeEach([...tabs.values()].filter((tab) => tab !== active)) });
  commands.register({ id: "editor.closeAll", title: "View: Close All Editors", run: () => closeEach([...tabs.values()]) });
  commands.register({ id: "editor.reopenClosed", title: "View: Reopen Closed Editor", keys: ["Alt+Shift+T"],
                      run: reopenClosed });
  commands.register({ id: "editor.back", title: "Go Back", keys: ["Alt+Left"], run: () => goTo(places.back) });
  // In the file in front; its key only with the keyboard in the editor (^G is a terminal's and the
  // tree's elsewhere), and a diff keeps Monaco's own.
  const fileInFront = () => Boolean(active) && active.kind === "file" && Boolean(active.model);
  commands.register({ id: "editor.goToLine", title: "Go to Line…", keys: ["Ctrl+G"], offered: fileInFront,
                      when: () => fileInFront() && nodes.root.contains(document.activeElement),
                      run: () => {
                        const at = cursor() || { line: 1, column: 1 };
                        lineJump.ask({ path: active.path, lineCount: active.model.getLineCount(), line: at.line, column: at.column });
                      } });
  commands.register({ id: "editor.forward", title: "Go Forward", keys: ["Alt+Right"], run: () => goTo(places.forward) });
  // Ctrl+M in the text turns the mode here rather than in Monaco, which tells no one of it: the status
  // bar shows it. Elsewhere the key passes (a terminal's Ctrl+M is Enter).
  commands.register({ id: "editor.tabMovesFocus", title: "View: Toggle Tab Key Moves Focus", keys: ["Ctrl+M"],
                      when: keyboardInText, run: toggleTabMovesFocus });
  // Alt+1 … Alt+8 the tab of that place, Alt+9 the last one.
  for (let place = 1; place <= 9; place++) {
    commands.register({ id: "editor.tab" + place, title: `View: Open Editor ${place === 9 ? "Last" : "at " + place}`,
                        keys: ["Alt+" + place], palette: false, front: "leave",
                        run: () => activateNth((order) => (place === 9 ? order.length - 1 : place - 1), false) });
  }
  // A window coming back to the front tells the worker again which file it shows.
  window.addEventListener("focus", () => reportForeground({ again: true }));
  // Edits not yet kept as a draft are sent when the page is hidden, and at once when it goes; leaving
  // asks first only while an edit is not yet kept in the browser either.
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "hidden") for (const tab of tabs.values()) if (tab.mirrorPending) mirror(tab);
  });
  window.addEventListener("pagehide", leave);
  window.addEventListener("pagehide", storeViews);
  commands.askBeforeLeaving(() => [...tabs.values()].some((tab) => isDirty(tab) && tab.keptSeq !== tab.seq));
  if (!active) showEmpty(true);
  root.dataset.state = "ready";
}

// Whether the keyboard is in the text of the editor or of a diff.
function keyboardInText() {
  const at = document.activeElement;
  return Boolean(at) && (nodes.host.contains(at) || nodes.diffHost.contains(at));
}

// Tab moves the keyboard on instead of indenting (or indents again), in every editor of the page.
let tabMovesFocus = false;
export function toggleTabMovesFocus() {
  const editor = [view, diffView && diffView.getModifiedEditor()].find((editor) => editor && editor.getModel());
  if (!editor) return;
  editor.trigger("page", "editor.action.toggleTabFocusMode");
  tabMovesFocus = !tabMovesFocus;
  onTabFocus(tabMovesFocus);
}

// Whether the worker's project path (its resolved form) names this window's project.
function isThisProject(path) {
  const resolved = lastState && lastState.openState ? lastState.openState.projectPath : null;
  return typeof path === "string" && (path === resolved || path === project.replace(/\/+$/, ""));
}

// The project's open tabs changed (in any window), as a snapshot or an announcement tells: a file
// opened elsewhere gets a tab here behind the one in front, its text read when it is first shown, and
// the tab of the file closed elsewhere is closed here unless it holds edits of this window. Only that
// close closes: the worker keeps a dozen files, and one that falls off its list stays open where it
// is. Which states count, and when, is open_state_follow.mjs's to say.
function followOpenState(openState) {
  if (!openState || (project && !isThisProject(openState.projectPath))) return;
  const change = openStates.take(openState);
  if (!change || !project) return;
  if (change.closed && !tabsRestored) closedBeforeRestore.add(change.closed);
  const closed = change.closed ? tabs.get(change.closed) : null;
  // A tab still being read is this window's own open, which the worker may not have recorded yet.
  if (closed && closed.kind === "file" && (closed.unread || (closed.model && !isDirty(closed)))) closeTab(closed);
  const inside = project.replace(/\/+$/, "") + "/";
  for (const path of change.entered) {
    if (path.startsWith(inside) && !tabs.has(path)) makeTab("file", path, baseName(path), path).unread = true;
  }
  // While the window's tabs come back, the tab in front is the one the restore chooses.
  if (!active && tabs.size && tabsRestored) activate([...tabs.values()][0], { focus: false });
}

// The worker moved this window's foreground document (not by an open of this window's own): the
// window shows it. Its second-window content (History's) is that view's own.
function followForeground(params) {
  if (params && params.clientForeground && params.clientForeground.clientRole === "secondary") return;
  const path = params && typeof params.path === "string" ? params.path : null;
  if (!path || !project || !path.startsWith(project.replace(/\/+$/, "") + "/")) return;
  if (String(params.request_id || "").startsWith("rpc_open_") || (active && active.path === path)) return;
  openFile(path, null, { preserveFocus: true });
}

// The worker's marks of the project's recent files, and then of this window's other tabs.
function takeDecorations(projection) {
  if (!project || !projection || !Array.isArray(projection.items) || !isThisProject(projection.projectPath)) return;
  decorations.take(projection.items, openPaths());
}

// The window's tabs in their order: its own across a reload, else (a new window) the project's newest
// open state, which the worker keeps, in the order the last window left; and every file whose unsaved
// text this browser kept. The tab this window showed (or a new window's last one) is shown, else the
// one the worker remembers for it, else the last; settles once that one has its text. The others are
// read behind it, those with kept text first, so that Problems knows what every open tab holds.
export async function restoreTabs() {
  if (!project || !lastState) return;
  const inside = project.replace(/\/+$/, "") + "/";
  const newest = openStates.newest();
  const openState = newest && isThisProject(newest.projectPath) ? newest : lastState.openState;
  const recents = (openState && Array.isArray(openState.recents) ? openState.recents : [])
    .filter((entry) => entry && typeof entry.path === "string" && entry.path.startsWith(inside));
  const gone = new Set(recents.filter((entry) => entry.exists === false).map((entry) => entry.path));
  // Most recent first: the oldest is the first tab.
  const fromOpenState = recents.filter((entry) => entry.exists === true).map((entry) => entry.path).reverse();
  const paths = windowTabs(project, fromOpenState)
    .filter((path) => path.startsWith(inside) && !gone.has(path) && !closedBeforeRestore.has(path));
  // The store is read while the tabs are drawn.
  const kept = keptBuffers();
  let buffers = new Map();
  try {
    for (const path of paths) if (!tabs.has(path)) makeTab("file", path, baseName(path), path).unread = true;
    placeInOrder(paths);
    buffers = await kept;
    for (const path of buffers.keys()) if (!tabs.has(path)) makeTab("file", path, baseName(path), path).unread = true;
    // Each tab comes back where the window left it, its cursor there before a key typed meanwhile goes in.
    const views = windowViews(project);
    for (const tab of tabs.values()) {
      const state = views[tab.path];
      if (tab.kind === "file" && tab.unread && state && Array.isArray(state.cursorState)) tab.viewState = state;
    }
  } finally {
    tabsRestored = true;
    storeTabs();
  }
  decorations.fill(openPaths());
  const foreground = lastState.clientForeground && lastState.clientForeground.path;
  const wanted = [windowActiveTab(project), foreground, paths[paths.length - 1], ...buffers.keys()]
    .find((path) => path && tabs.has(path));
  const front = wanted ? tabs.get(wanted) : null;
  // Its open starts the editor's bundle; the page makes its terminal once this is settled: after the
  // text in front. It takes the keyboard unless something took it since the page loaded.
  if (!front) startBundle();
  else if (front.unread) openFile(front.path, null, { claim: sincePageLoad });
  else activate(front, { focus: sincePageLoad() });
  readBehind(front, buffers);
  if (front) await front.ready;
}

// The tabs not read yet read their text behind the one in front, after it: those whose text this
// browser kept first, then the others; the worker is then told again which file
// this window shows.
async function readBehind(front, buffers) {
  if (front) await front.ready;
  let read = false;
  const unread = (path) => tabs.has(path) && tabs.get(path).unread;
  for (const [path, buffer] of buffers) {
    if (!unread(path)) continue;
    await openFile(path, null, { kept: Promise.resolve(buffer), behind: true });
    read = true;
  }
  for (const path of openPaths()) {
    if (!unread(path)) continue;
    await openFile(path, null, { behind: true, record: false });
    read = true;
  }
  if (read) reportForeground({ again: true });
}

// The strip shows the tabs of `paths` first, in that order; the others follow as they were.
function placeInOrder(paths) {
  const placed = paths.map((path) => tabs.get(path)).filter(Boolean).map((tab) => tab.node);
  const others = [...nodes.tabs.children].filter((node) => !placed.includes(node));
  nodes.tabs.replaceChildren(...placed, ...others);
}

// The buffers of the project's files this browser kept for this window, or for a window since closed
// (which this one takes over), by path.
async function keptBuffers() {
  const buffers = new Map();
  try {
    for (const record of await keptRecords) {
      if (record.project !== project || typeof record.path !== "string") continue;
      if (record.window === identity.windowId) {
        buffers.set(record.path, record);
      } else if (!(await windowOpen(record.window)) && !(await bufferGet(identity.windowId, record.path))) {
        const adopted = await bufferAdopt(record.window, identity.windowId, record.path);
        if (adopted) buffers.set(record.path, adopted);
      }
    }
  } catch (error) {
    console.warn("the browser's kept buffers could not be read:", error);
  }
  return buffers;
}
