// What the browser keeps for the page between reloads: the layout (sizes, the view shown), per origin.
const PREFIX = "zov.layout.";

export function layoutGet(key, fallback) {
  try {
    const value = JSON.parse(localStorage.getItem(PREFIX + key));
    return value === null ? fallback : value;
  } catch {
    return fallback;
  }
}

export function layoutSet(key, value) {
  try {
    localStorage.setItem(PREFIX + key, JSON.stringify(value));
  } catch {
    // A full or refused storage only loses the layout.
  }
}
