// The runs of this window: each a tab of the terminal panel named after its profile, showing the
// program's output as the velmor hub keeps it (the log so far, then each new chunk), a Stop button
// while it runs and its exit status once it has ended. A run started in another window, or before
// this one opened, gets its tab here too, unless a person closed that run's tab here. A window shows
// the runs of its project only: another project's keep running, their tabs kept for its return. The output is
// a pipe's: bare line feeds, and nothing typed reaches the program. What Play says last is shown in
// the status bar.
import { serverFetch, serverSocket } from "../../connection.mjs";
import { closeMark, closesWithDelete, el } from "../../dom.mjs";
import { terminalTheme } from "../terminal/tab.mjs";
import { loadedXterm, loadXterm } from "../terminal/xterm.mjs";

const HUB_SOCKET_PATH = "/zez_ws/socket.io";
const READY_LINE = "[zov-run-profile] ready\n";
const TABS_KEY = "zov.run.tabs";
const CLOSED_KEY = "zov.run.closed";
const RECORD_RETRIES = 20;
const RECORD_RETRY_MS = 500;
const RED = "\x1b[31m";
const DIM = "\x1b[2m";
const PLAIN = "\x1b[0m";
// A run a person stopped: not a failure, whatever status the signal left.
export const STOPPED = "Stopped.";
const SIGNALS = { 1: "SIGHUP", 2: "SIGINT", 3: "SIGQUIT", 4: "SIGILL", 6: "SIGABRT", 8: "SIGFPE", 9: "SIGKILL", 11: "SIGSEGV",
                  13: "SIGPIPE", 14: "SIGALRM", 15: "SIGTERM" };

// How a run's program ended, as its record's exit code says: a status, or a signal (-N: the signal N
// that ended it; -1: a signal the record does not name).
export function exitText(exitCode) {
  if (exitCode == null) return "exited";
  if (exitCode === -1) return "ended by a signal";
  if (exitCode < 0) return `ended by signal ${-exitCode}` + (SIGNALS[-exitCode] ? ` (${SIGNALS[-exitCode]})` : "");
  return "exited with status " + exitCode;
}

const runs = new Map();
// The project whose runs this window shows, and the runs kept for the other projects (as stored).
let project = null;
let otherProjects = [];
// The shells whose tab a person closed in this window, while they run.
let closed = new Set();
let hooks = null;
let statusItem = null;
// The profile whose start the status bar's sentence tells of, until its run ends.
let messageRun = null;
// The last of the calls that came before xterm, which each run's tab is made of, was loaded: a call
// that makes a tab (`makesTabs`) waits for it, and every call after it waits its turn.
let beforeXterm = null;

function withXterm(work, makesTabs = true) {
  if (!beforeXterm && (loadedXterm() || !makesTabs)) {
    work();
    return;
  }
  const queued = (beforeXterm || loadXterm()).then(work);
  beforeXterm = queued;
  queued.catch((error) => message("The run's output could not be shown: " + error.message, "error"))
    .finally(() => { if (beforeXterm === queued) beforeXterm = null; });
}

// The terminals' colours, its cursor hidden: nothing is typed into a run.
function runTheme() {
  const theme = terminalTheme();
  return { ...theme, cursor: theme.background };
}

function statusText(run) {
  switch (run.status) {
    case "starting": return "Starting…";
    case "running": return "Running";
    case "stopping": return "Stopping…";
    case "stopped": return STOPPED;
    case "exited": {
      const text = exitText(run.exitCode);
      return text[0].toUpperCase() + text.slice(1);
    }
    default: return "";
  }
}

function store() {
  if (!project) return;
  const kept = [...runs.values()].map(({ profileId, shellId, status, exitCode, commandText }) =>
    ({ project, profileId, shellId, status, exitCode, commandText }));
  sessionStorage.setItem(TABS_KEY, JSON.stringify([...otherProjects, ...kept]));
  sessionStorage.setItem(CLOSED_KEY, JSON.stringify([...closed]));
}

