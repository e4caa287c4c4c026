// The workbench keeps no service worker. The browser checks a registered worker's script for a new
// version by itself, when it likes (after a page of its scope loaded, later while the page keeps
// loading), with the address's cookies, the connection token's among them; while the server is away
// another program may hold its port and answer that check. A browser that registered the worker of
// an earlier version gets this one at its next check: it drops the pages that worker kept and
// unregisters itself.
self.addEventListener("install", (event) => event.waitUntil(self.skipWaiting()));

self.addEventListener("activate", (event) => {
  event.waitUntil(caches.keys()
    .then((names) => Promise.all(names.filter((name) => name.startsWith("zov-pages-")).map((name) => caches.delete(name))))
    .then(() => self.registration.unregister()));
});
