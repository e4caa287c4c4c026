// xterm and its fit addon, as large as the rest of the page's code, are fetched from their vendored
// files once the first terminal is to be made (the first screen has none), not bundled with the page.
const XTERM = new URL("vendor/xterm/", document.baseURI).href;
let loading = null;
let loaded = null;

// Settles to { Terminal, FitAddon }: one fetch for every caller; a fetch that failed (the server was
// away) is made again by the next call.
export function loadXterm() {
  loading ||= Promise.all([import(XTERM + "xterm.mjs"), import(XTERM + "addon-fit.mjs")])
    .then(([{ Terminal }, { FitAddon }]) => (loaded = { Terminal, FitAddon }), (error) => {
      loading = null;
      throw error;
    });
  return loading;
}

// The classes once `loadXterm()` has settled, else null.
export function loadedXterm() {
  return loaded;
}
