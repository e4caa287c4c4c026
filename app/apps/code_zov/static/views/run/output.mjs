// The Run panel: a tab per run profile run in this window, named after the profile, showing the
// program's output as the velmor hub keeps it (the log so far, then each new chunk), a Stop button
// while it runs and its exit status once it has ended. The output is a pipe's: bare line feeds, and
// nothing typed reaches the program.
import { FitAddon } from "../../vendor/xterm/addon-fit.mjs";
import { Terminal } from "../../vendor/xterm/xterm.mjs";
import { el } from "../../dom.mjs";

const { Manager } = globalThis.io;
const HUB_SOCKET_PATH = "/zez_ws/socket.io";
const READY_LINE = "[zov-run-profile] ready\n";
const TABS_KEY = "zov.run.tabs";
const RECORD_RETRIES = 20;
const RECORD_RETRY_MS = 500;
const RED = "\x1b[31m";
const DIM = "\x1b[2m";
const PLAIN = "\x1b[0m";

const runs = new Map();
let nodes = null;
let active = null;
let hooks = null;

function terminalTheme() {
  return matchMedia("(prefers-color-scheme: dark)").matches
    ? { background: "#1e1e1e" }
    : { background: "#ffffff", foreground: "#1e1e1e", cursor: "#ffffff", selectionBackground: "#3a7bd555" };
}

function statusText(run) {
  switch (run.status) {
    case "starting": return "Starting…";
    case "running": return "Running";
    case "stopping": return "Stopping…";
    case "stopped": return "Stopped";
    case "exited": return run.exitCode == null ? "Exited" : "Exited with status " + run.exitCode;
    default: return "";
  }
}

function store() {
  const kept = [...runs.values()].map(({ profileId, shellId, status, exitCode, commandText }) =>
    ({ profileId, shellId, status, exitCode, commandText }));
  sessionStorage.setItem(TABS_KEY, JSON.stringify({ runs: kept, active: active ? active.profileId : null }));
}

function render(run) {
  run.tab.setAttribute("aria-selected", String(run === active));
  run.tab.dataset.status = run.status;
  run.view.hidden = run !== active;
  run.view.dataset.status = run.status;
  run.view.dataset.shellId = run.shellId || "";
  run.state.textContent = statusText(run);
  run.commandNode.textContent = run.commandText;
  run.stopButton.hidden = !(run.status === "running" || run.status === "starting");
  run.stopButton.disabled = run.status === "starting";
}

function activate(run) {
  active = run;
  for (const other of runs.values()) render(other);
  if (run) {
    requestAnimationFrame(() => { if (run.host.clientWidth) run.fit.fit(); });
  }
  store();
}

// The hub follows one shell per connection: each run has its own, closed with the tab.
function follow(run) {
  unfollow(run);
  if (!run.shellId) return;
  const shellId = run.shellId;
  const manager = new Manager(location.origin, { path: HUB_SOCKET_PATH, transports: ["websocket"],
                                                 reconnectionDelay: 1000, randomizationFactor: 0 });
  const socket = manager.socket("/zez");
  run.hub = { manager, socket };
  socket.on("zez_notification", (payload) => {
    for (const message of Array.isArray(payload) ? payload : [payload]) received(run, shellId, message);
  });
  socket.on("connect", () => {
    socket.timeout(30_000).emitWithAck("zez_request", { jsonrpc: "2.0", id: "logs", method: "zez.logs.open",
                                                        params: { shell_id: shellId } })
      .then((reply) => { if (reply && reply.error) say(run, "The output could not be followed: " + reply.error.message); })
      .catch((error) => say(run, "The output could not be followed: " + error.message));
  });
}

function unfollow(run) {
  if (!run.hub) return;
  // The manager closes its connection with its last socket.
  run.hub.socket.close();
  run.hub = null;
}

function say(run, text) {
  run.note.textContent = text || "";
}

// Text for the run's terminal; `atLineStart` says whether the last of it ended a line.
function write(run, text, colour = "") {
  if (!text) return;
  run.term.write(colour ? colour + text + PLAIN : text);
  run.atLineStart = text.endsWith("\n");
}

