// The Search view: text or a regular expression across the project's files (git's ignore rules
// apply), run by the server as a job whose results stream in file by file, grouped by file with each
// matching line and its match marked; a click opens the file with the match selected. The results take
// the keyboard as a tree does: one row of them is in the Tab order (and its Replace after it), arrows
// go from row to row and open or close a file's rows, Enter opens; Down from a field of the view goes
// to them, Up from the first row back to the search box. Typing starts a new search and
// cancels the one before. Replace works on the results: all of them, one file's or one match, each file
// guarded by its hash at search time, with one undo of the last replace.
import { explorer as channel } from "../connection.mjs";
import { confirm } from "../dialog.mjs";
import { baseName, el } from "../dom.mjs";
import { plural } from "../plural.mjs";
import { listKeys } from "../tree_keys.mjs";
import { replaceInFiles, undoReplace } from "./search/replace.mjs";
import { globsOf, indexOfByte, literalGlob, markedParts } from "./search/text.mjs";

const TYPING_DELAY_MS = 150;
// Matches a search takes before it stops and offers more; each "Search for more" takes this many times more.
const MATCH_LIMIT = 20_000;
const MORE_FACTOR = 5;
// Rows a file shows at first; the rest come on asking, so a file with thousands of matches stays light.
const ROWS_SHOWN = 100;
// Files are added to the results about this many rows at a time, and only as the view nears their place.
const REVEAL_ROWS = 100;
const ROWS_PER_BLOCK = 10;
// While the list ends well below the view, the count and the files' place change at most this often: each
// change is a frame of the whole page, and the socket's messages wait behind it.
const PROGRESS_MS = 100;

let services = null;
let nodes = null;
let current = null;
let searches = 0;
let typingTimer = null;
let lastReplace = null;
let restWatch = null;
let restNear = false;
let resultKeys = null;
const correlationPrefix = "search-" + Math.random().toString(36).slice(2, 10) + "-";

function toggle(label, symbol) {
  const button = el("button", { className: "search-toggle", text: symbol,
                                attrs: { type: "button", "aria-label": label, title: label, "aria-pressed": "false" },
                                on: { click: () => {
                                  button.setAttribute("aria-pressed", String(button.getAttribute("aria-pressed") !== "true"));
                                  search();
                                } } });
  return button;
}

const pressed = (button) => button.getAttribute("aria-pressed") === "true";

// Enter runs the field's action, and its key goes no further: it would press the answer of the question
// the action asks (Replace All's) as soon as that takes the keyboard. Down goes on to the results.
function field(label, placeholder, { onInput = () => {}, onEnter = () => search() } = {}) {
  const keydown = (event) => {
    const plain = !(event.ctrlKey || event.metaKey || event.altKey || event.shiftKey);
    if (event.key === "Enter") onEnter();
    else if (event.key !== "ArrowDown" || !plain || !resultKeys.focus()) return;
    event.preventDefault();
  };
  return el("input", { className: "search-field", attrs: { type: "text", "aria-label": label, placeholder, spellcheck: "false",
                                                           autocomplete: "off" },
                       on: { input: onInput, keydown } });
}

function searchOptions() {
  return { query: nodes.query.value, isRegex: pressed(nodes.regex), isCaseSensitive: pressed(nodes.matchCase),
           isWholeWords: pressed(nodes.wholeWord), includePatterns: globsOf(nodes.include.value),
           excludePatterns: globsOf(nodes.exclude.value) };
}

function absolute(rel) {
  return services.project.path.replace(/\/+$/, "") + "/" + rel;
}

function setStatus(text) {
  nodes.summary.textContent = text;
}

function setMessage(text, kind = "") {
  nodes.message.textContent = text;
  nodes.message.dataset.kind = kind;
  nodes.message.hidden = !text;
}

function showRunning(running) {
  nodes.cancel.hidden = !running;
  nodes.view.dataset.state = running ? "running" : current ? "done" : "idle";
}

