// Registers the service worker and shows whether it is active.
(function () {
  const status = document.getElementById("sw-status");
  const show = (text) => { if (status) status.textContent = "service worker: " + text; };
  if (!("serviceWorker" in navigator)) {
    show("unsupported");
    return;
  }
  navigator.serviceWorker.register("/sw.js")
    .then(() => navigator.serviceWorker.ready)
    .then(() => show("registered"))
    .catch((err) => show("failed (" + err.message + ")"));
})();
