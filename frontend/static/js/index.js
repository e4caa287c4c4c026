// The index page: the apps the server knows and the server's identity.
(function () {
  const text = (id, value) => { document.getElementById(id).textContent = value; };

  function renderApps(apps) {
    const list = document.getElementById("apps");
    list.replaceChildren();
    if (!apps.length) {
      const empty = document.createElement("li");
      empty.className = "muted";
      empty.textContent = "No apps available.";
      list.append(empty);
      return;
    }
    for (const app of apps) {
      const item = document.createElement("li");
      item.dataset.appId = app.id;
      const link = document.createElement("a");
      link.href = "/app/" + encodeURIComponent(app.id);
      link.textContent = app.name || app.id;
      link.addEventListener("click", (event) => {
        event.preventDefault();
        openApp(app.id, link, item);
      });
      item.append(link);
      list.append(item);
    }
  }

  function noteOf(item) {
    const note = item.querySelector(".app-note") || document.createElement("span");
    note.className = "app-note muted";
    item.append(note);
    return note;
  }

  // An app whose worker ended before it was ready (its page then sends the browser back here) says
  // why beside its name.
  function showFailedStarts(catalog) {
    const items = document.querySelectorAll("#apps li[data-app-id]");
    for (const entry of catalog) {
      const readiness = entry && entry.readiness;
      if (!readiness || readiness.status !== "error" || typeof readiness.error !== "string") continue;
      const item = Array.from(items).find((each) => each.dataset.appId === entry.id);
      if (item) noteOf(item).textContent = " failed: " + readiness.error;
    }
  }

  // An app's page is served while its back end runs, so the app is opened (started) first.
  function openApp(id, link, item) {
    const note = noteOf(item);
    note.textContent = " opening…";
    fetch("/api/apps/" + encodeURIComponent(id) + "/open", { method: "POST", headers: { "Content-Type": "application/json" },
                                                           body: "{}" })
      .then((r) => r.json().then((body) => ({ ok: r.ok, body })))
      .then(({ ok, body }) => {
        if (ok && body && body.ok !== false && body.data && body.data.url) {
          location.assign(body.data.url);
          return;
        }
        const error = body && body.error;
        note.textContent = " " + ((error && (error.message || error)) || "could not be opened");
      })
      .catch((error) => { note.textContent = " " + error.message; });
  }

  // The app descriptors, a bare JSON array; then the catalog's readiness.
  fetch("/api/apps")
    .then((r) => (r.ok ? r.json() : []))
    .then((apps) => renderApps(Array.isArray(apps) ? apps : []))
    .catch(() => renderApps([]))
    .then(() => fetch("/api/apps/catalog"))
    .then((r) => (r.ok ? r.json() : null))
    .then((catalog) => showFailedStarts((catalog && Array.isArray(catalog.data) && catalog.data) || []))
    .catch(() => {});

  fetch("/api/editor_version")
    .then((r) => (r.ok ? r.text() : "unavailable"))
    .then((v) => text("editor-version", v))
    .catch(() => text("editor-version", "unavailable"));

  fetch("/api/health")
    .then((r) => r.json())
    .then((h) => text("server-version", (h.data && h.data.version) || h.version || "running"))
    .catch(() => text("server-version", "unavailable"));
})();