// The log so far replaces what is shown; chunks add to it. stderr is red.
function received(run, shellId, message) {
  if (!message || run.shellId !== shellId || !message.params || message.params.shell_id !== shellId) return;
  const params = message.params;
  if (message.method === "zez.logs.initial") {
    run.term.reset();
    run.atLineStart = true;
    let out = typeof params.stdout === "string" ? params.stdout : "";
    if (out.startsWith(READY_LINE)) out = out.slice(READY_LINE.length);
    write(run, out);
    if (typeof params.stderr === "string") write(run, params.stderr, RED);
    if (run.ended) writeEnd(run);
  } else if (message.method === "zez.logs.chunk" && typeof params.chunk === "string" && !run.ended) {
    write(run, params.chunk, params.stream === "stderr" ? RED : "");
  }
}

function writeEnd(run) {
  const words = run.status === "stopped" ? "stopped" : statusText(run).toLowerCase();
  run.term.write((run.atLineStart ? "" : "\r\n") + DIM + "[" + words + "]" + PLAIN + "\r\n");
}

async function shellRecord(shellId) {
  const response = await fetch("/api/framework_shells/" + encodeURIComponent(shellId), { cache: "no-store" });
  const body = await response.json();
  if (!response.ok || !body || !body.ok) throw new Error((body && body.error && body.error.message) || response.statusText);
  return body.data;
}

// The shell is no longer running: its record says how it ended; the whole log is read once more so
// nothing written just before the end is missed, then the connection is closed.
async function finish(run) {
  const shellId = run.shellId;
  let record = null;
  for (let attempt = 0; attempt < RECORD_RETRIES && run.shellId === shellId; attempt++) {
    try {
      record = await shellRecord(shellId);
      if (record.status !== "running") break;
    } catch (error) {
      record = null;
    }
    await new Promise((resolve) => setTimeout(resolve, RECORD_RETRY_MS));
  }
  if (run.shellId !== shellId || run.ended) return;
  if (run.status !== "stopped") run.status = "exited";
  run.exitCode = record && typeof record.exit_code === "number" ? record.exit_code : null;
  run.ended = true;
  render(run);
  store();
  if (run.hub && run.hub.socket.connected) {
    run.hub.socket.timeout(30_000).emitWithAck("zez_request", { jsonrpc: "2.0", id: "last", method: "zez.logs.open",
                                                                params: { shell_id: shellId } })
      .catch(() => writeEnd(run))
      .finally(() => setTimeout(() => { if (run.shellId === shellId) unfollow(run); }, 2000));
  } else {
    writeEnd(run);
  }
  hooks.changed();
}

function makeRun(profileId) {
  const run = { profileId, shellId: null, status: "starting", exitCode: null, ended: false, hub: null, commandText: "",
                atLineStart: true };
  const close = el("button", { className: "run-tab-close", text: "×",
                               attrs: { type: "button", "aria-label": "Close run " + profileId },
                               on: { click: (event) => { event.stopPropagation(); closeRun(run); } } });
  run.tab = el("div", { className: "run-tab", attrs: { role: "tab", tabindex: "0", "aria-label": profileId, "data-profile": profileId },
                        on: { click: () => activate(run), keydown: (event) => { if (event.key === "Enter") activate(run); } } },
               el("span", { className: "run-tab-label", text: profileId }), close);
  run.state = el("span", { className: "run-state", attrs: { role: "status" } });
  run.commandNode = el("code", { className: "run-command" });
  run.note = el("span", { className: "run-note", attrs: { role: "alert" } });
  run.stopButton = el("button", { text: "Stop", attrs: { type: "button", "aria-label": "Stop " + profileId },
                                  on: { click: () => stopRun(run) } });
  run.host = el("div", { className: "run-terminal" });
  run.view = el("section", { className: "run-view", attrs: { role: "tabpanel", "aria-label": "Output of " + profileId,
                                                             "data-profile": profileId } },
                el("div", { className: "run-bar" }, run.state, run.commandNode, run.note, run.stopButton), run.host);
  nodes.tabs.append(run.tab);
  nodes.views.append(run.view);
  run.term = new Terminal({ fontFamily: "ui-monospace, monospace", fontSize: 13, scrollback: 10000, convertEol: true,
                            disableStdin: true, theme: terminalTheme() });
  run.fit = new FitAddon();
  run.term.loadAddon(run.fit);
  run.term.open(run.host);
  new ResizeObserver(() => { if (run.host.clientWidth && run.host.clientHeight) run.fit.fit(); }).observe(run.host);
  runs.set(profileId, run);
  return run;
}

