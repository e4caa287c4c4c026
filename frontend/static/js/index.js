// The index page: the apps the server knows, followed live on the apps WebSocket (running state,
// readiness and why it failed), each opened, started or quit from here; a reload of the catalog; and
// the server's identity.
(function () {
  const { el, body, failure, gate, serverFetch } = window.ZovPage;
  const AWAY = "Not connected to the server; trying again…";
  const list = document.getElementById("apps");
  const connection = document.getElementById("apps-connection");
  const message = document.getElementById("apps-message");
  const reloadButton = document.getElementById("apps-reload");
  const text = (id, value) => { document.getElementById(id).textContent = value; };

  // The rows by app id, kept across snapshots so that a control being used stays where it is.
  const rows = new Map();
  // The catalog entries by app id, as the last snapshot and the events since have them.
  let entries = new Map();
  // What the page says beside an app after asking something of it, by app id: { text, pending }.
  const notes = new Map();

  const api = (path) => "/api/apps/" + path;

  function reasonOf(readiness) {
    for (const key of ["error", "message", "detail", "reason"]) {
      if (typeof readiness[key] === "string" && readiness[key]) return readiness[key];
    }
    return "";
  }

  // The state a person reads: whether the worker runs and, while it does, whether it is ready.
  function stateOf(entry) {
    const readiness = entry.readiness && typeof entry.readiness === "object" ? entry.readiness : null;
    const status = readiness ? String(readiness.status || "") : "";
    if (status === "error") return { label: (entry.running ? "running" : "stopped") + " · failed", reason: reasonOf(readiness) };
    if (!entry.running) return { label: "stopped", reason: "" };
    return { label: status ? "running · " + status : "running", reason: "" };
  }

  function row(id) {
    let item = rows.get(id);
    if (item) return item;
    const link = el("a", { className: "app-name", on: { click: (event) => {
      event.preventDefault();
      openApp(id);
    } } });
    const start = el("button", { className: "app-start", text: "Start", attrs: { type: "button" },
                                 on: { click: () => act(id, "start", "starting…") } });
    const quit = el("button", { className: "app-quit", text: "Quit", attrs: { type: "button" },
                                on: { click: () => act(id, "quit", "quitting…") } });
    item = el("li", { attrs: { "data-app-id": id } },
              el("span", { className: "app-main" }, link, el("span", { className: "app-state" }),
                 el("span", { className: "app-note muted" })),
              el("span", { className: "app-actions" }, start, quit));
    item.dataset.appId = id;
    rows.set(id, item);
    return item;
  }

  function update(item, entry) {
    const name = entry.name || entry.id;
    const link = item.querySelector(".app-name");
    link.textContent = name;
    link.href = typeof entry.launch_url === "string" ? entry.launch_url : "/app/" + encodeURIComponent(entry.id);
    link.title = entry.description || "";
    const { label, reason } = stateOf(entry);
    item.dataset.running = String(entry.running === true);
    item.dataset.readiness = (entry.readiness && entry.readiness.status) || "";
    item.querySelector(".app-state").textContent = label;
    const note = notes.get(entry.id);
    item.querySelector(".app-note").textContent = note ? " " + note.text : reason ? " failed: " + reason : "";
    const start = item.querySelector(".app-start");
    const quit = item.querySelector(".app-quit");
    start.setAttribute("aria-label", "Start " + name);
    quit.setAttribute("aria-label", "Quit " + name);
    const busy = Boolean(note && note.pending);
    start.disabled = busy || entry.running === true;
    quit.disabled = busy || entry.running !== true;
  }

  function render() {
    if (!entries.size) {
      rows.clear();
      list.replaceChildren(el("li", { className: "muted", text: "No apps available." }));
      return;
    }
    for (const id of rows.keys()) if (!entries.has(id)) rows.delete(id);
    const items = [];
    for (const entry of entries.values()) {
      const item = row(entry.id);
      update(item, entry);
      items.push(item);
    }
    // Moved only where the order changed: a row being clicked is left in place.
    let at = list.firstChild;
    for (const item of items) {
      if (item === at) {
        at = at.nextSibling;
      } else {
        list.insertBefore(item, at);
      }
    }
    while (at) {
      const next = at.nextSibling;
      at.remove();
      at = next;
    }
  }

  function snapshot(payload) {
    const catalog = payload && Array.isArray(payload.catalog) ? payload.catalog : [];
    entries = new Map(catalog.filter((entry) => entry && typeof entry.id === "string").map((entry) => [entry.id, entry]));
    render();
  }

  function changed(id, change) {
    const entry = entries.get(id);
    if (!entry) return;
    entries.set(id, { ...entry, ...change });
    render();
  }

  function note(id, text, pending = false) {
    if (text) notes.set(id, { text, pending });
    else notes.delete(id);
    render();
  }

  // The start and the quit only ask: what happens then reaches the page on the stream. An app with
  // nothing to start says so in the answer's message.
  async function act(id, action, pending) {
    note(id, pending, true);
    try {
      const reply = await serverFetch(api(encodeURIComponent(id) + "/" + action), { method: "POST" });
      const answer = await body(reply);
      if (!reply.ok || !answer || answer.ok === false) {
        note(id, failure(answer, action + " failed (" + reply.status + ")"));
      } else {
        const said = action === "start" && answer.data && !answer.data.shell_id && answer.data.message;
        note(id, typeof said === "string" ? said : "");
      }
    } catch (error) {
      note(id, error.message);
    }
  }

  async function openApp(id) {
    note(id, "opening…", true);
    const why = await window.ZovPage.openApp(id);
    if (why !== null) note(id, why);
  }

  reloadButton.addEventListener("click", async () => {
    reloadButton.disabled = true;
    message.textContent = "Reloading the app catalog…";
    try {
      const reply = await serverFetch(api("reload"), { method: "POST" });
      const answer = await body(reply);
      message.textContent = reply.ok && answer && answer.ok !== false && answer.data
        ? "Catalog reloaded: " + answer.data.count + (answer.data.count === 1 ? " app." : " apps.")
        : "The catalog was not reloaded: " + failure(answer, "status " + reply.status);
    } catch (error) {
      message.textContent = "The catalog was not reloaded: " + error.message;
    } finally {
      reloadButton.disabled = false;
    }
  });

  // Every (re)connection starts with a snapshot; each change after it comes as its event, and a
  // client that fell behind is sent a fresh snapshot. The socket is made again only once what answers
  // has proved it is the server: it carries the token's cookie.
  function follow() {
    const socket = new WebSocket(location.origin.replace(/^http/, "ws") + "/ws/apps");
    socket.addEventListener("open", () => { connection.textContent = ""; });
    socket.addEventListener("message", (event) => {
      let item;
      try {
        item = JSON.parse(event.data);
      } catch {
        return;
      }
      const payload = item && item.payload;
      if (!payload || typeof payload !== "object") return;
      if (item.type === "apps_snapshot" || item.type === "catalog_snapshot") {
        snapshot(payload);
      } else if (item.type === "app_running_changed") {
        const change = { running: payload.running === true };
        // A quit forgets the app's readiness.
        if (payload.event_type === "quit") change.readiness = null;
        changed(payload.app_id, change);
      } else if (item.type === "app_readiness_changed") {
        changed(payload.app_id, { readiness: payload.readiness });
      }
    });
    socket.addEventListener("close", () => {
      connection.textContent = AWAY;
      gate.then((check) => {
        check.distrust();
        check.whenProven(follow);
      });
    });
  }
  // While the socket waits for the server: whether anything answers at the address, and what.
  gate.then((check) => check.onState((state) => {
    if (state !== "ours") connection.textContent = state === "other" ? check.OTHER_ANSWERS : AWAY;
  }));
  follow();

  serverFetch("/api/editor_version")
    .then((r) => (r.ok ? r.text() : "unavailable"))
    .then((v) => text("editor-version", v))
    .catch(() => text("editor-version", "unavailable"));

  serverFetch("/api/health")
    .then((r) => r.json())
    .then((h) => text("server-version", (h.data && h.data.version) || h.version || "running"))
    .catch(() => text("server-version", "unavailable"));
})();
