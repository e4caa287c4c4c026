// What the Extensions and Problems views say where the managed code-server, which brings extensions
// and Python's diagnostics, is not installed: why, and what to install by hand.

// The note for the extensions listing's `data` (ui.host.extensions.list), or "" where code-server is installed.
export function codeServerNote(data) {
  if (!data || data.codeServerInstalled) return "";
  const version = typeof data.codeServerVersion === "string" ? data.codeServerVersion : "";
  const where = typeof data.codeServerRoot === "string" && data.codeServerRoot ? " into " + data.codeServerRoot : "";
  return `Extensions and Python's problems come from code-server ${version}, which cannot be installed here: ` +
         "the package registry this machine reaches does not hold that version. " +
         `To have them, install code-server ${version} by hand${where}. ` +
         "Until then the browser's own workers check TypeScript, JavaScript, JSON, CSS and HTML.";
}
