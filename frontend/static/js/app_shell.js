// The shell around one app: names the app; the app's own front end mounts into #app-root.
(function () {
  const id = window.ZOV_APP_ID;
  document.getElementById("app-title").textContent = id;
  document.title = id + " · zov";
  const root = document.getElementById("app-root");
  root.dataset.appId = id;
  root.dataset.wsOrigin = window.ZOV_WS_ORIGIN || "";
})();