function cancelJob(jobId) {
  if (jobId) channel.request("explorer.search.cancel", { jobId }).catch(() => {});
}

// The search running now is cancelled; what it found stays shown.
function cancel() {
  if (!current || current.finished) return;
  current.cancelled = true;
  cancelJob(current.jobId);
}

function clearResults() {
  nodes.results.replaceChildren(nodes.rest);
  nodes.rest.style.cssText = "";
  watchRest();
  nodes.queryError.textContent = "";
  nodes.patternError.textContent = "";
  nodes.more.hidden = true;
  nodes.unreadable.hidden = true;
}

// A new search of what the boxes say, the previous one cancelled.
export async function search(limit = MATCH_LIMIT) {
  clearTimeout(typingTimer);
  if (current && !current.finished) cancelJob(current.jobId);
  clearResults();
  const options = searchOptions();
  if (!options.query || !services.project.path) {
    current = null;
    setStatus("");
    showRunning(false);
    return;
  }
  const run = { correlationId: correlationPrefix + ++searches, jobId: null, options, limit, files: new Map(),
                waiting: [], shown: 0, restRows: 0, matchCount: 0, finished: false, cancelled: false, flushDue: null,
                flushedAt: 0 };
  current = run;
  setStatus("Searching…");
  showRunning(true);
  let started;
  try {
    started = await channel.request("explorer.search.start", { ...options, maxMatchesTotal: limit,
                                                               correlationId: run.correlationId });
  } catch (error) {
    if (current === run) failed({ code: error.data && error.data.code, message: error.message });
    return;
  }
  if (current !== run || run.cancelled) cancelJob(started.jobId);
  else if (!run.finished) run.jobId = started.jobId;
}

function schedule() {
  clearTimeout(typingTimer);
  typingTimer = setTimeout(() => search(), TYPING_DELAY_MS);
}

function received({ method, params }) {
  const run = current;
  if (!run || !params || params.correlationId !== run.correlationId || run.finished) return;
  if (method === "search.job.result") {
    for (const file of (params.result && params.result.files) || []) addFile(run, file);
  } else if (method === "search.job.progress") {
    if (!run.files.size) setStatus(`Searching… ${plural(params.filesScanned || 0, "file")} looked at`);
  } else if (method === "search.job.done") {
    finished(run, params);
  } else if (method === "search.job.error" && params.code === "protocol.encodeFailed") {
    // One file's results were too large to send; the search goes on without them.
    run.unsent = (run.unsent || 0) + 1;
  } else if (method === "search.job.error") {
    failed(params);
  }
}

// A file found: its matches are rows [lineNumber, columnNumber, byteLength, snippet, markStart, markEnd,
// startByte] (search_rows.py), `sha` the file's SHA-256 at search time.
function fileOf(file) {
  return { rel: file.relativePath, path: absolute(file.relativePath), sha: file.sourceSha256, matches: file.matches || [] };
}

function addFile(run, file) {
  const entry = fileOf(file);
  run.files.set(entry.rel, entry);
  run.matchCount += entry.matches.length;
  run.waiting.push(entry);
  run.restRows += shownRows(entry);
  if (!run.flushDue) scheduleFlush(run);
}

function scheduleFlush(run) {
  const due = {};
  run.flushDue = due;
  const draw = () => requestAnimationFrame(() => { if (run.flushDue === due) flush(run); });
  const wait = restNear ? 0 : run.flushedAt + PROGRESS_MS - performance.now();
  if (wait > 0) setTimeout(draw, wait);
  else draw();
}

const shownRows = (file) => Math.min(file.matches.length, ROWS_SHOWN + 1);

// Once a frame, or less often (PROGRESS_MS): the files found since the last one are added if the view is near
// the end of the list, and the rest only hold their place. A list grown at every frame would be laid out, drawn
// and hit-tested whole at every frame, and the socket's messages would wait behind it.
function flush(run) {
  run.flushDue = null;
  run.flushedAt = performance.now();
  if (run !== current) return;
  if (restNear) reveal(run);
  sizeRest(run);
  if (!run.finished) setStatus(`Searching… ${totals(run)}`);
  nodes.view.dataset.files = String(run.files.size);
}

