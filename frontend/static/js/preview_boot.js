// The start page of a preview on the preview origin: installs the preview's service worker and loads
// the address again, now through it. A reload that bypassed the worker (a hard reload) asks it to
// take this page over first; a page still not taken over after two tries within seconds says why.
"use strict";
(async () => {
  const note = document.getElementById("preview-note");
  const TRIES = "zov-preview-tries";
  const LOOP_MS = 10_000;
  let tries = [];
  try {
    tries = JSON.parse(sessionStorage.getItem(TRIES) || "[]").filter((at) => Date.now() - at < LOOP_MS);
  } catch {
    tries = [];
  }
  try {
    if (!("serviceWorker" in navigator)) throw new Error("this browser gives the page no service worker");
    if (tries.length >= 2) throw new Error("the preview's service worker does not take this page over");
    const ticket = location.pathname.split("/")[2];
    const registration = await navigator.serviceWorker.register("/preview_sw.js?ticket=" + ticket, { scope: "/" });
    const again = () => {
      sessionStorage.setItem(TRIES, JSON.stringify([...tries, Date.now()]));
      location.reload();
    };
    if (navigator.serviceWorker.controller) return again();
    navigator.serviceWorker.addEventListener("controllerchange", again, { once: true });
    const ready = await navigator.serviceWorker.ready;
    (ready.active || registration.active).postMessage("claim");
  } catch (error) {
    note.textContent = "The preview could not start: " + error.message + ".";
  }
})();
