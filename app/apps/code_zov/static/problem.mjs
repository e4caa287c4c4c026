// A problem as the page lists and reports it: one Monaco marker of a file, its severity by name.

export const SEVERITY = { 8: "error", 4: "warning", 2: "info", 1: "hint" };

export function problemOf(path, marker, owner) {
  return { path, severity: SEVERITY[marker.severity] || "info", line: marker.startLineNumber, column: marker.startColumn,
           endLine: marker.endLineNumber, endColumn: marker.endColumn, message: marker.message,
           source: marker.source || owner || "" };
}
