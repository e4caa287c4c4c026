// What a sidebar window's frame loads. App windows load their page of this server. A URL window
// whose slot carries a run-target route is a preview: it loads from its route's own origin (a port
// of its own, so the previewed page cannot reach this page, its storage, the workbench's routes or
// another preview), where a service worker reaches the development server through the server, never
// on the development server's own port. A window whose run's route is gone says its preview ended with
// that run.
import { serverFetch, ui } from "../../connection.mjs";

const LOOPBACK = new Set(["127.0.0.1", "localhost", "[::1]"]);
// A preview service worker of earlier versions, on this page's own origin, in the page's folder (the
// page's own address: its modules come from a versioned one).
const OLD_PREVIEW_SCOPE = new URL("preview/", location.href).href;

// Every ticket has an origin of its own, asked for with each new ticket.
let asked = { ticket: null, origin: null };

// The origin of the ticket's previews; rejects with a sentence when the server does not say.
export async function previewOrigin(ticket) {
  if (asked.ticket === ticket) return asked.origin;
  const origin = (async () => {
    const response = await serverFetch("/api/preview-origin?ticket=" + encodeURIComponent(ticket),
                                 { cache: "no-store", credentials: "same-origin" });
    const body = await response.json().catch(() => null);
    const found = body && body.data && body.data.origin;
    if (response.ok && typeof found === "string") return found;
    const said = body && typeof body.error === "string" ? body.error + "." : "";
    // A ticket the server no longer has: its route ended.
    throw Object.assign(new Error(said || "The server did not say where previews are served."),
                        { ended: response.status === 404 });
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

// The Page Preview tells its pages to load again (a project file changed) over a WebSocket on a reload
// port of its own. The preview origin takes no connection from this page, so the reload socket is
// reached through that port's run-target tunnel (a byte stream to the port, from this page's origin):
// the upgrade is written into the tunnel and the server's frames read out of it.
const PAGE_PREVIEW_RELOAD_PORT = 24678;
// The reload socket sends short text frames only; anything longer ends the reading.
const MAX_RELOAD_FRAME = 4096;

function pagePreviewReloadRoute(slot) {
  const surface = slot.runProfileSurface;
  const route = slot.runTargetRoute || slot.run_target_route;
  if (!surface || surface.runner !== "pagePreview" || !route || !Array.isArray(route.additional)) return null;
  const reload = route.additional.find((extra) => extra && extra.preferredPort === PAGE_PREVIEW_RELOAD_PORT);
  return reload && typeof reload.tunnelPath === "string" && reload.tunnelPath.startsWith("/api/run-targets/") ? reload : null;
}

// The text frames of a server's WebSocket stream after its upgrade answer, from the bytes given to
// `push`; false once the stream is not what a reload socket sends.
function reloadFrames(onText) {
  let buffered = new Uint8Array(0);
  let upgraded = false;
  const decoder = new TextDecoder();
  return (chunk) => {
    const joined = new Uint8Array(buffered.length + chunk.length);
    joined.set(buffered);
    joined.set(chunk, buffered.length);
    buffered = joined;
    if (!upgraded) {
      const head = decoder.decode(buffered.subarray(0, Math.min(buffered.length, MAX_RELOAD_FRAME)));
      const end = head.indexOf("\r\n\r\n");
      if (end < 0) return buffered.length < MAX_RELOAD_FRAME;
      if (!/^HTTP\/1\.1 101 /.test(head)) return false;
      upgraded = true;
      buffered = buffered.subarray(new TextEncoder().encode(head.slice(0, end + 4)).length);
    }
    while (buffered.length >= 2) {
      let length = buffered[1] & 0x7f;
      let at = 2;
      if (buffered[1] & 0x80 || length === 127) return false;  // a server never masks; no reload is that long
      if (length === 126) {
        if (buffered.length < 4) break;
        length = (buffered[2] << 8) | buffered[3];
        at = 4;
      }
      if (length > MAX_RELOAD_FRAME) return false;
      if (buffered.length < at + length) break;
      const opcode = buffered[0] & 0x0f;
      if (opcode === 0x8) return false;
      if (opcode === 0x1) onText(decoder.decode(buffered.subarray(at, at + length)));
      buffered = buffered.subarray(at + length);
    }
    return true;
  };
}

// Calls `reload` whenever the Page Preview of `slot` says its page should load again; answers a
// function that stops following it, or null for a window that is no Page Preview.
export function followPageReloads(slot, reload) {
  const route = pagePreviewReloadRoute(slot);
  if (!route) return null;
  const socket = new WebSocket(location.origin.replace(/^http/, "ws") + route.tunnelPath);
  socket.binaryType = "arraybuffer";
  const push = reloadFrames((text) => {
    let message = null;
    try {
      message = JSON.parse(text);
    } catch {
      return;
    }
    if (message && message.type === "full-reload") reload();
  });
  socket.addEventListener("open", () => {
    const key = btoa(String.fromCharCode(...crypto.getRandomValues(new Uint8Array(16))));
    socket.send(new TextEncoder().encode(`GET / HTTP/1.1\r\nHost: 127.0.0.1:${PAGE_PREVIEW_RELOAD_PORT}\r\n` +
      `Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n\r\n`));
  });
  socket.addEventListener("message", (event) => {
    if (!push(new Uint8Array(event.data))) socket.close();
  });
  return () => socket.close();
}

// The address of a URL window on this machine's loopback, off this page's origin; else null.
function loopbackAddress(slot) {
  if (slot.kind !== "url") return null;
  try {
    const target = new URL(slot.url, location.origin);
    return LOOPBACK.has(target.hostname) && target.origin !== location.origin ? target : null;
  } catch {
    return null;
  }
}

function portOf(target) {
  return Number(target.port) || (target.protocol === "https:" ? 443 : 80);
}

// The ticket of the live run-target route that serves the port of a loopback window without a route
// of its own (an address typed or linked to on a running profile's port), or null.
export async function servingTicket(slot) {
  const target = loopbackAddress(slot);
  if (!target || previewTicket(slot)) return null;
  const port = portOf(target);
  // Unanswered, the window says it has no route, as it would without one.
  const response = await serverFetch("/api/run-targets/routes", { cache: "no-store", credentials: "same-origin" })
    .catch(() => null);
  const body = response && response.ok ? await response.json().catch(() => null) : null;
  const groups = body && body.data && Array.isArray(body.data.groups) ? body.data.groups : [];
  for (const group of groups) {
    const routes = [group && group.primary, ...(group && Array.isArray(group.additional) ? group.additional : [])];
    const serving = routes.find((route) => route && route.preferredPort === port && /^[0-9a-f]{64}$/.test(route.ticket || ""));
    if (serving) return serving.ticket;
  }
  return null;
}

// The ports a run profile's routes serve: its own, the Page Preview's fixed ones.
const PAGE_PREVIEW_PORTS = [3000, 24678];

function portsOf(profile) {
  if (profile.runner === "pagePreview") return PAGE_PREVIEW_PORTS;
  const extra = Array.isArray(profile.additionalPorts) ? profile.additionalPorts.map((entry) => entry && entry.port) : [];
  return [profile.port, ...extra].filter(Number.isInteger);
}

async function profileOnPort(port) {
  const reply = await ui.request("ui.host.runProfiles.get").catch(() => null);
  const profiles = reply && reply.ok === true && reply.data && Array.isArray(reply.data.profiles) ? reply.data.profiles : [];
  const found = profiles.find((profile) => profile && typeof profile === "object" && portsOf(profile).includes(port));
  return found ? String(found.profileId || found.profile_id || "") || null : null;
}

// For a window with no live route: the id of the run profile whose preview it is (the run's own window),
// or whose port its address is on, once that run's route is gone; null for any other window.
export async function endedRunOf(slot) {
  const surface = slot.runProfileSurface || slot.run_profile_surface;
  if (surface && typeof surface.profileId === "string" && surface.profileId) return surface.profileId;
  const target = loopbackAddress(slot);
  return target ? profileOnPort(portOf(target)) : null;
}

// { src } to load, or { note } saying why nothing is loaded. `previews`: the preview origin, for a
// preview window; `ticket`: the route it goes through.
export function frameSource(slot, previews = null, ticket = null) {
  if (slot.kind !== "url") return { src: slot.url };
  let target;
  try {
    target = new URL(slot.url, location.origin);
  } catch {
    return { note: "This window's address cannot be read: " + slot.url };
  }
  if (ticket && previews) return { src: previews + "/preview/" + ticket + target.pathname + target.search + target.hash };
  if (loopbackAddress(slot)) {
    return { note: `${target.href} is on this machine's loopback and has no route through the server. ` +
                   "Give its run profile a port, and the preview goes through the server's tunnel." };
  }
  return { src: target.href };
}
