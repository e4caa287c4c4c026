// Unregisters the service worker an earlier version of the workbench registered on this address,
// and drops the pages it kept: the browser would check its script by itself, with the token's
// cookie, also while the server is away (see /sw.js). Nothing of it is shown.
(function () {
  if (!("serviceWorker" in navigator)) return;
  navigator.serviceWorker.getRegistrations()
    .then((registrations) => Promise.all(registrations.filter((registration) => registration.scope === location.origin + "/")
      .map((registration) => registration.unregister())))
    .then(() => caches.keys())
    .then((names) => Promise.all(names.filter((name) => name.startsWith("zov-pages-")).map((name) => caches.delete(name))))
    .catch((error) => console.warn("the earlier service worker was not unregistered:", error));
})();
