// A window's own file tabs, in the strip's order, the one in front and where each was (its cursor,
// selection and scroll), per project: kept with the window's layout in its session storage, which a
// reload of the window keeps and no other window shares. What a window left as it went is kept in
// the browser's local storage too: a new window, which has none of its own, opens the worker's open
// state in the order, with the tab in front and the places, that the last window left.
const TABS_KEY = "zov.editor.tabs:";
const ACTIVE_KEY = "zov.editor.active:";
const VIEWS_KEY = "zov.editor.views:";
const LEFT_KEY = "zov.editor.left:";

function read(key, storage = sessionStorage) {
  try {
    return JSON.parse(storage.getItem(key));
  } catch {
    return null;
  }
}

function write(key, value, storage = sessionStorage) {
  try {
    storage.setItem(key, JSON.stringify(value));
  } catch {
    // A full or refused storage only forgets the tabs: the reload starts from the open state.
  }
}

// { tabs, active, views } as the last window of the project left them, each null when not kept.
function left(project) {
  const kept = read(LEFT_KEY + project, localStorage);
  return kept && typeof kept === "object" ? kept : {};
}

const pathsIn = (value) => (Array.isArray(value) ? value.filter((path) => typeof path === "string") : null);

// The paths of the window's file tabs; in a window that kept none for the project, the paths of
// `opened` (the worker's open state, in its order) in the order the last window left them.
export function windowTabs(project, opened) {
  const own = pathsIn(read(TABS_KEY + project));
  if (own) return own;
  const order = pathsIn(left(project).tabs) || [];
  const place = (path) => (order.includes(path) ? order.indexOf(path) : order.length);
  return [...opened].sort((a, b) => place(a) - place(b));
}

export function keepWindowTabs(project, paths) {
  write(TABS_KEY + project, paths);
}

export function windowActiveTab(project) {
  const path = read(ACTIVE_KEY + project) ?? left(project).active;
  return typeof path === "string" ? path : null;
}

export function keepWindowActiveTab(project, path) {
  write(ACTIVE_KEY + project, path);
}

// Each file tab's view state as the editor saved it, by path ({} when none was kept).
export function windowViews(project) {
  const views = read(VIEWS_KEY + project) ?? left(project).views;
  return views && typeof views === "object" && !Array.isArray(views) ? views : {};
}

// Kept as the window goes (or reloads), with its tabs and the one in front: what the next new window
// starts from.
export function keepWindowViews(project, views) {
  write(VIEWS_KEY + project, views);
  write(LEFT_KEY + project, { tabs: read(TABS_KEY + project), active: read(ACTIVE_KEY + project), views }, localStorage);
}
