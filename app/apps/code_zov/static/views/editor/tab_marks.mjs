// The worker's marks of the window's file tabs (git status, problem counts, an unsaved draft), by path.
// The worker tells every window the marks of the project's recent files, a dozen, whenever one of them
// changes; the marks of the window's other tabs are asked for then, from the same facts, so that every
// tab says what Review and the Projects count say.

// A mark as the worker gives it, or null.
function markOf(item) {
  if (!item || typeof item.path !== "string") return null;
  const diagnostics = item.diagnostics || {};
  return { gitStatus: typeof item.gitStatus === "string" ? item.gitStatus : "", hasDraft: item.hasDraft === true,
           diagnostics: { errors: Number(diagnostics.errors) || 0, warnings: Number(diagnostics.warnings) || 0 } };
}

// `ask(paths)` answers the worker's record of those files ({ projectPath, items }); `ours(projectPath)`
// says whether a record is of this window's project; `changed()` draws the tabs again.
export function tabMarks({ ask, ours, changed }) {
  let marks = new Map();
  // Counts the records told: an answer asked for before the last one is older than it.
  let told = 0;

  async function askFor(paths) {
    const at = told;
    let record;
    try {
      record = await ask(paths);
    } catch {
      return;  // the next record told asks again
    }
    if (at !== told || !record || !ours(record.projectPath) || !Array.isArray(record.items)) return;
    for (const item of record.items) {
      const mark = markOf(item);
      if (mark) marks.set(item.path, mark);
    }
    changed();
  }

  return {
    get: (path) => marks.get(path),

    // The worker told the marks of the recent files (`items`); the window's file tabs are `paths`.
    take(items, paths) {
      told += 1;
      const next = new Map();
      for (const item of items) {
        const mark = markOf(item);
        if (mark) next.set(item.path, mark);
      }
      const others = paths.filter((path) => !next.has(path));
      // The other tabs keep the marks they had until the answer brings theirs.
      for (const path of others) if (marks.has(path)) next.set(path, marks.get(path));
      marks = next;
      changed();
      return others.length ? askFor(others) : Promise.resolve();
    },

    // The window's file tabs are `paths` (its tabs came back): those without marks ask for theirs.
    fill(paths) {
      const missing = paths.filter((path) => !marks.has(path));
      return missing.length ? askFor(missing) : Promise.resolve();
    },
  };
}
