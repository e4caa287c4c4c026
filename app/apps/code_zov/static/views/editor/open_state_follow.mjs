// Which of the worker's open states a window follows, and what each asks of its tabs. The worker
// numbers every change of a project's open state (its revision); a state reaches the window in its
// snapshots and in the announcements of two channels, not always in the worker's order, and the
// worker takes this window's opens and closes of a file in the order they reach it. So:
// - a state is followed once, and only when it is newer than the one followed last: an older one
//   (built before a close, say) changes nothing;
// - a tab opens only for a file that entered the open state since the state followed last (someone
//   opened it), never for a file this window closed, in a state the worker made before it took that
//   close; nor does the announcement of this window's own close close anything here;
// - this window tells the worker of a close only after the worker answered its opens of the file,
//   and asks an open of it only after the worker answered its close, so that the worker takes them
//   in the order they were made.
// The reason of the state a close leaves.
export const CLOSED_REASON = "recent_file_closed";

// The paths an open state lists as open: its recent files that exist.
function listedPaths(state) {
  return state.recents.filter((entry) => entry && entry.exists === true && typeof entry.path === "string")
    .map((entry) => entry.path);
}

export function isOpenState(state) {
  return Boolean(state) && typeof state.projectPath === "string" && Array.isArray(state.recents) &&
         Number.isInteger(state.revision);
}

export function openStateFollower() {
  let newest = null;
  let listed = new Set();
  // The files this window closed, each with the revision of the open state the worker left with that
  // close (Infinity until it answered): no state up to that one brings its tab back.
  const closedHere = new Map();
  // Per file, this window's opens of it at the worker not yet answered, and its close not yet answered.
  const opens = new Map();
  const closes = new Map();
  const closedByMe = (path, revision) => closedHere.has(path) && revision <= closedHere.get(path);

  return {
    // The newest open state followed, or null.
    newest: () => newest,

    // A state from a snapshot or an announcement: null when it is not newer than the one followed
    // (or not an open state); else the files that entered the open state since (none for the first
    // state of a project, which the window's tabs start from) and the file another window closed.
    take(state) {
      if (!isOpenState(state)) return null;
      const same = newest !== null && newest.projectPath === state.projectPath;
      if (same && state.revision <= newest.revision) return null;
      const paths = listedPaths(state);
      const entered = same ? paths.filter((path) => !listed.has(path) && !closedByMe(path, state.revision)) : [];
      const closed = state.reason === CLOSED_REASON && typeof state.closedPath === "string" &&
                     !closedByMe(state.closedPath, state.revision) ? state.closedPath : null;
      newest = state;
      listed = new Set(paths);
      for (const [path, revision] of closedHere) if (revision < state.revision) closedHere.delete(path);
      return { entered, closed };
    },

    // An open of `path` at the worker: `ask()` sends it once this window's close of the file is answered.
    async open(path, ask) {
      const closing = closes.get(path);
      if (closing) await closing;
      const asked = ask();
      const pending = opens.get(path) || new Set();
      opens.set(path, pending.add(asked));
      try {
        return await asked;
      } finally {
        pending.delete(asked);
        if (!pending.size && opens.get(path) === pending) opens.delete(path);
      }
    },

    // This window closed the tab of `path`: `tell()` sends the close once the opens of the file already
    // asked are answered, and answers the open state the close left (null when unknown). Never fails.
    close(path, tell) {
      closedHere.set(path, Infinity);
      const asked = [...(opens.get(path) || [])];
      const closing = Promise.allSettled(asked).then(tell).then((answer) => {
        const revision = answer && isOpenState(answer.openState) ? answer.openState.revision : null;
        if (revision === null) closedHere.delete(path);
        else if (closedHere.get(path) === Infinity) closedHere.set(path, revision);
      }, () => {
        // Whether the worker took it is not known; the file stays as the worker lists it.
        closedHere.delete(path);
      });
      const done = closing.finally(() => {
        if (closes.get(path) === done) closes.delete(path);
      });
      closes.set(path, done);
      return done;
    },
  };
}