// The next files waiting, about `wanted` rows of them, are added, and the watch asked again where the
// rest now lies.
function reveal(run, wanted = REVEAL_ROWS) {
  if (run.shown === run.waiting.length) return;
  const groups = [];
  for (let rows = 0; run.shown < run.waiting.length && rows < wanted;) {
    const waited = run.waiting[run.shown++];
    rows += shownRows(waited);
    run.restRows -= shownRows(waited);
    // A replace may have taken the file out of the results or searched it again since.
    const file = run.files.get(waited.rel);
    if (file) groups.push(fileGroup(file));
  }
  nodes.rest.before(...groups);
  watchRest();
}

// The files still waiting take the height they will have (as a file group's intrinsic size does).
function sizeRest(run) {
  nodes.rest.style.setProperty("--rows", String(run.restRows));
  nodes.rest.style.setProperty("--files", String(run.waiting.length - run.shown));
}

// Observing anew reports where the rest is after the next layout, so the view fills until it is a screen
// below or nothing waits. Until then the rest is not taken to be near: files arriving before that report
// would be added after the ones just added, however far below the view.
function watchRest() {
  restNear = false;
  restWatch.unobserve(nodes.rest);
  restWatch.observe(nodes.rest);
}

function restMoved(entries) {
  restNear = entries[entries.length - 1].isIntersecting;
  if (!restNear || !current) return;
  reveal(current);
  sizeRest(current);
}

const totals = (run) => `${plural(run.matchCount, "result")} in ${plural(run.files.size, "file")}`;

function finished(run, done) {
  run.finished = true;
  if (run.flushDue) flush(run);
  showRunning(false);
  if (done.cancelled) {
    setStatus(`Search cancelled: ${totals(run)} so far.`);
    return;
  }
  if (!run.files.size) {
    setStatus("No results found.");
  } else {
    setStatus(`${totals(run)}${done.truncated ? " (truncated)" : ""}`);
  }
  if (run.unsent) setStatus(`${nodes.summary.textContent} The results of ${plural(run.unsent, "file")} were too large to show.`);
  // Only the match limit is ours to raise; the other limits are not set by this view.
  nodes.more.hidden = !(done.truncated && done.truncatedReason === "matchLimit");
  nodes.view.dataset.truncated = String(Boolean(done.truncated));
  showUnreadable(done);
}

// The files (and folders) the search could not open were passed over: said under the results, so
// that they never read as searched.
function showUnreadable(done) {
  const count = Number(done.unreadableFileCount) || 0;
  const named = (Array.isArray(done.unreadablePaths) ? done.unreadablePaths : []).filter((p) => typeof p === "string");
  const rest = count - named.length;
  nodes.unreadable.textContent = count
    ? `Not searched, as they could not be read: ${named.join(", ")}${rest > 0 ? ` and ${rest} more` : ""}.`
    : "";
  nodes.unreadable.hidden = !count;
}

function failed(error) {
  const run = current;
  if (run) run.finished = true;
  showRunning(false);
  const message = String(error.message || "the search failed").replace(/^[a-zA-Z]+\.[a-zA-Z]+: /, "");
  if (error.code === "search.invalidRegex") {
    nodes.queryError.textContent = "Not a valid regular expression: " + message;
    setStatus("");
  } else if (error.code === "search.invalidPattern") {
    nodes.patternError.textContent = "Not a valid file pattern: " + message;
    setStatus("");
  } else {
    setStatus("The search failed: " + message);
  }
}

