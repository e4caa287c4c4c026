// Page Preview: serves one project's files on loopback, the entry page at "/", and tells connected
// pages over a WebSocket when a project file changes. Only files inside PROJECT_ROOT are served,
// after decoding and following links; Node core modules only.
"use strict";

const crypto = require("node:crypto");
const fs = require("node:fs");
const http = require("node:http");
const path = require("node:path");

const HOST = "127.0.0.1";
const RELOAD_PORT = 24678;
const READY_LINE = "[zov-page-preview] ready";
const TYPES = {
  ".html": "text/html; charset=utf-8", ".htm": "text/html; charset=utf-8", ".css": "text/css; charset=utf-8",
  ".js": "text/javascript; charset=utf-8", ".mjs": "text/javascript; charset=utf-8",
  ".json": "application/json; charset=utf-8", ".svg": "image/svg+xml", ".png": "image/png", ".jpg": "image/jpeg",
  ".jpeg": "image/jpeg", ".gif": "image/gif", ".webp": "image/webp", ".ico": "image/x-icon", ".txt": "text/plain; charset=utf-8",
  ".wasm": "application/wasm", ".woff2": "font/woff2",
};

function fail(message) {
  process.stderr.write(`page preview: ${message}\n`);
  process.exit(1);
}

const port = Number.parseInt(process.env.PAGE_PREVIEW_PORT || "", 10);
if (!Number.isInteger(port) || port < 1 || port > 65535) fail("PAGE_PREVIEW_PORT must be a port number");
let root;
try {
  root = fs.realpathSync(process.env.PROJECT_ROOT || "");
} catch (error) {
  fail(`project root unavailable: ${error.message}`);
}
const entry = process.env.PAGE_PREVIEW_ENTRY || "index.html";

function refuse(response, status) {
  response.writeHead(status, { "content-type": "text/plain; charset=utf-8" });
  response.end(`${status}\n`);
}

// The project file a request names, or null: decoded once, resolved with links followed, inside the root.
function projectFile(rawPath) {
  if (/%(2f|5c|00)/i.test(rawPath) || rawPath.includes("\\")) return null;
  let decoded;
  try {
    decoded = decodeURIComponent(rawPath);
  } catch {
    return null;
  }
  if (decoded.includes("\0")) return null;
  const wanted = path.resolve(root, "." + path.posix.normalize("/" + decoded));
  let real;
  try {
    real = fs.realpathSync(wanted);
  } catch {
    return null;
  }
  if (real !== root && !real.startsWith(root + path.sep)) return null;
  return real;
}

function isDirectory(file) {
  try {
    return fs.statSync(file).isDirectory();
  } catch {
    return false;
  }
}

const server = http.createServer((request, response) => {
  if (request.method !== "GET" && request.method !== "HEAD") return refuse(response, 405);
  const rawPath = (request.url || "/").split("?")[0].split("#")[0];
  let file = projectFile(rawPath === "/" ? "/" + entry.split("/").map(encodeURIComponent).join("/") : rawPath);
  if (file !== null && isDirectory(file)) file = projectFile(rawPath.replace(/\/?$/, "/index.html"));
  if (file === null) return refuse(response, 404);
  fs.stat(file, (statError, stat) => {
    if (statError || !stat.isFile()) return refuse(response, 404);
    response.writeHead(200, {
      "content-type": TYPES[path.extname(file).toLowerCase()] || "application/octet-stream",
      "content-length": stat.size, "cache-control": "no-store",
    });
    if (request.method === "HEAD") return response.end();
    fs.createReadStream(file).on("error", () => response.destroy()).pipe(response);
  });
});

// The reload socket: a bare WebSocket server that sends one text frame per burst of changes.
const sockets = new Set();
const reload = http.createServer((request, response) => refuse(response, 426));
reload.on("upgrade", (request, socket) => {
  const key = request.headers["sec-websocket-key"];
  if (typeof key !== "string" || key.length > 64) return socket.destroy();
  const accept = crypto.createHash("sha1").update(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest("base64");
  socket.write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
               `Sec-WebSocket-Accept: ${accept}\r\n\r\n`);
  sockets.add(socket);
  socket.on("data", () => {});  // pings and closes need no answer beyond the socket's end
  socket.on("close", () => sockets.delete(socket));
  socket.on("error", () => sockets.delete(socket));
});

function broadcast(text) {
  const payload = Buffer.from(text);
  const frame = Buffer.concat([Buffer.from([0x81, payload.length]), payload]);
  for (const socket of sockets) socket.write(frame);
}

let pending = null;
try {
  fs.watch(root, { recursive: true }, () => {
    if (pending) return;
    pending = setTimeout(() => { pending = null; broadcast('{"type":"full-reload"}'); }, 100);
  }).on("error", () => {});
} catch {
  // A project the platform cannot watch is still served; pages reload by hand.
}

let listening = 0;
for (const [each, eachPort] of [[server, port], [reload, RELOAD_PORT]]) {
  each.on("error", (error) => fail(`port ${eachPort}: ${error.message}`));
  each.listen(eachPort, HOST, () => {
    listening += 1;
    if (listening === 2) process.stdout.write(`${READY_LINE} http://${HOST}:${port}/\n`);
  });
}
for (const signal of ["SIGTERM", "SIGINT"]) process.on(signal, () => process.exit(0));
