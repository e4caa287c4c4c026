// The Review view: the project's drafts (edits kept by the worker and not yet saved), each with its
// lines against the file on disk, saved or thrown away one by one or all at once. A draft whose file
// changed on disk since the draft was made is not saved: the worker's reason shows beside it, and it
// keeps its draft while the others are saved. The list names the drafts; each one's lines are asked
// of the editor channel ("editor.draftDiff.get"), again whenever the draft changes.
import * as dialog from "../dialog.mjs";
import { editor as editorChannel, explorer } from "../connection.mjs";
import { baseName, el } from "../dom.mjs";
import { askDraftDiff, onDraftDiff } from "./editor/draft_diff.mjs";
import { keptTexts } from "./editor/kept_texts.mjs";
import { dirName, messageLine, rereader, sentence } from "./scm/common.mjs";

const LINE_MARKS = { "del-draft": "-", "add-draft": "+", context: " " };

let services = null;
let root = null;
let nodes = null;
let entries = [];
let reader = null;
const { node: messageNode, report } = messageLine("review-message");
// The worker's reason a file was not saved, by its project-relative path, until it is acted on again.
const refusals = new Map();
// Each listed draft's lines against the disk, by path, as the worker last told them; the listed
// drafts' places for them; the files whose draft changed since their lines were asked.
const diffs = new Map();
const diffNodes = new Map();
const changed = new Set();
// The files of which a window keeps another unsaved text beside the draft.
const kept = keptTexts();

function diffLines(diff) {
  if (!diff) return [];
  if (diff.error) return [el("div", { className: "review-hunk", text: "No lines shown: " + diff.error })];
  const lines = [];
  for (const hunk of diff.hunks || []) {
    lines.push(el("div", { className: "review-hunk", text: `@@ disk ${hunk.oldStart},${hunk.oldLines} draft ${hunk.newStart},${hunk.newLines} @@` }));
    for (const line of hunk.lines || []) {
      const mark = LINE_MARKS[line.type] ?? " ";
      lines.push(el("div", { className: "review-line", text: mark + " " + line.text, attrs: { "data-type": line.type } }));
    }
  }
  return lines;
}

function entryRow(entry) {
  const refusal = refusals.get(entry.rel);
  return el("li", { className: "review-entry", attrs: { "aria-label": entry.rel, "data-rel": entry.rel,
                                                        "data-refused": refusal ? "true" : undefined } },
  el("div", { className: "review-entry-head" },
     el("button", { className: "review-open", attrs: { type: "button", title: `Compare the draft of ${entry.rel} with the disk` },
                    on: { click: () => compare(entry) } },
        el("span", { className: "review-name", text: baseName(entry.rel) }),
        el("span", { className: "review-dir", text: dirName(entry.rel) })),
     el("button", { className: "review-action", text: "Save", attrs: { type: "button", title: `Save ${entry.rel}` },
                    on: { click: () => save([entry.rel]) } }),
     el("button", { className: "review-action", text: "Discard", attrs: { type: "button", title: `Discard the draft of ${entry.rel}` },
                    on: { click: () => discard([entry.rel]) } })),
  refusal ? el("p", { className: "review-refusal", text: "Not saved: " + refusal, attrs: { role: "alert" } }) : "",
  kept.held(entry.path) ? el("p", { className: "review-both", text: "Two windows hold unsaved texts of this file: the " +
                                                                     "draft below, and another kept beside it until one is taken." }) : "",
  diffNode(entry));
}

// A Tab stop of its own: its long lines scroll sideways, by the arrows too.
function diffNode(entry) {
  const node = el("div", { className: "review-diff", attrs: { role: "group", tabindex: "0",
                                                             "aria-label": `Changes of ${entry.rel} against the disk` } },
                  ...diffLines(diffs.get(entry.path)));
  diffNodes.set(entry.path, node);
  return node;
}

function showDiff(diff) {
  const node = diffNodes.get(diff.path);
  if (!node) return;
  diffs.set(diff.path, diff);
  node.replaceChildren(...diffLines(diff));
}

function render() {
  diffNodes.clear();
  nodes.list.replaceChildren(...entries.map(entryRow));
  nodes.empty.hidden = entries.length > 0;
  nodes.saveAll.disabled = nodes.discardAll.disabled = entries.length === 0;
  root.dataset.state = "ready";
  root.dataset.count = String(entries.length);
}

async function readEntries() {
  try {
    const listed = await explorer.request("explorer.review.list", { lightweight: true });
    entries = Array.isArray(listed.entries) ? listed.entries.filter((entry) => typeof entry.rel === "string") : [];
    for (const rel of [...refusals.keys()]) if (!entries.some((entry) => entry.rel === rel)) refusals.delete(rel);
    for (const path of [...diffs.keys()]) if (!entries.some((entry) => entry.path === path)) diffs.delete(path);
    render();
    for (const entry of entries) if (!diffs.has(entry.path) || changed.has(entry.path)) askDraftDiff(entry.path);
    changed.clear();
  } catch (error) {
    report("error", sentence("The drafts could not be listed", error));
  }
}

