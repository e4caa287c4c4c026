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
      const link = document.createElement("a");
      link.href = "/app/" + encodeURIComponent(app.id);
      link.textContent = app.name || app.id;
      item.append(link);
      list.append(item);
    }
  }

  // The app descriptors, a bare JSON array.
  fetch("/api/apps")
    .then((r) => (r.ok ? r.json() : []))
    .then((apps) => renderApps(Array.isArray(apps) ? apps : []))
    .catch(() => renderApps([]));

  fetch("/api/editor_version")
    .then((r) => (r.ok ? r.text() : "unavailable"))
    .then((v) => text("editor-version", v))
    .catch(() => text("editor-version", "unavailable"));

  fetch("/api/health")
    .then((r) => r.json())
    .then((h) => text("server-version", (h.data && h.data.version) || h.version || "running"))
    .catch(() => text("server-version", "unavailable"));
})();
