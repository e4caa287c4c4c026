// One terminal of the panel: an xterm on a "/terminal" socket of its own, bound to one shell. It paints
// the shell's replayed screen and then the live output past it, sends keystrokes and its size, and
// says when its shell has ended.
import { identity, terminalSocket } from "../../connection.mjs";
import { closeMark, closesWithDelete, el } from "../../dom.mjs";
import { loadedXterm } from "./xterm.mjs";

const INPUT_ACK_MS = 10_000;
// Rebind notices meant for terminals registered as "auto": a tab shows the shell it names, and the
// list that follows such a notice brings the new terminal.
const FOR_AUTO_TERMINALS = new Set(["new terminal", "terminal activate"]);
// What a registration of a shell that has gone hears: ended, or no longer the project's at all.
const GONE = new Set(["Shell is not running", "Shell not found"]);

function bytes(data) {
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  return data;
}

let chosenTheme = null;

// The colours of every terminal: the page's theme once one is applied, else the system's scheme.
export function setTerminalTheme(theme) {
  chosenTheme = theme;
}

export function terminalTheme() {
  if (chosenTheme) return chosenTheme;
  return matchMedia("(prefers-color-scheme: dark)").matches
    ? { background: "#1e1e1e" }
    : { background: "#ffffff", foreground: "#1e1e1e", cursor: "#1e1e1e", selectionBackground: "#3a7bd555" };
}

export class TerminalTab {
  // `on`: select(tab), close(tab), restart(tab), rename(tab), menu(tab, event), list(shellList), state(tab),
  // replay(tab) (a replay of its shell's screen at its size).
  constructor(label, on) {
    this.on = on;
    this.shellId = null;
    this.requested = null;
    this.state = "starting";
    this.socket = null;
    this.bindGeneration = null;
    this.offset = null;
    this.waiting = [];
    this.registering = false;
    this.typed = "";
    this.sending = false;
    this.endedAt = null;

    this.tab = el("button", { className: "terminal-tab", text: label,
                              attrs: { type: "button", role: "tab", "aria-selected": "false" },
                              on: { click: () => on.select(this), dblclick: () => on.rename(this),
                                    keydown: (event) => {
                                      if (event.key !== "F2" || event.ctrlKey || event.altKey || event.shiftKey) return;
                                      event.preventDefault();
                                      on.rename(this);
                                    },
                                    contextmenu: (event) => {
                                      event.preventDefault();
                                      on.menu(this, event);
                                    } } });
    this.closer = closeMark("terminal-tab-close", "Close " + label, () => on.close(this));
    closesWithDelete(this.tab, this.closer);
    this.head = el("div", { className: "terminal-tab-head", attrs: { role: "presentation" } }, this.tab, this.closer);
    this.status = el("div", { className: "terminal-status", attrs: { role: "status" } });
    this.endText = el("span");
    this.restarter = el("button", { text: "New Terminal", attrs: { type: "button" }, on: { click: () => on.restart(this) } });
    this.ended = el("div", { className: "terminal-ended", attrs: { hidden: true } }, this.endText, this.restarter);
    // Tab and Escape are the shell's; these keys always leave it.
    this.host = el("div", { className: "terminal-host",
                            attrs: { title: "Tab goes to the shell. Ctrl+1 goes to the editor, Ctrl+` hides the panel." } });
    this.pane = el("div", { className: "terminal-pane",
                            attrs: { role: "tabpanel", "aria-label": label, hidden: true } },
                   this.status, this.ended, this.host);
    this.label = label;
  }

  // Once the pane is in the page and xterm is loaded: the xterm in it, fitted while it is shown.
  open() {
    const { Terminal, FitAddon } = loadedXterm();
    // In screen reader mode the output is also text a screen reader reads.
    this.term = new Terminal({ fontFamily: "ui-monospace, monospace", fontSize: 13, scrollback: 5000, theme: terminalTheme(),
                               screenReaderMode: true });
    this.fit = new FitAddon();
    this.term.loadAddon(this.fit);
    this.term.open(this.host);
    // Shift+Tab takes the keyboard out of the terminal, the browser's way back from Tab: it is not a key
    // for the program too (xterm would send it ESC [ Z while the keyboard leaves).
    this.term.attachCustomKeyEventHandler((event) =>
      !(event.key === "Tab" && event.shiftKey && !event.ctrlKey && !event.altKey && !event.metaKey));
    this.term.onData((data) => {
      if (this.state === "closed") {
        this.say("This shell has ended: what is typed here goes nowhere. New Terminal starts another.");
        return;
      }
      this.typed += data;
      this.sendInput();
    });
    this.term.onResize(({ cols, rows }) => {
      this.showSize();
      if (this.shellId && this.socket) this.socket.emit("terminal:resize", { cols, rows, shell_id: this.shellId });
    });
    new ResizeObserver(() => this.fitNow()).observe(this.host);
    this.showSize();
  }

