// Registers the service worker, which keeps this page's files for a reload while the server is away,
// and asks it to keep this page too unless it loaded the page (it kept it then). Nothing of it is
// shown: it is no concern of the person using the page.
(function () {
  if (!("serviceWorker" in navigator)) return;
  const loadedBy = navigator.serviceWorker.controller;
  navigator.serviceWorker.register("/sw.js")
    .then(() => navigator.serviceWorker.ready)
    .then((registration) => {
      if (registration.active && registration.active !== loadedBy) registration.active.postMessage({ keep: location.pathname + location.search });
    })
    .catch((error) => console.warn("the service worker did not register:", error));
})();