function closeRun(run) {
  unfollow(run);
  run.term.dispose();
  run.tab.remove();
  run.view.remove();
  runs.delete(run.profileId);
  if (active === run) activate([...runs.values()].pop() || null);
  else store();
  nodes.empty.hidden = runs.size > 0;
}

async function stopRun(run) {
  if (run.status !== "running") return;
  run.status = "stopping";
  render(run);
  try {
    await hooks.stop(run.profileId, run.shellId);
    run.status = "stopped";
    render(run);
    finish(run);
  } catch (error) {
    run.status = "running";
    render(run);
    say(run, "Not stopped: " + error.message);
  }
}

export function mount(root, { stop, show, changed = () => {} }) {
  hooks = { stop, show, changed };
  nodes = {
    message: el("div", { className: "run-message", attrs: { role: "alert" } }),
    tabs: el("div", { className: "run-tabs", attrs: { role: "tablist", "aria-label": "Runs" } }),
    views: el("div", { className: "run-views" }),
    empty: el("p", { className: "run-empty muted", text: "Run a file (F5) to see its output here." }),
  };
  root.classList.add("run-panel");
  root.append(nodes.message, nodes.tabs, nodes.empty, nodes.views);
  root.addEventListener("view-shown", () => { if (active) requestAnimationFrame(() => active.fit.fit()); });
  let kept = null;
  try {
    kept = JSON.parse(sessionStorage.getItem(TABS_KEY) || "null");
  } catch {
    kept = null;
  }
  for (const entry of kept && Array.isArray(kept.runs) ? kept.runs : []) {
    if (!entry || typeof entry.profileId !== "string" || runs.has(entry.profileId)) continue;
    const run = makeRun(entry.profileId);
    Object.assign(run, { shellId: entry.shellId || null, status: entry.status || "running", exitCode: entry.exitCode ?? null,
                         commandText: entry.commandText || "" });
    run.ended = run.status === "exited" || run.status === "stopped";
    follow(run);
  }
  nodes.empty.hidden = runs.size > 0;
  activate(runs.get(kept && kept.active) || [...runs.values()].pop() || null);
}

// A sentence about the last Run (an error, where the output went); empty clears it. Errors bring the
// panel forward.
export function message(text, kind = "info") {
  nodes.message.textContent = text || "";
  nodes.message.dataset.kind = kind;
  if (text && kind === "error") hooks.show();
}

// A run of `profileId` is starting: its tab is shown (made when new) and cleared.
export function starting(profileId) {
  let run = runs.get(profileId);
  if (!run) run = makeRun(profileId);
  unfollow(run);
  Object.assign(run, { shellId: null, status: "starting", exitCode: null, ended: false, atLineStart: true });
  run.term.reset();
  say(run, "");
  nodes.empty.hidden = true;
  activate(run);
  hooks.show();
}

// The run of `profileId` is in `shellId` (a new one, or the one already running).
export function running(profileId, { shellId, command = "" }) {
  let run = runs.get(profileId);
  if (!run) run = makeRun(profileId);
  const same = run.shellId === shellId && !run.ended;
  Object.assign(run, { shellId, status: "running", exitCode: null, ended: false, commandText: command });
  if (!same) follow(run);
  nodes.empty.hidden = true;
  activate(run);
  hooks.show();
}

// A run that did not start: the tab says why and is left as it was before.
export function failed(profileId, text) {
  const run = runs.get(profileId);
  if (!run) {
    message(text, "error");
    return;
  }
  if (run.status === "starting") run.status = run.shellId ? "exited" : "stopped";
  run.ended = true;
  say(run, text);
  render(run);
  store();
}

// The shells that run now (null while unknown): each run whose shell is gone is finished.
export function reconcile(runningShellIds) {
  if (!runningShellIds) return;
  for (const run of runs.values()) {
    if (run.status === "running" && run.shellId && !runningShellIds.has(run.shellId)) finish(run);
  }
}

// How each profile's last run in this window stands: profile id -> { status, exitCode, shellId }.
export function outcomes() {
  return new Map([...runs.values()].map((run) => [run.profileId, { status: run.status, exitCode: run.exitCode,
                                                                   shellId: run.shellId }]));
}