  applyTheme() {
    if (this.term) this.term.options.theme = terminalTheme();
  }

  // The size the xterm shows, from the pane's size when it is shown.
  fitNow() {
    if (this.host.clientWidth && this.host.clientHeight) this.fit.fit();
  }

  size() {
    return { cols: this.term.cols, rows: this.term.rows };
  }

  showSize() {
    this.pane.dataset.cols = String(this.term.cols);
    this.pane.dataset.rows = String(this.term.rows);
  }

  setLabel(label) {
    if (!label || label === this.label) return;
    this.label = label;
    this.tab.textContent = label;
    this.closer.setAttribute("aria-label", "Close " + label);
    this.closer.title = "Close " + label;
    this.pane.setAttribute("aria-label", label);
  }

  show(visible, focus = false) {
    this.pane.hidden = !visible;
    this.tab.setAttribute("aria-selected", String(visible));
    if (!visible) return;
    this.fitNow();
    // An ended shell takes no keys: the keyboard goes to the New Terminal that replaces it.
    if (focus) (this.state === "closed" ? this.restarter : this.term).focus();
  }

  setState(state) {
    this.state = state;
    this.pane.dataset.state = state;
    this.head.dataset.state = state;
    this.on.state(this);
  }

  say(text) {
    this.status.textContent = text;
  }

  // Shows the shell `requested` names ("auto": the project's own terminal), on this tab's socket.
  bind(requested) {
    this.requested = requested;
    this.shellId = requested === "auto" ? null : requested;
    this.endedAt = null;
    this.pane.dataset.shellId = this.shellId || "";
    this.ended.hidden = true;
    this.say("");
    this.term.reset();
    this.setState("starting");
    if (!this.socket) this.connect();
    else this.register();
  }

  connect() {
    const socket = this.socket = terminalSocket();
    socket.on("connect", () => this.register());
    socket.on("disconnect", () => {
      this.sending = false;
      if (this.state === "closed") return;
      this.setState("disconnected");
      this.say("Disconnected from the worker; reconnecting…");
    });
    socket.on("terminal:shell_id", (payload) => {
      this.registering = false;
      this.shellId = this.requested = payload.shell_id;
      this.bindGeneration = payload.bind_generation;
      this.pane.dataset.shellId = this.shellId;
      this.say("");
      this.sendInput();
    });
    socket.on("terminal:history", (payload) => {
      if (payload.shell_id !== this.shellId || payload.bind_generation !== this.bindGeneration) return;
      if (payload.ok === false) {
        this.say("The screen could not be restored: " + (payload.error || "unknown error") + ".");
      }
      this.repaint(payload);
      this.setState("live");
    });
    socket.on("terminal:output", (payload) => {
      if (payload.shell_id !== this.shellId) return;
      if (this.offset === null && typeof payload.start_offset === "number") this.waiting.push(payload);
      else this.paint(payload);
    });
    socket.on("terminal:closed", (payload) => {
      if (payload.shell_id !== this.shellId) return;
      const how = payload.exit_code == null ? payload.status : payload.status + ": " + payload.exit_code;
      // When the worker saw it end, which every window showing it names alike.
      this.endedAt = typeof payload.ts === "number" ? new Date(payload.ts) : null;
      this.end("The shell has ended (" + how + ").");
    });
    socket.on("terminal:rebind_required", (payload) => {
      if (this.state !== "closed" && !FOR_AUTO_TERMINALS.has(payload && payload.reason)) this.register();
    });
    socket.on("terminal:shell_list", (payload) => this.on.list(payload));
    socket.on("terminal:error", (payload) => {
      const message = (payload && payload.message) || "unknown error";
      // Each registration of a socket that connected again finds the shell gone: once said is enough.
      if ((this.registering || this.state === "closed") && this.requested !== "auto" && GONE.has(message)) {
        this.registering = false;
        if (this.state !== "closed") this.end("The shell has ended.");
        return;
      }
      this.registering = false;
      this.say("Terminal: " + message + ".");
    });
  }