// The match selected in its file. The service counts its place and length in bytes of the line (the
// match text may be cut short); the editor's own text of the line turns them into the editor's columns.
async function openMatch(file, [line, columnNumber, bytes]) {
  await services.editor.openFile(file.path, { line });
  const monaco = await services.editor.monaco();
  const model = monaco.editor.getModel(monaco.Uri.file(file.path));
  if (!model || line > model.getLineCount()) return;
  const column = indexOfByte(model.getLineContent(line), Math.max(0, columnNumber - 1)) + 1;
  const from = model.getOffsetAt({ lineNumber: line, column });
  const text = model.getValueInRange(monaco.Range.fromPositions(model.getPositionAt(from), model.getPositionAt(from + bytes)));
  const end = model.getPositionAt(from + indexOfByte(text, bytes));
  services.editor.openFile(file.path, { line, column, endLine: end.lineNumber, endColumn: end.column });
}

// The text before a match loses its indentation and is cut to its last few characters: the match stays in
// sight in a narrow view.
const BEFORE_CHARS = 8;

function before(text) {
  text = text.trimStart();
  if (text.length <= BEFORE_CHARS) return text;
  const start = text.length - BEFORE_CHARS;
  return "…" + text.slice(/[\udc00-\udfff]/.test(text[start]) ? start + 1 : start);
}

function matchRow(file, match, index) {
  const [line, , , snippet, start, end, startByte] = match;
  const shown = markedParts(snippet, [{ start, end }]);
  if (shown.length > 1 && !shown[0].marked) shown[0].text = before(shown[0].text);
  const text = shown.map((part) => part.text).join("");
  const parts = shown.map((part) => (part.marked ? el("mark", { text: part.text }) : document.createTextNode(part.text)));
  const open = el("button", { className: "search-match-open",
                              attrs: { type: "button", "aria-label": `${file.rel} line ${line}: ${text.trim()}`,
                                       "data-line": line, tabindex: "-1" } },
                  el("span", { className: "search-line-number", text: String(line) }), " ",
                  el("span", { className: "search-snippet" }, ...parts));
  const replace = el("button", { className: "search-replace-one", text: "⇄",
                                 attrs: { type: "button", "aria-label": "Replace", title: "Replace this match",
                                          disabled: startByte === null ? true : undefined, tabindex: "-1" } });
  return el("div", { className: "search-match", attrs: { role: "listitem", "data-index": index } }, open, replace);
}

// A file's rows in blocks of ROWS_PER_BLOCK, each laid out and drawn only near the view: a file's hundred
// rows would otherwise all be styled and laid out when its first row comes into sight.
function matchRows(file, from, to = file.matches.length) {
  const blocks = [];
  for (let start = from; start < Math.min(to, file.matches.length); start += ROWS_PER_BLOCK) {
    const rows = file.matches.slice(start, Math.min(start + ROWS_PER_BLOCK, to)).map((match, at) => matchRow(file, match, start + at));
    const block = el("div", { className: "search-rows" }, ...rows);
    block.style.setProperty("--rows", String(rows.length));
    blocks.push(block);
  }
  return blocks;
}

function addRows(file, matches) {
  matches.append(...matchRows(file, 0, ROWS_SHOWN));
  if (file.matches.length > ROWS_SHOWN) {
    const rest = file.matches.length - ROWS_SHOWN;
    // An item of the matches' list, as each of their rows.
    matches.append(el("div", { attrs: { role: "listitem" } },
                      el("button", { className: "search-more-rows", text: `Show ${plural(rest, "more match", "more matches")}`,
                                     attrs: { type: "button", tabindex: "-1" } })));
  }
}

// A file's head and rows are made when it first comes near the view (its content-visibility stops skipping
// it): a search's thousands of rows made as they arrive would cost more than the search. One listener of the
// results hears every file's change (the event does not bubble; it is caught on its way down), and one
// every click in them.
const fileOfGroup = new WeakMap();

function fileGroup(file) {
  const group = el("div", { className: "search-file", attrs: { role: "listitem", "data-rel": file.rel } });
  group.style.setProperty("--rows", String(shownRows(file)));
  fileOfGroup.set(group, file);
  file.node = group;
  return group;
}

function groupShown(event) {
  if (!event.skipped) fill(event.target);
}

// A file's head and rows, unless it has them.
function fill(group) {
  if (group && !group.firstChild && fileOfGroup.has(group)) fillGroup(group, fileOfGroup.get(group));
}

