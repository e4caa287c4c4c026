// The edited buffers a window holds as its page goes (a reload, a closed tab). The browser's database
// may not commit a write made while the page unloads, and its last write may be a keystroke behind:
// each buffer is written at once to the browser's local storage, which outlives a closed tab too, and
// taken into the database by the next page of the browser that loads (this window's reload, or any
// other window, which adopts what a closed window kept).
import { bufferGet, bufferPut } from "../../store.mjs";

const KEY = "zov.editor.leaving:";

// `records` are kept buffers (see store.mjs); one too large for the storage leaves the others kept.
export function keepLeaving(records) {
  for (const record of records) {
    try {
      localStorage.setItem(KEY + record.window + ":" + record.path, JSON.stringify(record));
    } catch {
      // Left to the database and the worker's draft.
    }
  }
}

// What the pages before this one left, taken into the database where it is newer than what the
// database holds of that window and file; each record is taken once. Settles once the database has them.
export async function takeLeft() {
  for (const key of Object.keys(localStorage).filter((name) => name.startsWith(KEY))) {
    let record = null;
    try {
      record = JSON.parse(localStorage.getItem(key));
    } catch {
      // Unreadable: nothing to take.
    }
    if (record && typeof record.window === "string" && typeof record.path === "string" &&
        typeof record.text === "string" && Number.isInteger(record.seq)) {
      const kept = await bufferGet(record.window, record.path);
      if (!kept || record.seq >= kept.seq) await bufferPut(record);
    }
    localStorage.removeItem(key);
  }
}
