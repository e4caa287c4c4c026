// The sidebar's previews of development servers, reached only through the server's run-target
// tunnel (a WebSocket carrying the bytes of one loopback TCP connection), never on the server's own
// port. A preview's address is <scope><ticket>/<path>; every request of such a page (the page, and
// whatever it loads from its own origin, "/style.css" included) goes as one HTTP/1.1 request over a
// tunnel of its own, and the answer is read back whole.
"use strict";

const SCOPE = new URL("./preview/", self.location).pathname;
const PREVIEW_PATH = new RegExp("^" + SCOPE.replace(/[.*+?^${}()|[\]\\/]/g, "\\$&") + "([0-9a-f]{64})(/.*)?$");
const MAX_RESPONSE_BYTES = 64 << 20;
const EXCHANGE_TIMEOUT_MS = 60_000;
// What a development server may want of the browser's request; cookies and credentials of this
// server are never passed on.
const FORWARDED = new Set(["accept", "accept-language", "cache-control", "content-type", "if-match",
                           "if-modified-since", "if-none-match", "if-range", "pragma", "range"]);
const HOP_BY_HOP = new Set(["connection", "keep-alive", "transfer-encoding", "content-length", "upgrade",
                            "proxy-connection", "trailer", "te"]);
const routes = new Map();
const latin1 = new TextDecoder("latin1");

self.addEventListener("install", () => self.skipWaiting());
self.addEventListener("activate", (event) => event.waitUntil(self.clients.claim()));

function text(status, message) {
  return new Response(message + "\n", { status, headers: { "content-type": "text/plain; charset=utf-8" } });
}

// The ticket of a preview page's address, or null.
function ticketOf(url) {
  const found = PREVIEW_PATH.exec(url.pathname);
  return found ? found[1] : null;
}

// The route a ticket names, from the server's list of routes: its tunnel and its development server.
async function routeOf(ticket) {
  if (routes.has(ticket)) return routes.get(ticket);
  const response = await fetch("/api/run-targets/routes", { cache: "no-store", credentials: "same-origin" });
  const body = await response.json();
  const groups = body && body.data && Array.isArray(body.data.groups) ? body.data.groups : [];
  for (const group of groups) {
    for (const route of [group.primary, ...(Array.isArray(group.additional) ? group.additional : [])]) {
      if (route && route.ticket === ticket) {
        const found = { tunnelPath: route.tunnelPath, original: new URL(route.originalUrl) };
        routes.set(ticket, found);
        return found;
      }
    }
  }
  return null;
}

function concat(parts, size) {
  const out = new Uint8Array(size);
  let at = 0;
  for (const part of parts) {
    out.set(part, at);
    at += part.length;
  }
  return out;
}

function find(bytes, pattern, from = 0) {
  outer: for (let i = from; i <= bytes.length - pattern.length; i++) {
    for (let j = 0; j < pattern.length; j++) if (bytes[i + j] !== pattern[j]) continue outer;
    return i;
  }
  return -1;
}

const CRLF = [13, 10];
const BLANK_LINE = [13, 10, 13, 10];

// One response head: { status, reason, headers: [[name, value]], bodyStart }, or null while incomplete.
// Interim (1xx) answers are passed over.
function parseHead(bytes) {
  let from = 0;
  for (;;) {
    const end = find(bytes, BLANK_LINE, from);
    if (end < 0) return null;
    const lines = latin1.decode(bytes.subarray(from, end)).split("\r\n");
    const status = /^HTTP\/1\.[01] (\d{3})(?: (.*))?$/.exec(lines[0]);
    if (!status) throw new Error("the development server's answer is not HTTP/1.1");
    const code = Number(status[1]);
    if (code >= 100 && code < 200) {
      from = end + 4;
      continue;
    }
    const headers = lines.slice(1).map((line) => {
      const colon = line.indexOf(":");
      return colon < 0 ? null : [line.slice(0, colon).trim().toLowerCase(), line.slice(colon + 1).trim()];
    }).filter(Boolean);
    return { status: code, reason: status[2] || "", headers, bodyStart: end + 4 };
  }
}

function header(head, name) {
  const found = head.headers.find(([key]) => key === name);
  return found ? found[1] : null;
}

// A chunked body decoded; null while its last chunk has not come.
function dechunk(bytes) {
  const parts = [];
  let size = 0;
  let at = 0;
  for (;;) {
    const lineEnd = find(bytes, CRLF, at);
    if (lineEnd < 0) return null;
    const length = parseInt(latin1.decode(bytes.subarray(at, lineEnd)).split(";")[0], 16);
    if (Number.isNaN(length)) throw new Error("malformed chunked body");
    if (length === 0) return concat(parts, size);
    const start = lineEnd + 2;
    if (bytes.length < start + length + 2) return null;
    parts.push(bytes.subarray(start, start + length));
    size += length;
    at = start + length + 2;
  }
}

