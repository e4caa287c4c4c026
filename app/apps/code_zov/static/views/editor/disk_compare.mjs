// A file's text on disk beside its buffer (Compare with Saved, a refused save's Compare). It follows
// the worker's diffs of the file's draft: a disk text whose hash moved is read again for the left
// side, and the note says how many lines the draft adds and removes.
import { plural } from "../../plural.mjs";
import { sha256 } from "../../../../../../frontend/static/js/sha256.mjs";
import { followDraftDiff } from "./draft_diff.mjs";

// `exists` whether the file is on disk; `summary` the draft's changes ({ added, deleted }), when known.
export function diskCompareNote(exists, summary = null) {
  const changes = summary ? ` (${plural(summary.added, "line")} added, ${summary.deleted} removed)` : "";
  return exists ? `Left: the file on disk. Right: your edits${changes}, which a save would write.`
                : `The file is no longer on disk. Right: your edits${changes}.`;
}

// `original` is the left side's model, `disk` the disk's text it shows ({ exists, content }) and
// `readDisk()` reads that again; `say(note)` shows the comparison's note. Answers the function that
// stops following.
export function followDiskComparison({ path, original, disk, readDisk, say }) {
  let exists = disk.exists;
  let shown = sha256(disk.content);
  let turn = Promise.resolve();
  const take = async (diff) => {
    if (typeof diff.disk_sha256 === "string" && diff.disk_sha256 !== await shown) {
      const again = await readDisk();
      if (original.isDisposed()) return;
      exists = again.exists;
      shown = sha256(again.content);
      if (original.getValue() !== again.content) original.setValue(again.content);
    }
    // Only a draft's changes are news: with none the note keeps what came last (a save's word).
    const summary = diff.summary;
    if (!diff.error && summary && (summary.added || summary.deleted)) say(diskCompareNote(exists, summary));
  };
  return followDraftDiff(path, (diff) => {
    turn = turn.then(() => take(diff)).catch((error) => console.warn("the comparison with the disk did not follow:", error));
  });
}
