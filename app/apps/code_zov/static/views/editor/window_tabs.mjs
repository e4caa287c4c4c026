// A window's own file tabs, in the strip's order, the one in front and where each was (its cursor,
// selection and scroll), per project: kept with the window's layout in its session storage, which a
// reload of the window keeps and no other window shares. A new window has none and starts from the
// worker's open state.
const TABS_KEY = "zov.editor.tabs:";
const ACTIVE_KEY = "zov.editor.active:";
const VIEWS_KEY = "zov.editor.views:";

function read(key) {
  try {
    return JSON.parse(sessionStorage.getItem(key));
  } catch {
    return null;
  }
}

function write(key, value) {
  try {
    sessionStorage.setItem(key, JSON.stringify(value));
  } catch {
    // A full or refused storage only forgets the tabs: the reload starts from the open state.
  }
}

// The paths of the window's file tabs, or null when the window kept none for the project.
export function windowTabs(project) {
  const paths = read(TABS_KEY + project);
  return Array.isArray(paths) ? paths.filter((path) => typeof path === "string") : null;
}

export function keepWindowTabs(project, paths) {
  write(TABS_KEY + project, paths);
}

export function windowActiveTab(project) {
  const path = read(ACTIVE_KEY + project);
  return typeof path === "string" ? path : null;
}

export function keepWindowActiveTab(project, path) {
  write(ACTIVE_KEY + project, path);
}

// Each file tab's view state as the editor saved it, by path ({} when none was kept).
export function windowViews(project) {
  const views = read(VIEWS_KEY + project);
  return views && typeof views === "object" && !Array.isArray(views) ? views : {};
}

export function keepWindowViews(project, views) {
  write(VIEWS_KEY + project, views);
}
