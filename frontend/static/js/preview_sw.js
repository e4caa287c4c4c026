// The previews of a development server, on its route's own origin of the preview listeners (never
// the workbench's, nor another route's). A preview's address is /preview/<ticket>/<path>, which the
// server answers with the development server's own answer. A page there also asks for paths of its
// own origin ("/style.css", a link to "/about"): this worker carries each into the preview that
// asked. The worker's scope is the whole origin, so that a link followed to "/path" is seen too.
"use strict";

const PREVIEW_PATH = /^\/preview\/([0-9a-f]{64})(\/.*)?$/;
// The ticket of the route this worker was registered for (its script's address says it).
const OWN = new URL(self.location.href).searchParams.get("ticket");

self.addEventListener("install", () => self.skipWaiting());
self.addEventListener("activate", (event) => event.waitUntil(self.clients.claim()));
// A start page loaded past this worker (a reload that bypassed it) asks to be controlled.
self.addEventListener("message", (event) => {
  if (event.data === "claim") event.waitUntil(self.clients.claim());
});

// The ticket of a preview address, or null.
function ticketOf(address) {
  try {
    const found = PREVIEW_PATH.exec(new URL(address).pathname);
    return found ? found[1] : null;
  } catch {
    return null;
  }
}

// What the ended preview's address says, as the server says it for as long as it runs.
function ended() {
  return new Response("The preview ended with its run: Run it again\n",
                      { status: 404, headers: { "content-type": "text/plain; charset=utf-8", "cache-control": "no-store" } });
}

function insidePreview(ticket, url) {
  return "/preview/" + ticket + url.pathname + url.search;
}

// The request made again for the same place inside the preview, as the page would have made it.
async function again(request, address) {
  const body = ["GET", "HEAD"].includes(request.method) ? undefined : await request.arrayBuffer();
  return fetch(new Request(address, { method: request.method, headers: request.headers, body, credentials: "same-origin",
                                      cache: request.cache === "only-if-cached" ? "default" : request.cache,
                                      redirect: request.redirect, integrity: request.integrity }));
}

self.addEventListener("fetch", (event) => {
  const request = event.request;
  const url = new URL(request.url);
  if (url.origin !== self.location.origin) return;
  const ticket = ticketOf(url.href);
  if (ticket && ticket !== OWN && request.mode === "navigate") {
    // Another route on this port (handed it by the system after a restart of the server): this
    // worker goes, and the same address loads again past it, where the server starts that route afresh.
    event.respondWith(self.registration.unregister().then(() => Response.redirect(request.url, 307)));
    return;
  }
  if (ticket) {
    // A page's own navigation comes through here, so the server answers it rather than the start page;
    // once the server has stopped, its port answers nothing, and this worker says why.
    if (request.mode === "navigate") event.respondWith(fetch(new Request(request, { redirect: "manual" })).catch(ended));
    return;
  }
  event.respondWith((async () => {
    const client = event.clientId ? await self.clients.get(event.clientId) : null;
    const owner = client ? ticketOf(client.url) : null;
    if (request.mode === "navigate") {
      // A link to "/path" becomes the same place inside the preview it was followed from (307 keeps
      // a form's method and body).
      const from = (request.referrer && ticketOf(request.referrer)) || owner;
      if (from) return new Response(null, { status: 307, headers: { location: insidePreview(from, url) + url.hash } });
      return fetch(request);
    }
    return owner ? again(request, insidePreview(owner, url)) : fetch(request);
  })());
});
