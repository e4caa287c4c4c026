// Replace across files: the server prepares each file's edits from the matches the search gave
// (their byte ranges and the file's SHA-256 at search time) and applies them only while the file still
// has that hash, so a file changed since the search is refused, never overwritten; so is a file with
// unsaved edits, in this window (the editor says) or another (the worker, which holds every window's
// drafts, refuses it). An undo applies the reverse edits, and only when no replaced file changed since.
import { explorer as channel } from "../../connection.mjs";
import { byteLength } from "./text.mjs";

// The server prepares at most this many ranges of one file per request.
const RANGES_PER_REQUEST = 700;

const UNSAVED_HERE = "it has unsaved changes in the editor";
const UNSAVED_ELSEWHERE = "it has unsaved changes in another window";

function reasonOf(error) {
  const code = error && error.data && error.data.code;
  if (code === "explorer.unsavedDraft") return UNSAVED_ELSEWHERE;
  if (code === "textEdit.staleContent" || code === "textEdit.expectedTextMismatch") return "it changed since the search";
  if (code === "textEdit.invalidPath") return "it is no longer a plain file of the project";
  if (code === "textEdit.limitExceeded") return "the file or the replacement is too large";
  if (code === "textEdit.unsupportedEncoding") return "it is not UTF-8 text";
  if (code === "textEdit.io") return "it could not be written (is it read-only?)";
  return String(error && error.message || error).replace(/^[a-zA-Z]+\.[a-zA-Z]+: /, "");
}

// The matches are the search view's rows: their length and first byte give the range to replace.
async function replaceOne(file, matches, options, replacement) {
  const ranges = matches.filter((match) => match[6] !== null)
                        .map(([, , length, , , , startByte]) => ({ startByte, endByte: startByte + length }));
  if (!ranges.length) return { refused: "it is not plain UTF-8 text of at most 384,000 bytes" };
  const sha = file.sha;
  const edits = [];
  for (let i = 0; i < ranges.length; i += RANGES_PER_REQUEST) {
    const prepared = await channel.request("explorer.textEdits.prepareReplace", {
      path: file.rel, expectedSha256: sha, query: options.query, isRegex: options.isRegex,
      isCaseSensitive: options.isCaseSensitive, isWholeWords: options.isWholeWords, replacement,
      ranges: ranges.slice(i, i + RANGES_PER_REQUEST) });
    edits.push(...prepared.edits);
  }
  const applied = await channel.request("explorer.textEdits.apply", { path: file.rel, expectedSha256: sha, edits });
  return { edits, result: applied.edit };
}

// files: [{ rel, path, sha, matches }] with the matches to replace. Answers { replaced: [{ rel, count }],
// refused: [{ rel, reason }], undo: the record `undoReplace` takes }.
export async function replaceInFiles(files, options, replacement, editor) {
  const replaced = [];
  const refused = [];
  const undo = [];
  for (const file of files) {
    if (editor.hasUnsavedChanges(file.path)) {
      refused.push({ rel: file.rel, reason: UNSAVED_HERE });
      continue;
    }
    let outcome;
    try {
      outcome = await replaceOne(file, file.matches, options, replacement);
    } catch (error) {
      outcome = { refused: reasonOf(error) };
    }
    if (outcome.refused) {
      refused.push({ rel: file.rel, reason: outcome.refused });
      continue;
    }
    const { result, edits } = outcome;
    replaced.push({ rel: file.rel, count: edits.length });
    if (result.changed) {
      undo.push({ rel: file.rel, path: file.path, edits, sha: result.contentSha256 });
      editor.diskChanged(file.path, result.content, result.contentSha256);
    }
  }
  return { replaced, refused, undo };
}

// The edits that turn the replaced text back: each at its place in the new text.
function reversed(edits) {
  const out = [];
  let shift = 0;
  for (const edit of [...edits].sort((a, b) => a.startByte - b.startByte)) {
    const start = edit.startByte + shift;
    const length = byteLength(edit.replacement);
    out.push({ startByte: start, endByte: start + length, expectedText: edit.replacement, replacement: edit.expectedText });
    shift += length - (edit.endByte - edit.startByte);
  }
  return out;
}

// Why an undo leaves a replaced file as it is: its reason, as a sentence's end after its name.
function undoRefusal(error) {
  const code = error && error.data && error.data.code;
  return code === "explorer.unsavedDraft" ? "has unsaved changes in another window" : "changed since the replace";
}

// Answers { restored: [rel], refused: [{ rel, reason }] }: nothing is restored when a file changed since
// or has unsaved edits.
export async function undoReplace(undo, editor) {
  const refused = [];
  for (const entry of undo) {
    if (editor.hasUnsavedChanges(entry.path)) {
      refused.push({ rel: entry.rel, reason: "has unsaved changes in the editor" });
      continue;
    }
    try {
      // No edits: the service only checks the file still has the hash the replace left.
      await channel.request("explorer.textEdits.apply", { path: entry.rel, expectedSha256: entry.sha, edits: [] });
    } catch (error) {
      refused.push({ rel: entry.rel, reason: undoRefusal(error) });
    }
  }
  if (refused.length) return { restored: [], refused };
  const restored = [];
  for (const entry of undo) {
    try {
      const applied = await channel.request("explorer.textEdits.apply", { path: entry.rel, expectedSha256: entry.sha,
                                                                         edits: reversed(entry.edits) });
      editor.diskChanged(entry.path, applied.edit.content, applied.edit.contentSha256);
      restored.push(entry.rel);
    } catch (error) {
      refused.push({ rel: entry.rel, reason: undoRefusal(error) });
    }
  }
  return { restored, refused };
}
