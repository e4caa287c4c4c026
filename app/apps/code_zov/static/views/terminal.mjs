// The terminal panel: xterm on "/terminal". Once a project is open it registers for the project's
// shell (the one this window had in that project, else "auto"), paints the replayed screen and then
// the live output past it, and sends input and size.
import { FitAddon } from "../vendor/xterm/addon-fit.mjs";
import { Terminal } from "../vendor/xterm/xterm.mjs";
import { identity, terminalSocket as socket } from "../connection.mjs";
import { el } from "../dom.mjs";

const SHELL_KEY = "zov.terminal.shellId:";

let term = null;
let fit = null;
let root = null;
let status = null;
let shellId = null;
let bindGeneration = null;
let offset = null;
let waiting = [];
let requested = null;
let registering = false;
let project = null;
let typed = "";
let sending = false;
const INPUT_ACK_MS = 10_000;

function say(text) {
  status.textContent = text;
}

function bytes(data) {
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  return data;
}

// Flow control: one input is in flight at a time and what is typed meanwhile goes with the next, so a
// fast typist sends few events and never fills the worker's event lane (a refused event closes the socket).
function sendInput() {
  if (sending || !typed || !shellId || !socket.connected) return;
  const data = typed;
  typed = "";
  sending = true;
  socket.timeout(INPUT_ACK_MS).emit("terminal:input", { data, shell_id: shellId }, () => {
    sending = false;
    sendInput();
  });
}

function register() {
  if (!project || !socket.connected) return;
  requested = sessionStorage.getItem(SHELL_KEY + project) || "auto";
  registering = true;
  offset = null;
  waiting = [];
  socket.emit("terminal:register", { client_id: identity.clientInstanceId, shellId: requested,
                                     cols: term.cols, rows: term.rows });
}

// Live output past what was painted; a delta that overlaps it is cut, one before it dropped.
function paint(payload) {
  const data = bytes(payload.data);
  if (typeof payload.start_offset !== "number" || typeof payload.end_offset !== "number") {
    term.write(data);
    return;
  }
  if (payload.end_offset <= offset) return;
  const skip = Math.max(0, offset - payload.start_offset);
  term.write(typeof data === "string" ? data : data.subarray(skip));
  offset = payload.end_offset;
}

export function mount(node) {
  root = node;
  status = el("div", { className: "terminal-status", attrs: { role: "status" } });
  const host = el("div", { className: "terminal-host" });
  root.append(status, host);
  const dark = matchMedia("(prefers-color-scheme: dark)").matches;
  term = new Terminal({ fontFamily: "ui-monospace, monospace", fontSize: 13, scrollback: 5000,
                        theme: dark ? { background: "#1e1e1e" } : { background: "#ffffff", foreground: "#1e1e1e",
                                                                      cursor: "#1e1e1e", selectionBackground: "#3a7bd555" } });
  fit = new FitAddon();
  term.loadAddon(fit);
  term.open(host);
  fit.fit();
  root.dataset.state = "waiting";
  say("The terminal starts in the open project.");

  term.onData((data) => {
    typed += data;
    sendInput();
  });
  term.onResize(({ cols, rows }) => { if (shellId) socket.emit("terminal:resize", { cols, rows, shell_id: shellId }); });
  new ResizeObserver(() => { if (host.clientWidth && host.clientHeight) fit.fit(); }).observe(host);

  socket.on("connect", register);
  socket.on("disconnect", () => {
    sending = false;
    root.dataset.state = "disconnected";
    say("disconnected");
  });
  socket.on("terminal:shell_id", (payload) => {
    registering = false;
    shellId = payload.shell_id;
    bindGeneration = payload.bind_generation;
    sessionStorage.setItem(SHELL_KEY + project, shellId);
    root.dataset.shellId = shellId;
    say("");
    sendInput();
  });
  socket.on("terminal:history", (payload) => {
    if (payload.shell_id !== shellId || payload.bind_generation !== bindGeneration) return;
    term.reset();
    if (payload.ok === false) say("The screen could not be restored: " + (payload.error || "unknown error"));
    if (payload.checkpoint_ansi) term.write(payload.checkpoint_ansi);
    const pending = bytes(payload.pending_bytes);
    if (pending && pending.length) term.write(pending);
    offset = typeof payload.output_offset === "number" ? payload.output_offset : 0;
    for (const delta of waiting) paint(delta);
    waiting = [];
    root.dataset.state = "live";
  });
  socket.on("terminal:output", (payload) => {
    if (payload.shell_id !== shellId) return;
    if (offset === null && typeof payload.start_offset === "number") waiting.push(payload);
    else paint(payload);
  });
  socket.on("terminal:closed", (payload) => {
    if (payload.shell_id !== shellId) return;
    root.dataset.state = "closed";
    say("The shell has ended (" + payload.status + (payload.exit_code == null ? "" : ": " + payload.exit_code) + ").");
  });
  socket.on("terminal:rebind_required", register);
  socket.on("terminal:error", (payload) => {
    // A shell this window had that is gone: take the project's shell instead.
    if (registering && requested !== "auto") {
      sessionStorage.removeItem(SHELL_KEY + project);
      register();
      return;
    }
    say("Terminal: " + (payload.message || "error"));
  });
}

export function setProject(path) {
  if (!path || path === project) return;
  project = path;
  say("");
  register();
}
