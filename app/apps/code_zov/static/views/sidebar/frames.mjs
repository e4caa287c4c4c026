// What a sidebar window's frame loads. App windows load their page of this server. A URL window
// whose slot carries a run-target route is a preview: it loads from the server's preview origin (a
// port of its own, so the previewed page cannot reach this page, its storage or the workbench's
// routes), where a service worker reaches the development server through the server's tunnel,
// never on the server's own port.

const LOOPBACK = new Set(["127.0.0.1", "localhost", "[::1]"]);
// A preview service worker of earlier versions, on this page's own origin.
const OLD_PREVIEW_SCOPE = new URL("../../preview/", import.meta.url).href;

// The preview origin is asked for again with each new ticket: a restarted server has new tickets and
// may have a new preview port.
let asked = { ticket: null, origin: null };

// The preview origin for this page's host; rejects with a sentence when the server does not say.
export async function previewOrigin(ticket) {
  if (asked.ticket === ticket) return asked.origin;
  const origin = (async () => {
    const response = await fetch("/api/preview-origin", { cache: "no-store", credentials: "same-origin" });
    const body = await response.json().catch(() => null);
    const found = body && body.data && body.data.origin;
    if (!response.ok || typeof found !== "string") throw new Error("The server did not say where previews are served.");
    return found;
  })();
  asked = { ticket, origin };
  origin.catch(() => { if (asked.origin === origin) asked = { ticket: null, origin: null }; });
  return origin;
}

// Previews were once served on this page's origin: the worker that served them goes.
export async function dropOldPreviewWorker() {
  if (!("serviceWorker" in navigator)) return;
  for (const registration of await navigator.serviceWorker.getRegistrations()) {
    if (registration.scope === OLD_PREVIEW_SCOPE) await registration.unregister();
  }
}

function routeOf(slot) {
  const route = slot.runTargetRoute || slot.run_target_route;
  if (!route || typeof route !== "object") return null;
  return route.primary && typeof route.primary === "object" ? route.primary : route;
}

// The ticket of a preview window, or null.
export function previewTicket(slot) {
  if (slot.kind !== "url") return null;
  const route = routeOf(slot);
  return route && /^[0-9a-f]{64}$/.test(route.ticket || "") ? route.ticket : null;
}

// { src } to load, or { note } saying why nothing is loaded. `previews`: the preview origin, for a
// preview window.
export function frameSource(slot, previews = null) {
  if (slot.kind !== "url") return { src: slot.url };
  let target;
  try {
    target = new URL(slot.url, location.origin);
  } catch {
    return { note: "This window's address cannot be read: " + slot.url };
  }
  const ticket = previewTicket(slot);
  if (ticket && previews) return { src: previews + "/preview/" + ticket + target.pathname + target.search + target.hash };
  if (LOOPBACK.has(target.hostname) && target.origin !== location.origin) {
    return { note: `${target.href} is on this machine's loopback and has no route through the server. ` +
                   "Give its run profile a port, and the preview goes through the server's tunnel." };
  }
  return { src: target.href };
}
