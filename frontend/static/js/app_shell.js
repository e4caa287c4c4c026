// The shell around one app: names the app and, for an app with a back end, opens (starts) it, follows
// its readiness on the apps event stream and shows the page its worker serves. The page stays while
// its worker or the server is away, so it keeps what it shows: the shell tells it when the worker is
// gone and when it is ready again. A worker that dies is started again once by itself; a second
// death within a minute offers "Start again". A server that comes back gets the app started again.
// Opened by another page (the server says so: a preview's popup, say), the shell does none of this
// until the person asks with "Start".
// An app that is a proxy shell is shown under its proxy prefix, from its start page, once its health
// check answers.
(function () {
  const { failure, gate, serverFetch } = window.ZovPage;
  const id = window.ZOV_APP_ID;
  const RESTART_WINDOW_MS = 60_000;
  const RETRY_MS = 1000;
  const AWAY = "The server is not reachable; waiting for it…";
  const SIGNALS = { 1: "SIGHUP", 2: "SIGINT", 6: "SIGABRT", 9: "SIGKILL", 11: "SIGSEGV", 13: "SIGPIPE", 15: "SIGTERM" };
  document.getElementById("app-title").textContent = id;
  document.title = id + " · zov";
  const root = document.getElementById("app-root");
  root.dataset.appId = id;
  root.dataset.wsOrigin = window.ZOV_WS_ORIGIN || "";

  const status = document.getElementById("app-status");
  const startButton = document.getElementById("app-start");
  const base = "/api/apps/" + encodeURIComponent(id);
  // Every worker serves its own front end under /static/ of its proxied root; a proxy shell's page is
  // its start page under its proxy prefix (the descriptor's `start_url`).
  let pageUrl = "/api/app/" + encodeURIComponent(id) + "/static/index.html";
  // The proxy shell's descriptor, for an app that is one.
  let proxyShell = null;
  let waitingForHealth = false;
  let frame = null;
  // Whether the first snapshot's open was sent (a page the server found ready is shown before it).
  let opened = false;
  let shellId = null;
  let opening = null;
  // Readiness events seen: an answer asked for before the latest of them is older than it.
  let readinessEvents = 0;
  let offline = false;
  // When the worker died unasked, within the last minute.
  let deaths = [];

  // Whether the shell waits for the person's word before it follows or starts the app.
  let held = window.ZOV_START_ON_LOAD === false;

  function show(state, text) {
    root.dataset.appState = state;
    status.textContent = text;
    startButton.hidden = state !== "stopped" && state !== "failed" && state !== "held";
    startButton.textContent = state === "held" ? "Start" : "Start again";
  }

  // The page inside learns whether its worker is there: "down" holds its connections, "ready" makes
  // them again at once; `why` is the shell's state ("stopped" waits for the person's Start again).
  function tellPage(state, why = state) {
    if (frame && frame.contentWindow) frame.contentWindow.postMessage({ type: "zov-app-state", state, why }, location.origin);
  }

  // The page takes the keyboard each time it loads, unless the person has put it elsewhere in the
  // shell meanwhile: its keys would otherwise reach it only after Tabs through the header.
  function adopt(made) {
    frame = made;
    frame.title = id;
    frame.addEventListener("load", () => {
      if (document.activeElement === document.body) frame.focus();
    });
  }

  function ready() {
    show("ready", "");
    if (frame) {
      tellPage("ready");
      return;
    }
    const made = document.createElement("iframe");
    made.className = "app-frame";
    made.src = pageUrl;
    adopt(made);
    root.append(made);
  }

  function away(state, text) {
    tellPage("down", state);
    show(state, text);
  }

  // A proxy shell reports no readiness: it is ready once its health check answers. Asked again every
  // second while the app is starting.
  async function untilHealthy() {
    if (waitingForHealth) return;
    waitingForHealth = true;
    try {
      while (root.dataset.appState === "starting" || root.dataset.appState === "restarting") {
        const reply = await serverFetch(proxyShell.health_url, { cache: "no-store" }).catch(() => null);
        if (reply && reply.ok) {
          ready();
          return;
        }
        await new Promise((resolve) => setTimeout(resolve, RETRY_MS));
      }
    } finally {
      waitingForHealth = false;
    }
  }

  async function describeProxyShell() {
    const reply = await serverFetch(base + "/proxy_shell");
    const body = await reply.json().catch(() => null);
    if (!reply.ok || !body || typeof body.start_url !== "string" || typeof body.health_url !== "string") {
      throw new Error(failure(body, "its proxy shell is not described (" + reply.status + ")"));
    }
    proxyShell = body;
    pageUrl = body.start_url;
  }

  // How a worker ended, from the app event of its exit.
  function howItEnded(event) {
    if (Number.isInteger(event.exit_signal)) {
      const name = SIGNALS[event.exit_signal];
      return "killed by signal " + event.exit_signal + (name ? " (" + name + ")" : "");
    }
    if (Number.isInteger(event.exit_code)) return "exit code " + event.exit_code;
    return "";
  }

  function applyReadiness(readiness) {
    if (!readiness || typeof readiness !== "object") return;
    const state = String(readiness.status || "");
    if (state === "ready" && (!shellId || !readiness.shell_id || readiness.shell_id === shellId)) {
      ready();
    } else if (state === "starting") {
      if (readiness.shell_id) shellId = readiness.shell_id;
      away("starting", "starting…");
    } else if (state === "stopped") {
      away("stopped", "stopped");
    } else if (state) {
      away("failed", "failed: " + (readiness.error || readiness.message || readiness.detail || state));
    }
  }

  // A worker that ended unasked after it was ready: started again once; twice within a minute waits
  // for the user, as does one that ended before it was ready (it would fail the same way again).
  function died(event) {
    shellId = null;
    const why = howItEnded(event);
    const stopped = "stopped" + (why ? ": " + why : "");
    const wasReady = root.dataset.appState === "ready";
    const now = Date.now();
    deaths = deaths.filter((at) => now - at < RESTART_WINDOW_MS);
    deaths.push(now);
    if (!wasReady) {
      away("stopped", stopped + ".");
    } else if (deaths.length > 1) {
      away("stopped", stopped + ". It stopped twice within a minute.");
    } else {
      away("restarting", stopped + "; starting it again…");
      open({ keepStatus: true });
    }
  }

  function open({ keepStatus = false } = {}) {
    if (opening) return opening;
    if (!keepStatus) away("starting", "starting…");
    opening = (async () => {
      try {
        const reply = await serverFetch(base + "/open", { method: "POST",
                                                          headers: { "Content-Type": "application/json" }, body: "{}" });
        const body = await reply.json().catch(() => null);
        if (!reply.ok || !body || body.ok === false) {
          away("failed", "failed: " + failure(body, "the app could not be started (" + reply.status + ")"));
          return;
        }
        const info = (body.data && body.data.app_info) || {};
        if (info.readiness && info.readiness.shell_id) shellId = info.readiness.shell_id;
        if (proxyShell) {
          untilHealthy();
          return;
        }
        const seen = readinessEvents;
        const readiness = await serverFetch(base + "/readiness").then((r) => r.json()).catch(() => null);
        if (readiness && readiness.data && seen === readinessEvents) applyReadiness(readiness.data);
      } catch {
        // The server is away: the event stream says when it is back.
        serverGone();
      } finally {
        opening = null;
      }
    })();
    return opening;
  }

  function serverGone() {
    if (offline) return;
    offline = true;
    // A server that comes back starts afresh: what happened to the worker before does not count.
    deaths = [];
    shellId = null;
    // A page shown on this document's word before the stream's first snapshot came is made again when
    // the server is back: a document kept for a reload while the server is away says what was so
    // when it was kept, and its app's page could not load.
    if (frame && !opened) {
      frame.remove();
      frame = null;
    }
    away("offline", AWAY);
  }

  // The first item of every (re)connection of the stream: the app's state now, and the app's
  // descriptor, which says whether it is a proxy shell.
  async function snapshot(payload) {
    const entry = ((payload && payload.catalog) || []).find((app) => app.id === id);
    const descriptor = payload && payload.app_bootstrap && payload.app_bootstrap.app;
    const isProxyShell = Boolean(descriptor && descriptor.proxy_shell);
    if (!entry || (!entry.backend_required && !isProxyShell)) return;
    if (entry.name) document.getElementById("app-title").textContent = entry.name;
    if (isProxyShell && !proxyShell) {
      try {
        await describeProxyShell();
      } catch (error) {
        away("failed", "failed: " + error.message);
        return;
      }
    }
    const back = offline;
    offline = false;
    if ((!frame || !opened) && !back) {
      // A worker ready already shows its page at once; the open, which finds it running, goes along.
      opened = true;
      if (!frame && entry.running && entry.readiness && entry.readiness.status === "ready") ready();
      open({ keepStatus: Boolean(frame) });
    } else if (!entry.running) {
      open();
    } else if (proxyShell) {
      away("starting", "starting…");
      untilHealthy();
    } else if (entry.readiness) {
      applyReadiness(entry.readiness);
    }
  }

  function follow() {
    const events = new EventSource("/api/apps/events?app_id=" + encodeURIComponent(id));
    events.addEventListener("apps_snapshot", (event) => snapshot(JSON.parse(event.data)));
    // The stream is made again once the server answers, sooner than the browser's own retry would,
    // and also after an answer that was no stream; but only once what answers has proved it is the
    // server: the stream carries the token's cookie.
    events.addEventListener("error", () => {
      events.close();
      serverGone();
      gate.then((check) => {
        check.distrust();
        check.whenProven(follow);
      });
    });
    events.addEventListener("app_readiness_changed", (event) => {
      const payload = JSON.parse(event.data);
      if (payload.app_id !== id) return;
      readinessEvents += 1;
      applyReadiness(payload.readiness);
    });
    events.addEventListener("app_running_changed", (event) => {
      const payload = JSON.parse(event.data);
      if (payload.app_id !== id) return;
      if (payload.running === false) {
        if (payload.event_type === "quit") {
          shellId = null;
          away("stopped", "stopped");
        } else if (payload.event_type === "zez_shell_exited" && (!shellId || payload.shell_id === null ||
                                                                   payload.shell_id === shellId)) {
          died(payload);
        }
      } else if (payload.shell_id && payload.shell_id !== shellId && payload.event_type === "zez_shell_spawned") {
        shellId = payload.shell_id;
        away("starting", "starting…");
        if (proxyShell) untilHealthy();
      }
    });
  }

  // The page inside names itself (its project, for the code app): the window's title follows; and
  // its colour theme: the header above it takes the theme's colours.
  const colour = (value) => (typeof value === "string" && /^#[0-9a-f]{3,8}$/i.test(value) ? value : null);
  window.addEventListener("message", (event) => {
    if (event.origin !== location.origin || !frame || event.source !== frame.contentWindow) return;
    const message = event.data;
    if (message && message.type === "zov-title" && typeof message.title === "string") document.title = message.title;
    if (message && message.type === "zov-theme" && (message.kind === "dark" || message.kind === "light")) {
      const root = document.documentElement.style;
      root.setProperty("color-scheme", message.kind);
      root.setProperty("--shell-bg", colour(message.background) || "Canvas");
      root.setProperty("--shell-fg", colour(message.foreground) || "CanvasText");
      if (colour(message.link)) root.setProperty("--accent", message.link);
    }
  });

  startButton.addEventListener("click", () => {
    deaths = [];
    // The button goes as the app starts: the keyboard goes back into the page it came from, where what
    // is typed next belongs, not to the shell's empty document (the page puts it where it was).
    if (frame) {
      frame.focus();
      try {
        frame.contentWindow.dispatchEvent(new frame.contentWindow.Event("zov-keyboard-back"));
      } catch {
        // A page of another origin keeps its keyboard itself.
      }
    }
    if (!held) {
      open();
      return;
    }
    // What the page does when the person opens it here, from the state it starts in.
    held = false;
    delete root.dataset.appState;
    status.textContent = "";
    startButton.hidden = true;
    follow();
  });
  // The server found the app's worker ready as it served this page and put the app's page in it, which
  // started loading with the shell, beside the stream's first snapshot rather than after it.
  const served = root.querySelector("iframe.app-frame");
  if (served) {
    adopt(served);
    show("ready", "");
  }
  // While the stream waits for the server: whether anything answers at the address, and what.
  gate.then((check) => check.onState((state) => {
    if (state !== "ours" && offline) show("offline", state === "other" ? check.OTHER_ANSWERS : AWAY);
  }));
  if (held) show("held", "Opened by another page: " + id + " starts only when you ask.");
  else follow();
})();
