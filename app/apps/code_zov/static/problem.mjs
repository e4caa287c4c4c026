// A problem as the page lists and reports it: one Monaco marker of a file, its severity by name.

export const SEVERITY = { 8: "error", 4: "warning", 2: "info", 1: "hint" };
const SEVERITY_CODE = { error: 8, warning: 4, info: 2, information: 2, hint: 1 };

// A marker's Monaco severity code (the language services may also send it by name), or undefined
// when it names none.
export function severityCode(marker) {
  const severity = typeof marker.severity === "string" ? SEVERITY_CODE[marker.severity.toLowerCase()] : marker.severity;
  return SEVERITY[severity] ? severity : undefined;
}

export function problemOf(path, marker, owner) {
  return { path, severity: SEVERITY[marker.severity] || "info", line: marker.startLineNumber, column: marker.startColumn,
           endLine: marker.endLineNumber, endColumn: marker.endColumn, message: marker.message,
           source: marker.source || owner || "" };
}
