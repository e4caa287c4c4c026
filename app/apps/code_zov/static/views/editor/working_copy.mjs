// Which text a file's tab holds, and when this window's own unsaved text gives way: the one place that
// decides, for every text that reaches a tab (an open's answer, another window's draft, the disk moved,
// a save or a discard made elsewhere); the editor carries the verdicts out and draws them.
// A tab's copy, as the verdicts read it:
//   hash     the SHA-256 of the buffer's text (null when the tab holds none yet)
//   base     the SHA-256 of the disk text the buffer was edited from
//   dirty    the buffer differs from its base
//   own      its edits were typed in this window since it last took a text from elsewhere
//   unsent   some of them have not reached the worker yet
//   known    the SHA-256s of texts of this buffer the worker may hold
// A verdict: { take } the buffer takes the other text (`dirty`: as a draft), { keep } it keeps its own;
// `send` its text goes to the worker as the file's draft, `bar` "both" (another window's draft kept
// beside it) or "disk" (the disk moved under it) asks the person, `news` says what happened.

// An open's answer (`theirs`: { hash, base, draft }) against the tab's copy: the newer text wins; this
// window's own edits never give way to another window's.
export function afterOpen(copy, theirs) {
  if (copy.hash === null || copy.hash === theirs.hash) return { take: true, dirty: theirs.draft, own: copy.own };
  if (!copy.own) return { take: true, dirty: theirs.draft, news: theirs.draft ? "elsewhere" : "disk" };
  if (theirs.draft) {
    // The worker holds an older text of this buffer, or another window's.
    return copy.known.has(theirs.hash) ? { keep: true, send: true } : { keep: true, bar: "both" };
  }
  if (theirs.base !== copy.base) return { keep: true, bar: "disk", send: true };
  // No draft on the disk it was edited from: what the worker had of it was thrown away, or never came.
  return copy.unsent ? { keep: true, send: true } : { take: true, dirty: false, news: "discarded" };
}

// Another window's draft of the file (`draft`: { hash, unsaved }, unsaved false when its text is the
// disk's): a buffer with edits of its own keeps them beside it (or, when the worker's draft went,
// makes them the draft again); one showing a draft from elsewhere follows it; a clean one says so.
export function afterDraftElsewhere(copy, draft) {
  if (copy.hash === draft.hash) return null;
  if (copy.own && copy.dirty) return draft.unsaved ? { keep: true, bar: "both" } : { keep: true, send: true };
  if (copy.dirty) return { take: true, dirty: draft.unsaved, news: "edited elsewhere" };
  return { keep: true, news: "edited elsewhere" };
}

// The disk's text changed (`disk`: { hash, same }, same when it is the buffer's text).
export function afterDiskMoved(copy, disk) {
  if (disk.hash === copy.base) return null;
  if (!copy.dirty || disk.same) return { take: true, dirty: false, news: "disk" };
  return { keep: true, bar: "disk" };
}

// Another window or the back end wrote `written` (a SHA-256) to the file; the save cleared its draft.
export function afterSavedElsewhere(copy, written) {
  if (written === copy.base) return null;
  if (copy.hash === written) return { saved: true };
  if (copy.known.has(written)) return { saved: true, send: true };
  if (copy.dirty) return { keep: true, bar: "disk", send: copy.own };
  return { read: true };
}

// The text `onto` with the edits made since `from` (each { changes: [{ offset, length, text }] },
// offsets in the text before it) made again on it, as near their places as the two texts allow: a
// draft thrown away keeps what was typed after it. Answers the text and the edits as made on `onto`.
export function rebase(from, onto, edits) {
  let before = from;
  let after = onto;
  const made = [];
  for (const edit of edits) {
    // The changes of one edit are placed in the texts as they were before it, the last one first.
    const { prefix, suffix } = sameEnds(before, after);
    const at = (offset) => place(offset, prefix, suffix, before.length, after.length);
    const placed = [...edit.changes].sort((a, b) => b.offset - a.offset)
      .map((change) => ({ change, start: at(change.offset), end: at(change.offset + change.length) }));
    const mapped = [];
    for (const { change, start, end } of placed) {
      before = before.slice(0, change.offset) + change.text + before.slice(change.offset + change.length);
      after = after.slice(0, start) + change.text + after.slice(end);
      mapped.push({ offset: start, length: end - start, text: change.text });
    }
    made.push({ ...edit, changes: mapped });
  }
  return { text: after, edits: made };
}

// The one change that makes `from` into `to`.
export function changeBetween(from, to) {
  const { prefix, suffix } = sameEnds(from, to);
  return { offset: prefix, length: from.length - prefix - suffix, text: to.slice(prefix, to.length - suffix) };
}

// How long the two texts' common start and end are (the end not reaching into the start).
function sameEnds(one, other) {
  const most = Math.min(one.length, other.length);
  let prefix = 0;
  while (prefix < most && one.charCodeAt(prefix) === other.charCodeAt(prefix)) prefix++;
  let suffix = 0;
  while (suffix < most - prefix && one.charCodeAt(one.length - 1 - suffix) === other.charCodeAt(other.length - 1 - suffix)) suffix++;
  return { prefix, suffix };
}

// Where `offset` of the one text falls in the other: the same place in their common start or end; in
// what differs, the end of the other's differing part.
function place(offset, prefix, suffix, length, otherLength) {
  if (offset <= prefix) return offset;
  if (offset >= length - suffix) return otherLength - (length - offset);
  return otherLength - suffix;
}
