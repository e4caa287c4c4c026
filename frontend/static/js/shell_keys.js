// The app page's keys that reach the shell around it. Loaded first, before the shell's body: a reload
// shows the shell before the page's document is there, and the keys pressed meanwhile are the page's.
// - While the app's frame is on its way (made but its document not loaded, or the shell still being
//   read), a key with Ctrl, Alt or Cmd, or a function key, is kept, the browser's own action for it
//   (Ctrl+P's printing) prevented, and so are the plain keys typed after one, in order, up to a
//   bound. The reload keys stay the browser's. A page of the shell's origin takes them as its first
//   script runs (`zovShellKeys`), which also gives it the keyboard; a page that does not ask for
//   them never gets them.
// - Once the page is there, its keys pressed with the keyboard on the shell (its header) are handed
//   to it, and what the page takes the browser leaves (F1's help, F5's reload). Plain keys stay the
//   header's own (Tab, Enter on its link).
(function () {
  "use strict";
  const LIMIT = 256;
  const MODIFIERS = new Set(["Control", "Shift", "Alt", "Meta", "AltGraph", "CapsLock"]);
  let held = [];
  // The page's document that took the keys kept for it.
  let takenBy = null;

  const appFrame = () => document.querySelector("iframe.app-frame");
  const pageKey = (event) => event.ctrlKey || event.altKey || event.metaKey || /^F[0-9]+$/.test(event.key);
  const reloadKey = (event) => event.key === "F5" || ((event.ctrlKey || event.metaKey) && event.code === "KeyR");

  // Whether the app's page is still to come into a document that could take keys.
  function onItsWay(frame) {
    if (!frame) return document.readyState === "loading";
    const inner = frame.contentDocument;  // null for a page of another origin
    return Boolean(inner) && inner !== takenBy && (inner.URL === "about:blank" || inner.readyState === "loading");
  }

  // Called by the app's page as its first script runs: what was kept for it, in order.
  window.zovShellKeys = function (page) {
    const frame = appFrame();
    if (!frame || frame.contentWindow !== page) return [];
    takenBy = frame.contentDocument;
    const keys = held;
    held = [];
    if (!document.activeElement || document.activeElement === document.body) frame.focus();
    return keys;
  };

  // A shell read without its app's page (its worker not ready) has no page to keep them for.
  document.addEventListener("DOMContentLoaded", () => { if (!appFrame()) held = []; });

  window.addEventListener("keydown", (event) => {
    const frame = appFrame();
    if (frame && event.target === frame) return;
    if (!onItsWay(frame)) {
      held = [];
      return;
    }
    if (MODIFIERS.has(event.key) || event.isComposing || held.length >= LIMIT) return;
    const kept = pageKey(event) ? !reloadKey(event) : held.length > 0;
    if (!kept) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    held.push({ key: event.key, code: event.code, location: event.location, ctrlKey: event.ctrlKey,
                shiftKey: event.shiftKey, altKey: event.altKey, metaKey: event.metaKey });
  }, true);

  document.addEventListener("keydown", (event) => {
    const frame = appFrame();
    if (!pageKey(event) || !frame || event.target === frame) return;
    let inner;
    try {
      inner = frame.contentWindow;
      if (!inner || !inner.document.body) return;
    } catch {
      return;  // a page of another origin takes its keys only in itself
    }
    const copy = new inner.KeyboardEvent("keydown", {
      key: event.key, code: event.code, location: event.location, repeat: event.repeat, ctrlKey: event.ctrlKey,
      altKey: event.altKey, shiftKey: event.shiftKey, metaKey: event.metaKey, bubbles: true, cancelable: true,
    });
    // To the page itself, not to the control it last focused (an editor would take it as typed there).
    inner.document.body.dispatchEvent(copy);
    if (copy.defaultPrevented) event.preventDefault();
  });
})();