function fillGroup(group, file) {
  const matches = el("div", { className: "search-matches", attrs: { role: "list", "aria-label": "Matches in " + file.rel } });
  const folder = file.rel.includes("/") ? file.rel.slice(0, file.rel.lastIndexOf("/")) : "";
  const head = el("button", { className: "search-file-toggle", attrs: { type: "button", "aria-expanded": "true",
                                                                         "aria-label": file.rel, tabindex: "-1" } },
                  el("span", { className: "search-file-name", text: baseName(file.rel) }),
                  el("span", { className: "search-file-folder", text: folder }));
  group.append(el("div", { className: "search-file-head" }, head,
                  el("span", { className: "search-count", text: String(file.matches.length),
                               attrs: { "aria-label": plural(file.matches.length, "match", "matches") } }),
                  el("button", { className: "search-replace-file", text: "⇄",
                                 attrs: { type: "button", "aria-label": "Replace All in " + file.rel,
                                          title: "Replace all matches in this file", tabindex: "-1" } })),
               matches);
  addRows(file, matches);
  resultKeys.keep();
}

// ---------------------------------------------------------------------------- the keyboard in the results

const ROWS = ".search-file-toggle, .search-match-open, .search-more-rows";

const isFileHead = (row) => row.classList.contains("search-file-toggle");

const resultRows = {
  isParent: isFileHead,
  isOpen: (row) => row.getAttribute("aria-expanded") === "true",
  setOpen: (row, open) => showMatches(row, open),
  parentOf: (row) => (isFileHead(row) ? null : row.closest(".search-file").querySelector(".search-file-toggle")),
};

// The rows shown. The files that have not come near the view yet are made first where the key goes:
// beside the row's own file, a view's height away for PageUp and PageDown, the first file for Home, and
// every file for End.
function rowsAround(row, key) {
  const group = row.closest(".search-file");
  const reach = key === "PageUp" || key === "PageDown" ? nodes.results.clientHeight : 0;
  const top = group.getBoundingClientRect().top;
  for (const step of ["previousElementSibling", "nextElementSibling"]) {
    for (let near = group[step]; near && fileOfGroup.has(near); near = near[step]) {
      fill(near);
      if (Math.abs(near.getBoundingClientRect().top - top) > reach) break;
    }
  }
  if (key === "Home") fill(nodes.results.firstElementChild);
  if (key === "End" && current) {
    reveal(current, Infinity);
    sizeRest(current);
    fill(nodes.rest.previousElementSibling);
  }
  return [...nodes.results.querySelectorAll(ROWS)].filter((node) => !node.closest(".search-matches[hidden]"));
}

function showMatches(head, open) {
  head.setAttribute("aria-expanded", String(open));
  head.closest(".search-file").querySelector(".search-matches").hidden = !open;
}

function clicked(event) {
  const button = event.target.closest("button");
  const group = button && button.closest(".search-file");
  const file = group && fileOfGroup.get(group);
  if (!file) return;
  const row = button.closest(".search-match");
  const match = row && file.matches[Number(row.dataset.index)];
  if (button.classList.contains("search-match-open")) openMatch(file, match);
  else if (button.classList.contains("search-replace-one")) replaceMatch(file, match);
  else if (button.classList.contains("search-replace-file")) replaceFile(file);
  else if (button.classList.contains("search-more-rows")) showMoreRows(file, button);
  else if (button.classList.contains("search-file-toggle")) showMatches(button, button.getAttribute("aria-expanded") !== "true");
}

// The rest of a file's rows in the place of its "Show more", the keyboard on the first of them.
function showMoreRows(file, button) {
  const keyboard = document.activeElement === button;
  const blocks = matchRows(file, ROWS_SHOWN);
  button.parentElement.replaceWith(...blocks);
  const first = blocks.length && blocks[0].querySelector(ROWS);
  if (keyboard && first) first.focus();
  resultKeys.keep();
}

