// The page's keys (with Ctrl, Alt or Cmd, or a function key) pressed while its modules still load,
// and the plain keys typed after one, in order, as the shell around the page kept them before this
// document was there and as they come here: kept for the page's commands, which take them once they
// are in place (commands.mjs). Go to File pressed the moment a reload shows the page then opens, and
// what is typed after it goes into it, not into the editor the reload brings back. The reload keys
// stay the browser's.
"use strict";
window.zovEarlyKeys = [];
(function () {
  const LIMIT = 256;
  const MODIFIERS = new Set(["Control", "Shift", "Alt", "Meta", "AltGraph", "CapsLock"]);
  const kept = window.zovEarlyKeys;
  try {
    if (window.parent !== window && typeof window.parent.zovShellKeys === "function") {
      kept.push(...Array.from(window.parent.zovShellKeys(window)).slice(0, LIMIT));
    }
  } catch {
    // A shell of another origin keeps nothing for this page.
  }
  window.addEventListener("keydown", function keep(event) {
    if (window.zovEarlyKeys !== kept) {
      window.removeEventListener("keydown", keep, true);
      return;
    }
    if (MODIFIERS.has(event.key) || event.isComposing || kept.length >= LIMIT) return;
    const pageKey = event.ctrlKey || event.altKey || event.metaKey || /^F[0-9]+$/.test(event.key);
    const reload = event.key === "F5" || ((event.ctrlKey || event.metaKey) && event.code === "KeyR");
    const wanted = pageKey ? !reload : kept.length > 0;
    if (!wanted) return;
    event.preventDefault();
    kept.push({ key: event.key, code: event.code, location: event.location, ctrlKey: event.ctrlKey,
                shiftKey: event.shiftKey, altKey: event.altKey, metaKey: event.metaKey });
  }, true);
})();
