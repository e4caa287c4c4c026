// The status bar: the connection, the file being edited, the branch and change count of the git status
// the explorer receives, the language back end's state, and the items other views add (a button when it
// does something on click).
import { el, setText } from "../dom.mjs";

let root = null;
let parts = null;

export function mount(node) {
  root = node;
  parts = {
    connection: el("span", { className: "status-connection", attrs: { "data-part": "connection" } }),
    file: el("span", { className: "status-file", attrs: { "data-part": "file" } }),
    cursor: el("span", { className: "status-cursor", attrs: { "data-part": "cursor" } }),
    branch: el("span", { className: "status-branch", attrs: { "data-part": "branch" } }),
    changes: el("span", { className: "status-changes", attrs: { "data-part": "changes" } }),
    tabFocus: el("button", { className: "status-item", text: "Tab Moves Focus",
                             attrs: { type: "button", "data-part": "tab-focus", hidden: true,
                                      title: "Tab moves the keyboard to the next control instead of indenting. " +
                                             "Click or press Ctrl+M in the editor to make it indent again." } }),
    adapter: el("span", { className: "status-adapter", attrs: { "data-part": "adapter", hidden: true } }),
  };
  node.append(parts.connection, parts.file, parts.cursor, parts.tabFocus, parts.branch, parts.changes, parts.adapter);
}

// An item of another view: { id, label (its accessible name), onClick, before: an id of the items above }.
// An item with the id of one of the parts above takes its place and keeps its text (the branch,
// made a button by the source control).
export function addItem({ id, label, onClick, before }) {
  const item = onClick
    ? el("button", { className: "status-item", attrs: { type: "button", "data-part": id, "aria-label": label, title: label },
                     on: { click: onClick } })
    : el("span", { className: "status-item", attrs: { "data-part": id, title: label } });
  const replaced = parts[id];
  const anchor = before && parts[before];
  if (replaced) {
    item.textContent = replaced.textContent;
    replaced.replaceWith(item);
  } else if (anchor) anchor.before(item);
  else root.append(item);
  parts[id] = item;
  return item;
}

export function connection(text) {
  parts.connection.textContent = text;
}

export function file(path, dirty) {
  setText(parts.file, path ? path + (dirty ? " (unsaved)" : "") : "");
  // A narrow window shortens the path: its whole text stays at hand.
  parts.file.title = parts.file.textContent;
}

// The cursor's place in the file shown ({ line, column }, 1-based), or null.
export function cursor(position) {
  setText(parts.cursor, position ? `Ln ${position.line}, Col ${position.column}` : "");
}

// Shown while Tab moves the keyboard on (the editor's Ctrl+M); a click (`turnOff`) makes Tab indent again.
export function tabMovesFocus(on, turnOff) {
  parts.tabFocus.hidden = !on;
  parts.tabFocus.onclick = turnOff;
}

export function git(status) {
  if (!status || status.isRepository === false) {
    parts.branch.textContent = "";
    parts.changes.textContent = "";
    return;
  }
  const branch = status.detached ? "detached" : status.branch || "HEAD";
  parts.branch.textContent = "⎇ " + branch;
  // A button's name holds what it shows.
  if (parts.branch.hasAttribute("aria-label")) parts.branch.setAttribute("aria-label", "Branch " + branch);
  if (status.statuses) changes(status.statuses);
}

// The count of changed paths in a status map (path to status).
export function changes(statuses) {
  const count = Object.values(statuses).filter((status) => status && status !== "clean").length;
  parts.changes.textContent = count === 1 ? "1 change" : count + " changes";
  parts.changes.dataset.count = String(count);
}

const ADAPTER_TEXT = { idle: "not running", starting: "starting…", switching: "switching project…", ready: "ready",
                       error: "failed" };

// The language back end's state ("editor.adapter.state"): { status, project, error }.
export function adapter(state) {
  const status = state && typeof state.status === "string" ? state.status : "";
  parts.adapter.hidden = !status;
  parts.adapter.dataset.status = status;
  const text = "Language back end " + (ADAPTER_TEXT[status] || status);
  parts.adapter.textContent = status === "error" && state.error ? text + ": " + state.error : text;
  parts.adapter.title = state && state.project ? text + " (" + state.project + ")" : text;
}