// After a replace: a file wholly replaced leaves the results; one partly replaced is searched again.
async function refreshFile(run, file) {
  let result;
  try {
    result = await channel.request("explorer.search.content", { ...run.options, includePatterns: [literalGlob(file.rel)],
                                                                excludePatterns: [] });
  } catch {
    result = null;
  }
  const found = result && (result.files || []).find((other) => other.relativePath === file.rel);
  run.matchCount -= file.matches.length;
  if (!found) {
    run.files.delete(file.rel);
    if (file.node) file.node.remove();
    resultKeys.keep();
  } else {
    const fresh = fileOf(found);
    run.files.set(file.rel, fresh);
    run.matchCount += fresh.matches.length;
    if (file.node) file.node.replaceWith(fileGroup(fresh));
  }
  if (run.finished) setStatus(run.files.size ? totals(run) : "No results left.");
}

// The question a replace of more than one match asks first, and of one match when it would delete it:
// how many, where, and with what; an empty replacement deletes the matches, and says so.
function replaceAsked(title, count, where) {
  const replacement = nodes.replace.value;
  const what = `Replace ${plural(count, "match", "matches")} in ${where}`;
  return confirm(title, replacement ? `${what} with “${replacement}”?`
                                    : `${what} with nothing? The replacement is empty, so the matches are deleted.`, "Replace");
}

async function replaceFile(file) {
  if (!current || !(await replaceAsked("Replace All in " + file.rel, file.matches.length, file.rel))) return;
  await replaceMatches(file, file.matches);
}

async function replaceMatch(file, match) {
  if (!current || (!nodes.replace.value && !(await replaceAsked("Replace", 1, file.rel)))) return;
  await replaceMatches(file, [match]);
}

async function replaceMatches(file, matches) {
  const run = current;
  if (!run) return;
  await replace(run, [{ ...file, matches }], matches.length < file.matches.length);
}

async function replaceAll() {
  const run = current;
  if (!run || !run.files.size) return;
  const files = [...run.files.values()];
  if (!(await replaceAsked("Replace All", run.matchCount, plural(files.length, "file")))) return;
  await replace(run, files, false);
}

async function replace(run, files, partly) {
  nodes.view.dataset.replacing = "true";
  setMessage("Replacing…");
  let outcome;
  try {
    outcome = await replaceInFiles(files, run.options, nodes.replace.value, services.editor);
  } finally {
    delete nodes.view.dataset.replacing;
  }
  for (const { rel } of outcome.replaced) {
    const file = run.files.get(rel);
    if (!file) continue;
    if (partly) await refreshFile(run, file);
    else {
      run.matchCount -= file.matches.length;
      run.files.delete(rel);
      if (file.node) file.node.remove();
    }
  }
  resultKeys.keep();
  if (!partly && run.finished) setStatus(run.files.size ? totals(run) : "");
  const count = outcome.replaced.reduce((sum, file) => sum + file.count, 0);
  const sentences = [];
  if (outcome.replaced.length) sentences.push(`Replaced ${plural(count, "match", "matches")} in ${plural(outcome.replaced.length, "file")}.`);
  for (const { rel, reason } of outcome.refused) sentences.push(`${rel} was not replaced: ${reason}.`);
  setMessage(sentences.join(" "), outcome.refused.length ? "error" : "");
  if (outcome.undo.length) lastReplace = outcome.undo;
  nodes.undo.hidden = !lastReplace;
  services.explorer.refreshGit();
}

async function undo() {
  const entries = lastReplace;
  if (!entries) return;
  const { restored, refused } = await undoReplace(entries, services.editor);
  if (refused.length && !restored.length) {
    setMessage(`Undo Replace was not done: ${refused.map(({ rel, reason }) => `${rel} ${reason}`).join(", ")}.`, "error");
    return;
  }
  lastReplace = null;
  // The button goes: the keyboard goes back to what to search for.
  nodes.query.focus();
  nodes.undo.hidden = true;
  const unrestored = refused.map(({ rel }) => rel).join(", ");
  setMessage(refused.length ? `Restored ${plural(restored.length, "file")}; ${unrestored} could not be restored.`
                            : `Restored ${plural(restored.length, "file")}.`, refused.length ? "error" : "");
  services.explorer.refreshGit();
  if (current) search(current.limit);
}

