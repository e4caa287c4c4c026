// The status bar: the connection, the file being edited, and the branch and change count of the git
// status the explorer receives.
import { el } from "./dom.mjs";

let parts = null;

export function mount(node) {
  parts = {
    connection: el("span", { className: "status-connection", attrs: { "data-part": "connection" } }),
    file: el("span", { className: "status-file", attrs: { "data-part": "file" } }),
    branch: el("span", { className: "status-branch", attrs: { "data-part": "branch" } }),
    changes: el("span", { className: "status-changes", attrs: { "data-part": "changes" } }),
  };
  node.append(parts.connection, parts.file, parts.branch, parts.changes);
}

export function connection(text) {
  parts.connection.textContent = text;
}

export function file(path, dirty) {
  parts.file.textContent = path ? path + (dirty ? " (unsaved)" : "") : "";
}

export function git(status) {
  if (!status || status.isRepository === false) {
    parts.branch.textContent = "";
    parts.changes.textContent = "";
    return;
  }
  const changed = new Set([...(status.staged || []), ...(status.unstaged || []), ...(status.untracked || [])]);
  parts.branch.textContent = "⎇ " + (status.detached ? "detached" : status.branch || "HEAD");
  parts.changes.textContent = changed.size === 1 ? "1 change" : changed.size + " changes";
  parts.changes.dataset.count = String(changed.size);
}
