// The changes of a file's draft against its text on disk, as the worker works them out: asked with
// "editor.draftDiff.get", each diff comes to this connection as "editor.draftDiff.updated", before the
// answer. A diff is the worker's { path, hunks, summary, error, disk_sha256, content_sha256 }; one
// that could not be asked holds only the path, no hunks and the error.
import { editor as channel } from "../../connection.mjs";

const listeners = new Set();
// path -> { asking, again } while a diff of the file is asked.
const asked = new Map();
// path -> how many views follow the file.
const followed = new Map();

function tell(diff) {
  for (const show of listeners) show(diff);
}

// `show(diff)` gets every diff told to this connection from now on; answers the function that stops it.
export function onDraftDiff(show) {
  listeners.add(show);
  return () => listeners.delete(show);
}

// One request of a file's diff at a time: the asks that come while one is under way share one after it.
export async function askDraftDiff(path) {
  const asking = asked.get(path);
  if (asking) {
    asking.again = true;
    return;
  }
  const turn = { again: true };
  asked.set(path, turn);
  try {
    while (turn.again) {
      turn.again = false;
      try {
        await channel.request("editor.draftDiff.get", { path });
      } catch (error) {
        tell({ path, hunks: [], error: error.message });
      }
    }
  } finally {
    asked.delete(path);
  }
}

// `show(diff)` gets each diff of `path`, the first asked now, the next ones whenever the file's draft
// or its text on disk changes, until the function answered is called.
export function followDraftDiff(path, show) {
  const stop = onDraftDiff((diff) => { if (diff.path === path) show(diff); });
  followed.set(path, (followed.get(path) || 0) + 1);
  askDraftDiff(path);
  return () => {
    stop();
    const left = followed.get(path) - 1;
    if (left > 0) followed.set(path, left);
    else followed.delete(path);
  };
}

channel.events.on("editor.draftDiff.updated", (diff) => { if (diff && typeof diff.path === "string") tell(diff); });
// The draft changed (a mirror, a save, a discard), here or in another window.
channel.events.on("editor.cache.state", (state) => { if (state && followed.has(state.path)) askDraftDiff(state.path); });
channel.events.on("editor.file.opened", (opened) => {
  if (opened && opened.reason === "external_change" && followed.has(opened.path)) askDraftDiff(opened.path);
});
// A worker started again may hold other drafts.
channel.events.on("connect", ({ reconnect }) => { if (reconnect) for (const path of followed.keys()) askDraftDiff(path); });
