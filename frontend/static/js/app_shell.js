// The shell around one app: names the app and, for an app with a back end, opens it, follows its
// readiness on the apps event stream and shows the page its worker serves; a worker that stops is
// shown with a way to start it again.
(function () {
  const id = window.ZOV_APP_ID;
  document.getElementById("app-title").textContent = id;
  document.title = id + " · zov";
  const root = document.getElementById("app-root");
  root.dataset.appId = id;
  root.dataset.wsOrigin = window.ZOV_WS_ORIGIN || "";

  const status = document.getElementById("app-status");
  const startButton = document.getElementById("app-start");
  const base = "/api/apps/" + encodeURIComponent(id);
  // Every worker serves its own front end under /static/ of its proxied root.
  const pageUrl = "/api/app/" + encodeURIComponent(id) + "/static/index.html";
  let frame = null;
  let shellId = null;

  function show(state, text) {
    root.dataset.appState = state;
    status.textContent = text;
    startButton.hidden = state !== "stopped" && state !== "failed";
  }

  function mount() {
    if (frame) return;
    frame = document.createElement("iframe");
    frame.className = "app-frame";
    frame.title = id;
    frame.src = pageUrl;
    root.append(frame);
  }

  function unmount() {
    // The page's sockets go with it, so nothing retries against a worker that is gone.
    if (frame) frame.remove();
    frame = null;
  }

  function failureText(body, fallback) {
    const error = body && body.error;
    if (typeof error === "string") return error;
    if (error && typeof error.message === "string") return error.message;
    if (body && typeof body.detail === "string") return body.detail;
    return fallback;
  }

  function applyReadiness(readiness) {
    if (!readiness || typeof readiness !== "object") return;
    const state = String(readiness.status || "");
    if (state === "ready" && (!shellId || !readiness.shell_id || readiness.shell_id === shellId)) {
      show("ready", "");
      mount();
    } else if (state === "starting") {
      if (readiness.shell_id) shellId = readiness.shell_id;
      unmount();
      show("starting", "starting…");
    } else if (state === "stopped") {
      unmount();
      show("stopped", "stopped");
    } else if (state) {
      unmount();
      show("failed", "failed: " + (readiness.error || readiness.message || readiness.detail || state));
    }
  }

  async function open() {
    show("starting", "starting…");
    try {
      const reply = await fetch(base + "/open", { method: "POST", headers: { "Content-Type": "application/json" },
                                                  body: "{}" });
      const body = await reply.json().catch(() => null);
      if (!reply.ok || !body || body.ok === false) {
        show("failed", "failed: " + failureText(body, "the app could not be started (" + reply.status + ")"));
        return;
      }
      const info = (body.data && body.data.app_info) || {};
      if (info.readiness && info.readiness.shell_id) shellId = info.readiness.shell_id;
      const readiness = await fetch(base + "/readiness").then((r) => r.json()).catch(() => null);
      if (readiness && readiness.data) applyReadiness(readiness.data);
    } catch (error) {
      show("failed", "failed: " + error.message);
    }
  }

  function follow() {
    const events = new EventSource("/api/apps/events?app_id=" + encodeURIComponent(id));
    events.addEventListener("app_readiness_changed", (event) => {
      const payload = JSON.parse(event.data);
      if (payload.app_id === id) applyReadiness(payload.readiness);
    });
    events.addEventListener("app_running_changed", (event) => {
      const payload = JSON.parse(event.data);
      if (payload.app_id !== id) return;
      if (payload.running === false) {
        shellId = null;
        unmount();
        show("stopped", "stopped");
      } else if (payload.shell_id && payload.shell_id !== shellId && payload.event_type === "zez_shell_spawned") {
        shellId = payload.shell_id;
        unmount();
        show("starting", "starting…");
      }
    });
  }

  startButton.addEventListener("click", () => { open(); });
  fetch("/api/apps/catalog").then((r) => r.json()).then((catalog) => {
    const entry = ((catalog && catalog.data) || []).find((app) => app.id === id);
    if (entry && entry.backend_required) {
      follow();
      open();
    }
  }).catch(() => {});
})();