// Ctrl+Shift+F: the view, with the selection or the word under the cursor as what to search for.
function find() {
  services.layout.showSideView("search");
  const text = services.editor.selectedText();
  if (text && !text.includes("\n") && text !== nodes.query.value) {
    nodes.query.value = text;
    search();
  }
  nodes.query.focus();
  nodes.query.select();
}

export function mount(view, given) {
  services = given;
  view.classList.add("search-view");
  nodes = {
    view,
    query: field("Search", "Search", { onInput: schedule }),
    matchCase: toggle("Match Case", "Aa"),
    wholeWord: toggle("Match Whole Word", "W"),
    regex: toggle("Use Regular Expression", ".*"),
    queryError: el("div", { className: "search-error", attrs: { role: "alert" } }),
    replace: field("Replace", "Replace", { onEnter: () => replaceAll() }),
    include: field("Files to include", "e.g. *.py, src/", { onInput: schedule }),
    exclude: field("Files to exclude", "e.g. vendor/, *.min.js", { onInput: schedule }),
    patternError: el("div", { className: "search-error", attrs: { role: "alert" } }),
    summary: el("span", { className: "search-summary", attrs: { role: "status" } }),
    cancel: el("button", { text: "Cancel", attrs: { type: "button", hidden: true }, on: { click: cancel } }),
    more: el("button", { text: "Search for more", attrs: { type: "button", hidden: true },
                         on: { click: () => current && search(current.limit * MORE_FACTOR) } }),
    undo: el("button", { text: "Undo Replace", attrs: { type: "button", hidden: true }, on: { click: undo } }),
    message: el("div", { className: "search-message", attrs: { role: "alert", hidden: true } }),
    results: el("div", { className: "search-results", attrs: { role: "list", "aria-label": "Search results" } }),
    rest: el("div", { className: "search-rest", attrs: { "aria-hidden": "true" } }),
    unreadable: el("p", { className: "search-unreadable", attrs: { role: "status", hidden: true } }),
  };
  view.append(
    el("div", { className: "search-form" },
       el("div", { className: "search-line" }, nodes.query, nodes.matchCase, nodes.wholeWord, nodes.regex),
       nodes.queryError,
       el("div", { className: "search-line" }, nodes.replace,
          el("button", { text: "Replace All", attrs: { type: "button" }, on: { click: replaceAll } })),
       el("label", { className: "search-label" }, el("span", { text: "files to include" }), nodes.include),
       el("label", { className: "search-label" }, el("span", { text: "files to exclude" }), nodes.exclude),
       nodes.patternError),
    el("div", { className: "search-status" }, nodes.summary, nodes.cancel, nodes.more, nodes.undo),
    nodes.message, nodes.results, nodes.unreadable);
  view.dataset.state = "idle";
  nodes.results.addEventListener("contentvisibilityautostatechange", groupShown, { capture: true });
  nodes.results.addEventListener("click", clicked);
  resultKeys = listKeys(nodes.results, { rows: ROWS, actions: ".search-replace-file, .search-replace-one", shown: rowsAround,
                                        tree: resultRows, above: () => nodes.query.focus() });
  restWatch = new IntersectionObserver(restMoved, { root: nodes.results, rootMargin: "100% 0px" });
  nodes.results.append(nodes.rest);
  channel.events.on("explorer.search.events", ({ events }) => { for (const event of events || []) received(event); });
  services.commands.register({ id: "search.find", title: "Search: Find in Files", keys: ["Ctrl+Shift+F"],
                               front: "leave", run: find });
  services.project.onChange(() => {
    current = null;
    lastReplace = null;
    nodes.undo.hidden = true;
    clearResults();
    setStatus("");
  });
}
