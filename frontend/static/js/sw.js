// The workbench's service worker. The asset version ties each installed worker to one build of the
// static files, so a new build replaces the old worker. Requests go to the network first; the pages
// of the index and the app shells and the files they load are also kept, so that a reload while the
// server is away (a restart) still shows the page, which then waits for the server by itself.
const ASSET_VERSION = "__ASSET_VERSION__";
const CACHE = "zov-pages-" + ASSET_VERSION;
const PAGE_FILES = ["/static/js/app_shell.js", "/static/js/index.js", "/static/js/bookmarks.js", "/static/js/page.js",
                    "/static/js/register_sw.js", "/static/js/server_check.mjs", "/static/js/sha256.mjs",
                    "/static/js/ws_port.js", "/static/css/workbench.css", "/static/favicon.svg"];

function kept(url) {
  return url.origin === self.location.origin && (url.pathname === "/" || url.pathname.startsWith("/app/") ||
                                                 PAGE_FILES.includes(url.pathname));
}

// The apps' pages and the API are never kept: where the browser can route, their requests go straight
// to the network without a fetch event each (an app's page makes a hundred requests as it loads).
const ROUTE_AROUND = { condition: { urlPattern: { pathname: "/api/*" } }, source: "network" };

self.addEventListener("install", (event) => {
  const routed = event.addRoutes ? event.addRoutes(ROUTE_AROUND).catch(() => {}) : Promise.resolve();
  event.waitUntil(Promise.all([routed, caches.open(CACHE).then((cache) => cache.addAll(PAGE_FILES)).catch(() => {})])
    .then(() => self.skipWaiting()));
});

self.addEventListener("activate", (event) => {
  event.waitUntil(caches.keys()
    .then((names) => Promise.all(names.filter((name) => name.startsWith("zov-pages-") && name !== CACHE)
      .map((name) => caches.delete(name))))
    .then(() => self.clients.claim()));
});

self.addEventListener("message", (event) => {
  if (event.data === "asset-version" && event.source) event.source.postMessage(ASSET_VERSION);
  const wanted = event.data && typeof event.data.keep === "string" ? new URL(event.data.keep, self.location.origin) : null;
  if (wanted && kept(wanted)) event.waitUntil(caches.open(CACHE).then((cache) => cache.add(wanted)).catch(() => {}));
});

self.addEventListener("fetch", (event) => {
  const request = event.request;
  if (request.method !== "GET" || !kept(new URL(request.url))) return;
  event.respondWith(fetch(request).then((response) => {
    if (response.ok && response.type === "basic") {
      const copy = response.clone();
      event.waitUntil(caches.open(CACHE).then((cache) => cache.put(request, copy)));
    }
    return response;
  }, (error) => caches.match(request).then((hit) => hit || Promise.reject(error))));
});
