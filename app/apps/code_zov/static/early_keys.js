// The page's keys (with Ctrl, Alt or Cmd, or a function key) pressed while its modules still load, as
// the shell around the page hands them in: kept for the page's commands, which take them once they
// are in place (commands.mjs). Go to File pressed the moment a reload shows the page then opens, and
// what is typed after it does not go to the editor the reload brings back. The reload keys stay the
// browser's.
"use strict";
window.zovEarlyKeys = [];
window.addEventListener("keydown", function keep(event) {
  const kept = window.zovEarlyKeys;
  if (!kept) {
    window.removeEventListener("keydown", keep, true);
    return;
  }
  const reload = event.key === "F5" || ((event.ctrlKey || event.metaKey) && event.code === "KeyR");
  if (reload || !(event.ctrlKey || event.altKey || event.metaKey || /^F[0-9]+$/.test(event.key))) return;
  event.preventDefault();
  kept.push({ key: event.key, code: event.code, ctrlKey: event.ctrlKey, shiftKey: event.shiftKey, altKey: event.altKey,
              metaKey: event.metaKey });
}, true);
