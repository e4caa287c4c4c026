// The workbench's service worker. Requests go to the network as they are; the asset version ties
// each installed worker to one build of the static files, so a new build replaces the old worker.
const ASSET_VERSION = "__ASSET_VERSION__";

self.addEventListener("install", () => self.skipWaiting());
self.addEventListener("activate", (event) => event.waitUntil(self.clients.claim()));
self.addEventListener("message", (event) => {
  if (event.data === "asset-version" && event.source) event.source.postMessage(ASSET_VERSION);
});
