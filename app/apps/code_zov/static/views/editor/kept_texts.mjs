// A window that keeps its own unsaved text of a file beside another one (the file's draft at the
// worker, or another window's text) says so in a report of its editor ("editor.cacheState.publish",
// which the worker tells every window with its sender), with its text; so every window holding a text
// of the file can say so, and Review that two windows hold texts of it.
export const KEPT_BESIDE = "kept beside";
// A tab with unsaved text of a window's own came back with its page: the windows keeping another text
// of the file say so again.
export const RESTORED = "restored";

// The windows keeping texts of a file beside another, as their reports told: `take(report)` follows
// one (answering whether it was one of these), `held(path)` says whether any window keeps one.
export function keptTexts() {
  const byPath = new Map();
  return {
    take(report) {
      if (!report || report.reason !== KEPT_BESIDE || typeof report.path !== "string") return false;
      const windows = byPath.get(report.path) || new Set();
      if (report.kept) windows.add(report.source_client);
      else windows.delete(report.source_client);
      if (windows.size) byPath.set(report.path, windows);
      else byPath.delete(report.path);
      return true;
    },
    held: (path) => byPath.has(path),
  };
}
