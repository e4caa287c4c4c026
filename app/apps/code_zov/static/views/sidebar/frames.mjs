// What a sidebar window's frame loads. App windows load their page of this server. A URL window
// whose slot carries a run-target route is a preview: it loads through the preview service worker,
// which reaches the development server through the server's tunnel, never on the server's own port.

const WORKER_URL = new URL("../../preview_sw.js", import.meta.url);
const PREVIEW_SCOPE = new URL("../../preview/", import.meta.url).pathname;
const LOOPBACK = new Set(["127.0.0.1", "localhost", "[::1]"]);

let ready = null;

// The preview worker registered and active; rejects with a sentence when this page cannot have one.
export function previewsReady() {
  if (!ready) {
    ready = (async () => {
      if (!("serviceWorker" in navigator)) {
        throw new Error("Previews need the workbench at a secure address (localhost or 127.0.0.1).");
      }
      const registration = await navigator.serviceWorker.register(WORKER_URL, { scope: PREVIEW_SCOPE });
      const worker = registration.active || registration.waiting || registration.installing;
      if (worker && worker.state !== "activated") {
        await new Promise((resolve) => {
          const check = () => { if (worker.state === "activated") resolve(); };
          worker.addEventListener("statechange", check);
          check();
        });
      }
    })();
    ready.catch(() => { ready = null; });
  }
  return ready;
}

function routeOf(slot) {
  const route = slot.runTargetRoute || slot.run_target_route;
  if (!route || typeof route !== "object") return null;
  return route.primary && typeof route.primary === "object" ? route.primary : route;
}

// { src, preview } to load, or { note } saying why nothing is loaded.
export function frameSource(slot) {
  if (slot.kind !== "url") return { src: slot.url };
  const route = routeOf(slot);
  let target;
  try {
    target = new URL(slot.url, location.origin);
  } catch {
    return { note: "This window's address cannot be read: " + slot.url };
  }
  if (route && /^[0-9a-f]{64}$/.test(route.ticket || "")) {
    return { src: PREVIEW_SCOPE + route.ticket + target.pathname + target.search + target.hash, preview: true };
  }
  if (LOOPBACK.has(target.hostname) && target.origin !== location.origin) {
    return { note: `${target.href} is on this machine's loopback and has no route through the server. ` +
                   "Give its run profile a port, and the preview goes through the server's tunnel." };
  }
  return { src: target.href };
}