  register() {
    if (!this.socket || !this.socket.connected || !this.requested) return;
    this.registering = true;
    this.offset = null;
    this.waiting = [];
    this.socket.emit("terminal:register", { client_id: identity.clientInstanceId, shellId: this.requested,
                                            ...this.size() });
  }

  // Flow control: one input is in flight at a time and what is typed meanwhile goes with the next, so a
  // fast typist sends few events and never fills the worker's event lane (a refused event closes the socket).
  sendInput() {
    const ready = this.shellId && this.state !== "closed" && this.socket && this.socket.connected;
    if (this.sending || !this.typed || !ready) return;
    const data = this.typed;
    this.typed = "";
    this.sending = true;
    this.socket.timeout(INPUT_ACK_MS).emit("terminal:input", { data, shell_id: this.shellId }, () => {
      this.sending = false;
      this.sendInput();
    });
  }

  // The screen drawn from a replay of the shell's screen, then the live output that came meanwhile.
  repaint(replay) {
    this.term.reset();
    if (replay.checkpoint_ansi) this.term.write(replay.checkpoint_ansi);
    const pending = bytes(replay.pending_bytes);
    if (pending && pending.length) this.term.write(pending);
    this.offset = typeof replay.output_offset === "number" ? replay.output_offset : 0;
    const waiting = this.waiting;
    this.waiting = [];
    for (const delta of waiting) this.paint(delta);
  }

  // Output was lost on the way (a delta starts past what was painted): the screen is asked for again
  // ("shell.history" at this size) and drawn afresh; live output waits for it meanwhile.
  async catchUp(delta) {
    this.offset = null;
    this.waiting = [delta];
    const shellId = this.shellId;
    let replay;
    try {
      replay = await this.on.replay(this);
    } catch (error) {
      this.say("The screen could not be restored: " + error.message + ".");
      replay = { output_offset: delta.start_offset };
    }
    if (this.shellId === shellId && this.offset === null) this.repaint(replay);
  }

  // Live output past what was painted; a delta that overlaps it is cut, one before it dropped.
  paint(payload) {
    const data = bytes(payload.data);
    if (typeof payload.start_offset !== "number" || typeof payload.end_offset !== "number") {
      this.term.write(data);
      return;
    }
    if (payload.start_offset > this.offset) {
      this.catchUp(payload);
      return;
    }
    if (payload.end_offset <= this.offset) return;
    const skip = Math.max(0, this.offset - payload.start_offset);
    this.term.write(typeof data === "string" ? data : data.subarray(skip));
    this.offset = payload.end_offset;
  }

  // The screen and scrollback as text, its last `limit` characters: what an ended terminal keeps.
  screenText(limit) {
    const buffer = this.term.buffer.active;
    const lines = [];
    for (let row = 0; row < buffer.length; row++) {
      const line = buffer.getLine(row);
      const next = buffer.getLine(row + 1);
      // A row the next one continues keeps its trailing blanks: they are inside the line.
      const text = line.translateToString(!(next && next.isWrapped));
      if (line.isWrapped && lines.length) lines[lines.length - 1] += text;
      else lines.push(text);
    }
    while (lines.length && !lines[lines.length - 1]) lines.pop();
    const text = lines.join("\n");
    return text.length > limit ? text.slice(text.length - limit) : text;
  }

  // A kept screen, shown as the shell left it.
  showScreen(text) {
    this.term.reset();
    this.term.write(text.replaceAll("\n", "\r\n"));
  }

  // Ends the shell this tab's socket shows; its "terminal:closed" says so here.
  kill() {
    if (this.socket && this.socket.connected && this.shellId) this.socket.emit("terminal:action", { action: "destroy" });
  }

  end(text) {
    this.typed = "";
    // What was said of the connection is past: the shell it would reach has ended.
    this.say("");
    this.endText.textContent = text;
    this.ended.hidden = false;
    this.setState("closed");
  }

  dispose() {
    if (this.socket) this.socket.disconnect();
    this.term.dispose();
    this.head.remove();
    this.pane.remove();
  }
}