const refreshSoon = () => reader.soon();
// Every draft's lines asked again.
const refresh = () => {
  for (const path of diffs.keys()) changed.add(path);
  return reader.now();
};

function draftChanged(state) {
  if (kept.take(state) && root.dataset.state === "ready") render();
  if (state && typeof state.path === "string") changed.add(state.path);
  refreshSoon();
}

function compare(entry) {
  services.editor.compareWithDisk(entry.path).catch((error) => report("error", sentence(`${entry.rel} could not be compared`, error)));
}

// The worker's reasons, as a person reads them.
const REASONS = { "Base SHA256 mismatch": "the file changed on disk since this text was edited from it" };

// "a.txt: Base SHA256 mismatch" → ["a.txt", its reason in words] for one of the files saved.
function refusalOf(text, files) {
  const rel = files.find((file) => text.startsWith(file + ": "));
  const why = rel ? text.slice(rel.length + 2) : text;
  return [rel || null, REASONS[why] || why];
}

// A control the keyboard was on that went with the drafts (Save All and Discard All once none is
// left, a draft's own buttons) leaves the keyboard to the editor, where the next edit is made.
function keyboardToEditor(hadIt) {
  const at = document.activeElement;
  const lost = !at || at === document.body || at.disabled || !at.isConnected;
  if (hadIt && lost && services.commands.has("editor.focus")) services.commands.run("editor.focus");
}

// What a save of a draft says while two windows hold texts of its file: the draft is one of them, and
// writing it would choose for the person.
const TWO_TEXTS = "two windows hold unsaved texts of it; take one in its tab first";

async function save(files) {
  const hadKeyboard = root.contains(document.activeElement);
  for (const rel of files) refusals.delete(rel);
  const held = new Set(entries.filter((entry) => kept.held(entry.path)).map((entry) => entry.rel));
  for (const rel of files) if (held.has(rel)) refusals.set(rel, TWO_TEXTS);
  let result = { saved_count: 0, errors: [] };
  try {
    const asked = files.filter((rel) => !held.has(rel));
    if (asked.length) result = await explorer.request("explorer.review.save", { files: asked });
  } catch (error) {
    report("error", sentence("The drafts were not saved", error));
    return;
  }
  const unknown = [];
  for (const text of result.errors || []) {
    const [rel, why] = refusalOf(String(text), files);
    if (rel) refusals.set(rel, why);
    else unknown.push(why);
  }
  const saved = result.saved_count || 0;
  const parts = [saved === 1 ? "Saved 1 file." : `Saved ${saved} files.`];
  const refused = files.filter((rel) => refusals.has(rel));
  if (refused.length) parts.push(`Not saved, its draft kept: ${refused.join(", ")}.`);
  if (unknown.length) parts.push(sentence("", unknown.join("; ")));
  report(refused.length || unknown.length ? "error" : "info", parts.join(" "));
  // The tabs of the saved files hold what is now on disk.
  services.editor.readAgain();
  await readEntries();
  keyboardToEditor(hadKeyboard);
}

async function discard(files) {
  const hadKeyboard = root.contains(document.activeElement);
  const what = files.length === 1 ? `the draft of ${files[0]}` : `${files.length} drafts`;
  if (!await dialog.confirm("Discard Drafts", `Discard ${what}? The unsaved edits go from every window; a tab that ` +
                                               "showed them can bring them back with Undo (Ctrl+Z) until it is closed.",
                            "Discard", { safe: true })) return;
  for (const rel of files) refusals.delete(rel);
  try {
    const result = await explorer.request("explorer.review.discard", { files });
    const count = result.discarded_count || 0;
    report("info", count === 1 ? "Discarded 1 draft." : `Discarded ${count} drafts.`);
  } catch (error) {
    report("error", sentence("The drafts were not discarded", error));
  }
  await readEntries();
  keyboardToEditor(hadKeyboard);
}

export function mount(element, given) {
  services = given;
  root = element;
  root.classList.add("review");
  nodes = {
    saveAll: el("button", { className: "review-button", text: "Save All", attrs: { type: "button" },
                            on: { click: () => save(entries.map((entry) => entry.rel)) } }),
    discardAll: el("button", { className: "review-button", text: "Discard All", attrs: { type: "button" },
                               on: { click: () => discard(entries.map((entry) => entry.rel)) } }),
    empty: el("p", { className: "review-empty", text: "No drafts: every open file is saved." }),
    list: el("ul", { className: "review-list", attrs: { "aria-label": "Drafts" } }),
  };
  root.append(el("div", { className: "review-toolbar", attrs: { role: "toolbar", "aria-label": "Review actions" } },
                 nodes.saveAll, nodes.discardAll,
                 el("button", { className: "review-button", text: "Refresh", attrs: { type: "button" }, on: { click: refresh } })),
              messageNode, nodes.empty, nodes.list);
  root.dataset.state = "loading";
  reader = rereader(root, readEntries);
  explorer.events.on("explorer.review.entries.updated", refreshSoon);
  editorChannel.events.on("editor.cache.state", draftChanged);
  onDraftDiff(showDiff);
  root.addEventListener("view-shown", () => { if (root.dataset.state === "loading") refresh(); });
  services.project.onChange(() => refresh());
}