// The body once complete: by its length, its chunks, or the end of the connection (`closed`).
function completeBody(bytes, head, method, closed) {
  const rest = bytes.subarray(head.bodyStart);
  if (method === "HEAD" || head.status === 204 || head.status === 304) return new Uint8Array(0);
  if ((header(head, "transfer-encoding") || "").toLowerCase().includes("chunked")) {
    const decoded = dechunk(rest);
    if (decoded || !closed) return decoded;
    throw new Error("the development server's answer ended early");
  }
  const length = header(head, "content-length");
  if (length !== null) {
    const wanted = Number(length);
    if (rest.length >= wanted) return rest.subarray(0, wanted);
    if (closed) throw new Error("the development server's answer ended early");
    return null;
  }
  return closed ? rest : null;
}

class RouteGone extends Error {}

// One request over a new tunnel: resolves with the head and the body.
function exchange(tunnelPath, request, method) {
  return new Promise((resolve, reject) => {
    const url = new URL(tunnelPath, self.location.origin);
    url.protocol = url.protocol === "https:" ? "wss:" : "ws:";
    const ws = new WebSocket(url);
    ws.binaryType = "arraybuffer";
    const parts = [];
    let size = 0;
    let opened = false;
    let settled = false;
    const timer = setTimeout(() => finish(new Error("the development server did not answer in time")), EXCHANGE_TIMEOUT_MS);
    const finish = (error, value) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      ws.onmessage = ws.onclose = ws.onerror = null;
      if (ws.readyState === WebSocket.OPEN || ws.readyState === WebSocket.CONNECTING) ws.close();
      if (error) reject(error);
      else resolve(value);
    };
    const attempt = (closed) => {
      const bytes = concat(parts, size);
      let head;
      try {
        head = parseHead(bytes);
        if (!head) {
          if (closed) finish(new Error("the development server closed the connection without an answer"));
          return;
        }
        const body = completeBody(bytes, head, method, closed);
        if (body) finish(null, { head, body });
      } catch (error) {
        finish(error);
      }
    };
    ws.onopen = () => {
      opened = true;
      for (const part of request) if (part.length) ws.send(part);
    };
    ws.onmessage = (event) => {
      const chunk = new Uint8Array(event.data);
      size += chunk.length;
      if (size > MAX_RESPONSE_BYTES) {
        finish(new Error("the development server's answer is larger than " + (MAX_RESPONSE_BYTES >> 20) + " MiB"));
        return;
      }
      parts.push(chunk);
      attempt(false);
    };
    ws.onerror = () => { if (!opened) finish(new RouteGone()); };
    ws.onclose = () => (opened ? attempt(true) : finish(new RouteGone()));
  });
}

// A location on the development server becomes the same place inside the preview.
function previewLocation(location, route, ticket) {
  let target;
  try {
    target = new URL(location, route.original);
  } catch {
    return location;
  }
  if (target.origin !== route.original.origin) return location;
  return SCOPE + ticket + target.pathname + target.search + target.hash;
}

async function forward(ticket, path, request) {
  let route;
  try {
    route = await routeOf(ticket);
  } catch (error) {
    return text(502, "The preview's route could not be read: " + error.message);
  }
  if (!route) return text(404, "This preview has ended: its program was stopped.");
  const method = request.method.toUpperCase();
  const body = method === "GET" || method === "HEAD" ? new Uint8Array(0) : new Uint8Array(await request.arrayBuffer());
  const lines = [`${method} ${path || "/"} HTTP/1.1`, "Host: " + route.original.host, "Connection: close",
                 "Accept-Encoding: identity"];
  for (const [name, value] of request.headers) if (FORWARDED.has(name)) lines.push(`${name}: ${value}`);
  if (body.length || !["GET", "HEAD"].includes(method)) lines.push("Content-Length: " + body.length);
  const head = new TextEncoder().encode(lines.join("\r\n") + "\r\n\r\n");
  let answer;
  try {
    answer = await exchange(route.tunnelPath, [head, body], method);
  } catch (error) {
    if (error instanceof RouteGone) {
      routes.delete(ticket);
      return text(404, "This preview has ended: its program was stopped.");
    }
    return text(502, "The development server did not answer: " + error.message);
  }
  const headers = new Headers();
  for (const [name, value] of answer.head.headers) {
    if (HOP_BY_HOP.has(name)) continue;
    try {
      headers.append(name, name === "location" ? previewLocation(value, route, ticket) : value);
    } catch {
      // a header the browser does not take
    }
  }
  const status = answer.head.status >= 200 && answer.head.status <= 599 ? answer.head.status : 502;
  const empty = method === "HEAD" || [204, 205, 304].includes(status);
  return new Response(empty ? null : answer.body, { status, statusText: answer.head.reason, headers });
}

self.addEventListener("fetch", (event) => {
  const url = new URL(event.request.url);
  if (url.origin !== self.location.origin) return;
  const ticket = ticketOf(url);
  if (ticket) {
    const path = url.pathname.slice(SCOPE.length + ticket.length) || "/";
    event.respondWith(forward(ticket, path + url.search, event.request));
    return;
  }
  // Only preview pages are controlled here: a path of their own origin is the development server's.
  event.respondWith((async () => {
    const client = event.clientId ? await self.clients.get(event.clientId) : null;
    const owner = client ? ticketOf(new URL(client.url)) : null;
    return owner ? forward(owner, url.pathname + url.search, event.request) : fetch(event.request);
  })());
});
