// The framework-shells dashboard. Everything goes through the hub's /zez socket.io namespace
// (JSON-RPC on "zez_request", notifications on "zez_notification") and its log window route.
// Shell data and URL parameters are only ever written as text (textContent, attributes),
// never parsed as HTML.
(function () {
  "use strict";

  const SOCKETIO_CLIENT_URL = "/static/vendor/socket.io.min.js";
  const ZEZ_NAMESPACE = "/zez";
  const ZEZ_SOCKET_PATH = "/zez_ws/socket.io";
  const ACTION_PREFIX = "/zez/action/";
  const REQUEST_TIMEOUT_MS = 30000;
  const NEAR_EDGE_PX = 24;

  const $ = (selector) => document.querySelector(selector);

  // ---------------------------------------------------------------------------------------------
  // Small DOM helpers: every value goes in as text.

  function textElement(tag, value, className) {
    const node = document.createElement(tag);
    node.textContent = value === null || value === undefined ? "" : String(value);
    if (className) node.className = className;
    return node;
  }

  // `name`: the button's accessible name, naming its row; `confirm`: the question asked before it acts.
  function actionForm(action, label, className, { name = "", confirm = "" } = {}) {
    const form = document.createElement("form");
    form.method = "post";
    form.setAttribute("action", action);
    if (confirm) form.dataset.confirm = confirm;
    const button = textElement("button", label, className);
    button.type = "submit";
    if (name) button.setAttribute("aria-label", name);
    form.appendChild(button);
    return form;
  }

  function showMessage(text, kind) {
    const node = $("#message");
    node.textContent = text;
    node.dataset.kind = kind || "info";
    node.hidden = !text;
  }

  function errorText(error) {
    return error && error.message ? error.message : String(error);
  }

  // The path the page was reached under, up to its last "/zez": "" when served by the hub
  // itself, a prefix when a server bridges the hub.
  function routePrefix() {
    const path = window.location.pathname;
    const at = path.lastIndexOf("/zez");
    return at < 0 ? "" : path.slice(0, at);
  }

  // ---------------------------------------------------------------------------------------------
  // socket.io client and JSON-RPC requests.

  function loadSocketIo() {
    if (typeof window.io === "function") return Promise.resolve(window.io);
    return new Promise((resolve, reject) => {
      const script = document.createElement("script");
      script.src = SOCKETIO_CLIENT_URL;
      script.onload = () =>
        typeof window.io === "function" ? resolve(window.io) : reject(new Error("socket.io client did not load"));
      script.onerror = () => reject(new Error("Failed to load " + SOCKETIO_CLIENT_URL));
      document.head.appendChild(script);
    });
  }

  let socket = null;
  let requestCounter = 0;

  function request(method, params) {
    requestCounter += 1;
    const message = { jsonrpc: "2.0", id: "zez_req_" + requestCounter, method: method, params: params };
    return new Promise((resolve, reject) => {
      if (!socket) {
        reject(new Error("Not connected"));
        return;
      }
      socket.timeout(REQUEST_TIMEOUT_MS).emit("zez_request", message, (timedOut, reply) => {
        if (timedOut) return reject(new Error(method + ": no reply"));
        if (!reply || typeof reply !== "object" || typeof reply.id !== "string") {
          return reject(new Error(method + ": invalid reply"));
        }
        if (reply.error) {
          const text = reply.error && typeof reply.error.message === "string" ? reply.error.message : "request failed";
          return reject(new Error(text));
        }
        resolve(reply.result);
      });
    });
  }

  function setConnection(state, detail) {
    const node = $("#connection");
    node.dataset.state = state;
    node.textContent = detail ? state + ": " + detail : state;
  }

  function connect(io) {
    socket = io(ZEZ_NAMESPACE, { path: ZEZ_SOCKET_PATH, transports: ["websocket"] });
    socket.on("connect", onConnect);
    socket.on("disconnect", (reason) => setConnection("disconnected", reason));
    socket.on("connect_error", (error) => setConnection("disconnected", errorText(error)));
    socket.on("zez_notification", onNotification);
  }

  async function onConnect() {
    setConnection("connected");
    try {
      const result = await request("zez.dashboard.open", { view: "html" });
      applyState(result && result.state);
    } catch (error) {
      showMessage(errorText(error), "error");
    }
    if (logView.shellId !== null) followLog();
  }

  // A second connection that lets a bridging server collect this page's console; the hub does
  // not serve it, and nothing here depends on it.
  function startConsoleBridge(io) {
    try {
      const identity = {
        app_id: "file_editor_cm6",
        source: "zez_console_bridge",
        workerId: "framework_shells",
        workerLabel: "framework_shells",
      };
      const bridge = io("/zov_console", {
        path: "/zov_console_ws/socket.io",
        transports: ["websocket"],
        query: identity,
        forceNew: true,
        reconnectionAttempts: 5,
      });
      bridge.on("connect", () => bridge.emit("console:register", identity));
      bridge.on("connect_error", () => {});
    } catch (error) {
      // The dashboard works without the bridge.
    }
  }

  // ---------------------------------------------------------------------------------------------
  // Shell list.

  const shells = new Map();
  let processes = [];

  function isShell(value) {
    return value && typeof value === "object" && typeof value.id === "string";
  }

  function applyState(state) {
    if (!state || !Array.isArray(state.shells) || !Array.isArray(state.processes)) {
      showMessage("Invalid dashboard state", "error");
      return;
    }
    shells.clear();
    for (const shell of state.shells) if (isShell(shell)) shells.set(shell.id, shell);
    processes = state.processes.filter((entry) => entry && typeof entry === "object");
    renderShells();
    renderProcesses();
  }

  function commandText(command) {
    return Array.isArray(command) ? command.join(" ") : command === undefined || command === null ? "" : String(command);
  }

  function shellRow(shell) {
    const row = document.createElement("tr");
    row.dataset.shellId = shell.id;
    if (shell.id === logView.shellId) row.className = "selected";
    const status = String(shell.status || "");
    const statusText = shell.exit_code === null || shell.exit_code === undefined ? status : status + " (" + shell.exit_code + ")";
    const statusCell = document.createElement("td");
    statusCell.appendChild(textElement("span", statusText, "shell-status-" + status.replace(/[^a-z_-]/gi, "")));
    const idCell = document.createElement("td");
    idCell.appendChild(textElement("code", shell.id));
    row.append(
      textElement("td", shell.label, "label"),
      idCell,
      statusCell,
      textElement("td", shell.pid),
      textElement("td", shell.backend),
      textElement("td", shell.app_id),
      textElement("td", commandText(shell.command), "command"),
      shellActions(shell),
    );
    return row;
  }

  function shellActions(shell) {
    const cell = document.createElement("td");
    cell.className = "actions";
    const id = encodeURIComponent(shell.id);
    const who = shell.label || shell.id;
    const link = textElement("a", "Logs");
    link.setAttribute("aria-label", "Logs of " + who);
    link.href = routePrefix() + "/zez/logs/" + id;
    link.addEventListener("click", (event) => {
      event.preventDefault();
      openLog(shell.id);
    });
    cell.appendChild(link);
    if (shell.status === "running") {
      cell.appendChild(actionForm(ACTION_PREFIX + "shell/" + id + "/terminate", "Terminate", "danger", {
        name: "Terminate " + who, confirm: "Terminate " + who + "? Its process and those it started are stopped.",
      }));
    } else {
      cell.appendChild(actionForm(ACTION_PREFIX + "shell/" + id + "/purge", "Purge", "", { name: "Purge " + who }));
    }
    if (typeof shell.app_id === "string" && shell.app_id) {
      cell.appendChild(actionForm(ACTION_PREFIX + "app/" + encodeURIComponent(shell.app_id) + "/shutdown", "Stop app", "",
                                  { name: "Stop the app " + shell.app_id }));
    }
    return cell;
  }

  function renderShells() {
    const rows = Array.from(shells.values(), shellRow);
    $("#shells tbody").replaceChildren(...rows);
    $("#shell-count").textContent = String(rows.length);
    $("#no-shells").hidden = rows.length > 0;
  }

  function renderProcesses() {
    const rows = processes.map((entry) => {
      const row = document.createElement("tr");
      const actions = document.createElement("td");
      actions.className = "actions";
      actions.appendChild(
        actionForm(ACTION_PREFIX + "pid/" + encodeURIComponent(String(entry.pid)) + "/terminate", "Terminate", "danger", {
          name: "Terminate process " + entry.pid, confirm: "Terminate process " + entry.pid + "?",
        }),
      );
      row.append(textElement("td", entry.pid), textElement("td", commandText(entry.command)), actions);
      return row;
    });
    $("#processes tbody").replaceChildren(...rows);
    $("#processes-section").hidden = rows.length === 0;
  }

  function upsertShell(shell) {
    if (!isShell(shell)) return;
    shells.set(shell.id, shell);
    renderShells();
  }

  function removeShell(shellId) {
    if (typeof shellId !== "string") return;
    if (shells.delete(shellId)) renderShells();
  }

  // ---------------------------------------------------------------------------------------------
  // Form actions: the forms name paths under /zez/action/, which the hub does not serve; each
  // becomes a zez_request.

  function decodeSegment(segment) {
    try {
      return decodeURIComponent(segment);
    } catch (error) {
      return segment;
    }
  }

  // The request of an action path (without the prefix): [method, params], or null to send nothing.
  function actionRequest(path, form) {
    switch (path) {
      case "refresh":
        return ["zez.dashboard.refresh", {}];
      case "logs/purge":
        return ["zez.logs.truncate", {}];
      case "exited/purge":
        return ["zez.exited.purge", {}];
      case "shutdown": {
        const field = form.elements.namedItem("scope");
        const scope = field && typeof field.value === "string" ? field.value : "tree";
        if (scope !== "tree") throw new Error("Unsupported shutdown scope: " + scope);
        return ["zez.shutdown", { scope: "tree" }];
      }
    }
    const parts = path.split("/");
    if (parts.length !== 3) throw new Error("Unknown action: " + path);
    const [kind, rawTarget, verb] = parts;
    const target = decodeSegment(rawTarget);
    const route = kind + "/" + verb;
    if (route === "shell/terminate") return ["zez.shell.terminate", { shell_id: target }];
    if (route === "shell/purge") return ["zez.shell.purge", { shell_id: target }];
    if (route === "app/shutdown") return ["zez.app.shutdown", { app_id: target }];
    if (route === "pid/terminate") {
      if (!/^-?[0-9]+$/.test(target) || !Number.isSafeInteger(Number(target))) return null;
      return ["zez.pid.terminate", { pid: Number(target) }];
    }
    throw new Error("Unknown action: " + path);
  }

  async function runAction(path, form) {
    let call;
    try {
      call = actionRequest(path, form);
    } catch (error) {
      showMessage(errorText(error), "error");
      return;
    }
    if (!call) return;
    const [method, params] = call;
    try {
      const result = await request(method, params);
      if (method === "zez.dashboard.refresh") applyState(result && result.state);
      if (method === "zez.logs.truncate") reloadLogStreams();
      showMessage("", "info");
    } catch (error) {
      showMessage(errorText(error), "error");
    }
  }

  function onSubmit(event) {
    const form = event.target;
    if (!(form instanceof HTMLFormElement)) return;
    if (form.id === "log-input") {
      event.preventDefault();
      sendInput(form);
      return;
    }
    const action = form.getAttribute("action") || "";
    if (!action.startsWith(ACTION_PREFIX)) return;
    event.preventDefault();
    if (form.dataset.confirm && !window.confirm(form.dataset.confirm)) return;
    runAction(action.slice(ACTION_PREFIX.length), form);
  }

  // ---------------------------------------------------------------------------------------------
  // Log windows: pages of decoded log records read from the hub's window route.

  const log_projection_client = (function () {
    const LOG_WINDOW_RECORDS = 200;
    const LOG_WINDOW_SHIFT = 50;
    const MAX_PAGE_RECORDS = 1000;

    function windowUrl(shellId, stream, action, shown) {
      const newer = action === "newer";
      const query = new URLSearchParams();
      query.set("stream", stream);
      query.set("action", newer ? "current" : action);
      query.set("count", String(newer ? LOG_WINDOW_SHIFT + 1 : LOG_WINDOW_RECORDS));
      query.set("shift", String(LOG_WINDOW_SHIFT));
      const cursor = !shown ? 0 : newer ? Math.max(shown.start, shown.end - 1) : shown.start;
      query.set("current", String(cursor));
      if (shown) query.set("generation", shown.generation);
      return routePrefix() + "/api/framework_shells/logs/" + encodeURIComponent(shellId) + "/window?" + query;
    }

    // One read; {stale: true} on 409.
    async function readOnce(shellId, stream, action, shown) {
      const response = await fetch(windowUrl(shellId, stream, action, shown), { cache: "no-store" });
      let body = null;
      try {
        body = await response.json();
      } catch (error) {
        body = null;
      }
      if (response.status === 409) return { stale: true };
      if (!response.ok) {
        const text = body && typeof body.error === "string" ? body.error : "HTTP " + response.status;
        throw new Error("Log read failed: " + text);
      }
      const page = body && body.data;
      if (!page || typeof page !== "object" || !Array.isArray(page.records) || page.records.length > MAX_PAGE_RECORDS) {
        throw new Error("Log read failed: invalid window");
      }
      return { page: page };
    }

    // Reads a page relative to the shown window ("tail", "older" or "newer"). A stale window
    // (409) is read again from the tail; `restarted` then says the page replaces the window.
    async function read(shellId, stream, action, shown) {
      const first = await readOnce(shellId, stream, action, shown);
      if (!first.stale) return { page: first.page, restarted: false };
      const again = await readOnce(shellId, stream, "tail", null);
      if (again.stale) throw new Error("Log read failed: the log keeps changing");
      return { page: again.page, restarted: true };
    }

    // The shown window extended by an older or newer page of the same generation that touches
    // it, keeping at most LOG_WINDOW_RECORDS records on the side the page came from; otherwise
    // the page alone.
    function merge(shown, page) {
      if (!shown || page.generation !== shown.generation) return page;
      if (page.start > shown.end || shown.start > page.end) return page;
      let start = Math.min(shown.start, page.start);
      let end = Math.max(shown.end, page.end);
      let records = [];
      for (let i = start; i < end; i++) {
        const fromPage = i >= page.start && i < page.end;
        records.push(fromPage ? page.records[i - page.start] : shown.records[i - shown.start]);
      }
      if (records.length > LOG_WINDOW_RECORDS) {
        if (page.start < shown.start) {
          records = records.slice(0, LOG_WINDOW_RECORDS);
          end = start + LOG_WINDOW_RECORDS;
        } else {
          records = records.slice(records.length - LOG_WINDOW_RECORDS);
          start = end - LOG_WINDOW_RECORDS;
        }
      }
      return {
        generation: page.generation,
        start: start,
        end: end,
        total: page.total,
        at_start: start === 0,
        at_tail: end >= page.total,
        records: records,
        pending_bytes: page.pending_bytes,
      };
    }

    return { LOG_WINDOW_RECORDS, LOG_WINDOW_SHIFT, read, merge };
  })();

  // ---------------------------------------------------------------------------------------------
  // The log view of one shell: a pane per stream, each showing one window.

  const logView = { shellId: null, streams: {} };

  function streamView(stream) {
    const pane = document.querySelector('.log-pane[data-stream="' + stream + '"]');
    const view = {
      stream: stream,
      lines: pane.querySelector(".log-lines"),
      badge: pane.querySelector(".new-output"),
      window: null,
      renderedStart: 0,
      epoch: 0,
      queue: Promise.resolve(),
      busy: false,
      tailQueued: false,
    };
    view.lines.addEventListener("scroll", () => onScroll(view));
    return view;
  }

  function resetStream(view) {
    view.epoch += 1;
    view.window = null;
    view.tailQueued = false;
    view.lines.replaceChildren();
    view.badge.hidden = true;
  }

  function showLogError(error) {
    const node = $("#log-error");
    node.textContent = error ? errorText(error) : "";
    node.hidden = !error;
  }

  // Runs reads of one stream one after another; a read started for an earlier shell or window
  // is dropped when it ends.
  function enqueue(view, read) {
    const epoch = view.epoch;
    view.queue = view.queue.then(async () => {
      if (epoch !== view.epoch || logView.shellId === null) return;
      view.busy = true;
      try {
        await read(epoch);
        showLogError(null);
      } catch (error) {
        if (epoch === view.epoch) showLogError(error);
      } finally {
        view.busy = false;
      }
    });
  }

  function nearBottom(lines) {
    return lines.scrollHeight - lines.scrollTop - lines.clientHeight <= NEAR_EDGE_PX;
  }

  function following(view) {
    return !view.window || (view.window.at_tail && nearBottom(view.lines));
  }

  function recordText(record) {
    const text = record && typeof record.text === "string" ? record.text : "";
    return text.replace(/^\r?\n/, "").replace(/\r?\n$/, "");
  }

  // The first record in sight and how far its top is above the pane's top.
  function visibleAnchor(view) {
    const lines = view.lines;
    const nodes = lines.children;
    for (let i = 0; i < nodes.length; i++) {
      if (nodes[i].offsetTop + nodes[i].offsetHeight > lines.scrollTop) {
        return { record: view.renderedStart + i, offset: lines.scrollTop - nodes[i].offsetTop };
      }
    }
    return null;
  }

  // Shows the window; a merged page keeps the records in sight where they were, anything else
  // shows the end.
  function render(view, keepPlace) {
    const lines = view.lines;
    const anchor = keepPlace ? visibleAnchor(view) : null;
    const nodes = view.window.records.map((record) => {
      const node = textElement("div", recordText(record), "log-line");
      if (record && record.diagnostic) {
        node.classList.add("diagnostic");
        node.title = String(record.diagnostic);
      }
      return node;
    });
    lines.replaceChildren(...nodes);
    view.renderedStart = view.window.start;
    const kept = anchor && lines.children[anchor.record - view.window.start];
    lines.scrollTop = kept ? kept.offsetTop + anchor.offset : lines.scrollHeight;
  }

  function readTail(view) {
    if (view.tailQueued) return;
    view.tailQueued = true;
    enqueue(view, async (epoch) => {
      view.tailQueued = false;
      const shellId = logView.shellId;
      const { page } = await log_projection_client.read(shellId, view.stream, "tail", view.window);
      if (epoch !== view.epoch) return;
      view.window = page;
      view.badge.hidden = true;
      render(view, false);
    });
  }

  function readPage(view, direction) {
    enqueue(view, async (epoch) => {
      const shellId = logView.shellId;
      const { page, restarted } = await log_projection_client.read(shellId, view.stream, direction, view.window);
      if (epoch !== view.epoch) return;
      view.window = restarted ? page : log_projection_client.merge(view.window, page);
      render(view, !restarted);
    });
  }

  function onScroll(view) {
    if (view.busy || !view.window || logView.shellId === null) return;
    if (view.lines.scrollTop <= NEAR_EDGE_PX && !view.window.at_start) {
      readPage(view, "older");
    } else if (nearBottom(view.lines)) {
      if (!view.window.at_tail) readPage(view, "newer");
      else if (!view.badge.hidden) readTail(view);
    }
  }

  function onChunk(view) {
    if (following(view)) readTail(view);
    else view.badge.hidden = false;
  }

  function reloadLogStreams(streams) {
    if (logView.shellId === null) return;
    for (const stream of streams || ["stdout", "stderr"]) {
      const view = logView.streams[stream];
      resetStream(view);
      readTail(view);
    }
  }

  function setUrlLog(shellId) {
    const url = new URL(window.location.href);
    if (shellId === null) url.searchParams.delete("log");
    else url.searchParams.set("log", shellId);
    window.history.replaceState(window.history.state, "", url);
  }

  function markSelectedRow() {
    for (const row of document.querySelectorAll("#shells tbody tr")) {
      row.classList.toggle("selected", row.dataset.shellId === logView.shellId);
    }
  }

  function openLog(shellId) {
    logView.shellId = shellId;
    $("#log-shell").textContent = shellId;
    $("#log-metadata").textContent = "";
    $("#log-view").hidden = false;
    showLogError(null);
    for (const view of Object.values(logView.streams)) resetStream(view);
    setUrlLog(shellId);
    markSelectedRow();
    if (socket && socket.connected) followLog();
  }

  // Follows the open shell on the hub, then reads both tails.
  async function followLog() {
    const shellId = logView.shellId;
    try {
      await request("zez.logs.open", { shell_id: shellId, projection: true });
    } catch (error) {
      if (logView.shellId === shellId) showLogError(error);
    }
    if (logView.shellId === shellId) reloadLogStreams();
  }

  function closeLog() {
    const shellId = logView.shellId;
    if (shellId === null) return;
    logView.shellId = null;
    for (const view of Object.values(logView.streams)) resetStream(view);
    $("#log-view").hidden = true;
    setUrlLog(null);
    markSelectedRow();
    if (socket && socket.connected) {
      request("zez.logs.close", { shell_id: shellId }).catch((error) => showMessage(errorText(error), "error"));
    }
  }

  async function sendInput(form) {
    const shellId = logView.shellId;
    if (shellId === null) return;
    const field = form.elements.namedItem("data");
    const params = {
      shell_id: shellId,
      data: field.value,
      append_newline: form.elements.namedItem("append_newline").checked,
    };
    try {
      await request("zez.shell.input", params);
      field.value = "";
    } catch (error) {
      showLogError(error);
    }
  }

  // ---------------------------------------------------------------------------------------------
  // Notifications.

  function streamsOf(params) {
    return params.stream === "stdout" || params.stream === "stderr" ? [params.stream] : ["stdout", "stderr"];
  }

  function onNotification(message) {
    if (!message || typeof message !== "object" || typeof message.method !== "string") return;
    const params = message.params && typeof message.params === "object" ? message.params : {};
    const forOpenLog = logView.shellId !== null && params.shell_id === logView.shellId;
    switch (message.method) {
      case "zez.shell.spawned":
      case "zez.shell.updated":
      case "zez.shell.exited":
        upsertShell(params.shell);
        break;
      case "zez.shell.removed":
        removeShell(params.shell_id);
        break;
      case "zez.error":
        showMessage(typeof params.message === "string" ? params.message : "Error", "error");
        break;
      case "zez.logs.initial":
        if (forOpenLog) reloadLogStreams();
        break;
      case "zez.logs.chunk":
        if (forOpenLog && (params.stream === "stdout" || params.stream === "stderr")) {
          onChunk(logView.streams[params.stream]);
        }
        break;
      case "zez.logs.reset":
        if (forOpenLog) reloadLogStreams(streamsOf(params));
        break;
      case "zez.logs.io_metadata":
        if (forOpenLog) {
          const entries = Array.isArray(params.io_metadata) ? params.io_metadata.length : 0;
          $("#log-metadata").textContent = "I/O metadata: " + entries + " entries";
        }
        break;
    }
  }

  // ---------------------------------------------------------------------------------------------

  async function start() {
    logView.streams = { stdout: streamView("stdout"), stderr: streamView("stderr") };
    document.addEventListener("submit", onSubmit);
    $("#log-close").addEventListener("click", closeLog);
    const initial = new URLSearchParams(window.location.search).get("log");
    if (initial !== null && initial !== "") openLog(initial);
    let io;
    try {
      io = await loadSocketIo();
    } catch (error) {
      setConnection("disconnected");
      showMessage(errorText(error), "error");
      return;
    }
    connect(io);
    startConsoleBridge(io);
  }

  start();
})();