function render(run) {
  run.head.dataset.state = run.status;
  run.pane.dataset.state = run.status;
  // A program that ended well is not shown as a warning.
  run.pane.dataset.exit = run.status !== "exited" || run.exitCode == null ? "" : run.exitCode === 0 ? "ok" : "failed";
  run.pane.dataset.shellId = run.shellId || "";
  run.stateNode.textContent = statusText(run);
  run.commandNode.textContent = run.commandText;
  const hadKeyboard = document.activeElement === run.stopButton;
  run.stopButton.hidden = !(run.status === "running" || run.status === "starting");
  // A Stop that goes leaves the keyboard on the run's tab, where it closes or moves on.
  if (hadKeyboard && run.stopButton.hidden) run.tab.focus();
  run.stopButton.disabled = run.status === "starting";
  if (messageRun === run.profileId && (run.status === "exited" || run.status === "stopped")) {
    message(`${run.profileId}: ${statusText(run)}`);
  }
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

function writeEnd(run) {
  const words = run.status === "stopped" ? "stopped" : statusText(run).toLowerCase();
  run.term.write((run.atLineStart ? "" : "\r\n") + DIM + "[" + words + "]" + PLAIN + "\r\n");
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

function openLogs(run, id) {
  return run.hub.socket.timeout(30_000).emitWithAck("zez_request", { jsonrpc: "2.0", id, method: "zez.logs.open",
                                                                     params: { shell_id: run.shellId } });
}

// The hub follows one shell per connection: each run has its own, closed with the tab.
function follow(run) {
  unfollow(run);
  if (!run.shellId) return;
  const shellId = run.shellId;
  const socket = serverSocket(HUB_SOCKET_PATH, "/zez");
  run.hub = { socket };
  socket.on("zez_notification", (payload) => {
    for (const message of Array.isArray(payload) ? payload : [payload]) received(run, shellId, message);
  });
  socket.on("connect", () => {
    openLogs(run, "logs")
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

async function shellRecord(shellId) {
  const response = await serverFetch("/api/framework_shells/" + encodeURIComponent(shellId), { cache: "no-store" });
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
    } catch {
      record = null;
    }
    await new Promise((resolve) => setTimeout(resolve, RECORD_RETRY_MS));
  }
  if (run.shellId !== shellId || run.ended) return;
  run.status = run.status === "stopping" || run.status === "stopped" ? "stopped" : "exited";
  run.exitCode = record && typeof record.exit_code === "number" ? record.exit_code : null;
  run.ended = true;
  render(run);
  store();
  if (run.hub && run.hub.socket.connected) {
    openLogs(run, "last").catch(() => writeEnd(run))
      .finally(() => setTimeout(() => { if (run.shellId === shellId) unfollow(run); }, 2000));
  } else {
    writeEnd(run);
  }
  hooks.changed();
}

// Answers the stop's answer; a refusal is said on the run's tab and thrown.
async function stopRun(run) {
  run.status = "stopping";
  render(run);
  try {
    const answer = await hooks.stop(run.profileId, run.shellId);
    if (run.status === "stopping") run.status = "stopped";
    render(run);
    finish(run);
    return answer;
  } catch (error) {
    if (run.status === "stopping") run.status = "running";
    render(run);
    say(run, "Not stopped: " + error.message);
    throw error;
  }
}

// Stops the run of `profileId` in `shellId` (the Run view's Stop): its tab shows it stopped, not the
// status its signal left. Answers the stop's answer.
export function stop(profileId, shellId) {
  const run = runs.get(profileId);
  return run && run.status === "running" && run.shellId === shellId ? stopRun(run) : hooks.stop(profileId, shellId);
}

function closeRun(run) {
  if (run.shellId && !run.ended) closed.add(run.shellId);
  unfollow(run);
  run.term.dispose();
  run.place.remove();
  runs.delete(run.profileId);
  store();
}

function makeRun(profileId) {
  // `state` is what the terminal panel shows of its active tab.
  const run = { profileId, shellId: null, status: "starting", exitCode: null, ended: false, hub: null, commandText: "",
                atLineStart: true, state: "run" };
  run.tab = el("button", { className: "terminal-tab run-tab", text: profileId,
                           attrs: { type: "button", role: "tab", "aria-selected": "false", "data-profile": profileId },
                           on: { click: () => run.place.select(true) } });
  const closer = closeMark("terminal-tab-close", "Close run " + profileId, () => closeRun(run));
  closesWithDelete(run.tab, closer);
  run.head = el("div", { className: "terminal-tab-head", attrs: { role: "presentation" } }, run.tab, closer);
  run.stateNode = el("span", { className: "run-state", attrs: { role: "status" } });
  run.commandNode = el("code", { className: "run-command" });
  run.note = el("span", { className: "run-note", attrs: { role: "alert" } });
  run.stopButton = el("button", { text: "Stop", attrs: { type: "button", "aria-label": "Stop " + profileId },
                                  on: { click: () => { if (run.status === "running") stopRun(run).catch(() => {}); } } });
  run.host = el("div", { className: "terminal-host" });
  run.pane = el("div", { className: "terminal-pane run-pane", attrs: { role: "tabpanel", "aria-label": "Run " + profileId,
                                                                       "data-profile": profileId, hidden: true } },
                el("div", { className: "run-bar" }, run.stateNode, run.commandNode, run.note, run.stopButton), run.host);
  run.show = (visible, focus = false) => {
    run.pane.hidden = !visible;
    run.tab.setAttribute("aria-selected", String(visible));
    if (visible) run.fitNow();
    if (visible && focus) run.tab.focus();
  };
  run.fitNow = () => { if (run.host.clientWidth && run.host.clientHeight) run.fit.fit(); };
  run.applyTheme = () => { run.term.options.theme = runTheme(); };
  run.place = hooks.terminal.addTab(run);
  const { Terminal, FitAddon } = loadedXterm();
  run.term = new Terminal({ fontFamily: "ui-monospace, monospace", fontSize: 13, scrollback: 10000, convertEol: true,
                            screenReaderMode: true,
                            disableStdin: true, theme: runTheme() });
  run.fit = new FitAddon();
  run.term.loadAddon(run.fit);
  run.term.open(run.host);
  new ResizeObserver(run.fitNow).observe(run.host);
  runs.set(profileId, run);
  render(run);
  return run;
}

function showRun(run) {
  hooks.showTerminal();
  run.place.select();
}

function stored(key) {
  try {
    const value = JSON.parse(sessionStorage.getItem(key) || "null");
    return Array.isArray(value) ? value : [];
  } catch {
    return [];
  }
}

// The run of `profileId` is in `shellId`; its tab follows that shell's output from its start.
function bind(profileId, shellId, command) {
  const run = runs.get(profileId) || makeRun(profileId);
  const same = run.shellId === shellId && !run.ended;
  if (!same) {
    run.term.reset();
    say(run, "");
  }
  Object.assign(run, { shellId, status: "running", exitCode: null, ended: false,
                       commandText: command || (same ? run.commandText : ""), atLineStart: same ? run.atLineStart : true });
  render(run);
  store();
  if (!same) follow(run);
  return run;
}

// hooks: terminal (its addTab), showTerminal(), stop(profileId, shellId), changed(), statusBar.
export function mount({ terminal, showTerminal, stop, changed, statusBar }) {
  hooks = { terminal, showTerminal, stop, changed };
  statusItem = statusBar.addItem({ id: "run", label: "Last run" });
  statusItem.setAttribute("role", "status");
  closed = new Set(stored(CLOSED_KEY).filter((shellId) => typeof shellId === "string"));
}

// The project the window shows (once per page): the tabs of its runs come back as they were.
export function setProject(shown) {
  if (project) return;
  project = shown;
  const entries = stored(TABS_KEY).filter((entry) => entry && typeof entry.profileId === "string");
  otherProjects = entries.filter((entry) => typeof entry.project === "string" && entry.project !== project);
  const own = entries.filter((entry) => entry.project === project);
  if (own.length) withXterm(() => restoreTabs(own));
}

function restoreTabs(entries) {
  for (const entry of entries) {
    if (runs.has(entry.profileId)) continue;
    const run = makeRun(entry.profileId);
    Object.assign(run, { shellId: entry.shellId || null, status: entry.status || "running", exitCode: entry.exitCode ?? null,
                         commandText: entry.commandText || "" });
    run.ended = run.status === "exited" || run.status === "stopped";
    render(run);
    follow(run);
  }
}

// A sentence about the last Run (an error, where the output went), in the status bar; empty clears it.
// `profileId`: the sentence tells of that profile's start, and gives way to its end once it ends.
export function message(text, kind = "info", profileId = null) {
  statusItem.textContent = text || "";
  // Shortened in a narrow window: the whole sentence stays at hand.
  statusItem.title = text || "Last run";
  statusItem.dataset.kind = kind;
  messageRun = profileId;
}

// The run of `profileId` is in `shellId` (a new one, or the one already running).
export function running(profileId, { shellId, command = "" }) {
  withXterm(() => {
    closed.delete(shellId);
    showRun(bind(profileId, shellId, command));
  });
}

// The profiles that run now ({ profileId, shellId } each, as the worker knows them): a run not shown
// here gets its tab in the background; each run whose shell is gone is finished, as stopped when its
// shell is among `stopped` (those a person stopped, in this window or another).
export function reconcile(runningProfiles, stopped = new Set()) {
  withXterm(() => followRunning(runningProfiles, stopped), unshown(runningProfiles).length > 0);
}

// The running profiles whose run has no tab here yet, nor a tab a person closed.
function unshown(runningProfiles) {
  return runningProfiles.filter(({ profileId, shellId }) => {
    const run = runs.get(profileId);
    return profileId && shellId && !closed.has(shellId) && !(run && run.shellId === shellId);
  });
}

function followRunning(runningProfiles, stopped) {
  const shells = new Set(runningProfiles.map((entry) => entry.shellId).filter(Boolean));
  for (const run of runs.values()) {
    if (run.status !== "running" || !run.shellId || shells.has(run.shellId)) continue;
    if (stopped.has(run.shellId)) run.status = "stopping";
    finish(run);
  }
  closed = new Set([...closed].filter((shellId) => shells.has(shellId)));
  for (const { profileId, shellId } of unshown(runningProfiles)) bind(profileId, shellId, "");
  store();
}

// How each profile's last run in this window stands: profile id -> { status, exitCode, shellId }.
export function outcomes() {
  return new Map([...runs.values()].map((run) => [run.profileId, { status: run.status, exitCode: run.exitCode,
                                                                   shellId: run.shellId }]));
}
