// The edited buffers a window holds as its page goes (a reload, a closed tab). The browser's database
// may not commit a write made while the page unloads, and its last write may be a keystroke behind:
// each buffer is written at once to the window's session storage, which a reload of the window keeps
// and no other window reads, and taken into the database before the window reads it again.
import { bufferGet, bufferPut } from "../../store.mjs";

const KEY = "zov.editor.leaving:";

// `records` are kept buffers (see store.mjs); one too large for the storage leaves the others kept.
export function keepLeaving(records) {
  for (const record of records) {
    try {
      sessionStorage.setItem(KEY + record.path, JSON.stringify(record));
    } catch {
      // Left to the database and the worker's draft.
    }
  }
}

// What the page before this one left for `window`, taken into the database where it is newer than what
// the database holds; each record is taken once. Settles once the database has them.
export async function takeLeft(window) {
  for (const key of Object.keys(sessionStorage).filter((name) => name.startsWith(KEY))) {
    let record = null;
    try {
      record = JSON.parse(sessionStorage.getItem(key));
    } catch {
      // Unreadable: nothing to take.
    }
    if (record && record.window === window && typeof record.path === "string" && typeof record.text === "string" &&
        Number.isInteger(record.seq)) {
      const kept = await bufferGet(window, record.path);
      if (!kept || record.seq >= kept.seq) await bufferPut(record);
    }
    sessionStorage.removeItem(key);
  }
}
