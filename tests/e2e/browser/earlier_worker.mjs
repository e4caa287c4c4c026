// A browser that registered the service worker of an earlier version, which kept the pages it
// served, and what becomes of it: at the browser's next check of the worker's script (the server
// now serves the shipped one), and at the next load of a page of the workbench.
//   node earlier_worker.mjs <index url> <the served sw.js file> <the shipped sw.js file>
// Prints one JSON line with the registrations and kept pages after each.
import { copyFileSync, writeFileSync } from "node:fs";
import { launchChromium } from "./chromium.mjs";

const [indexUrl, served, shipped] = process.argv.slice(2);
const WAIT = 60_000;
const EARLIER = `
self.addEventListener("install", (event) => event.waitUntil(caches.open("zov-pages-1").then((cache) => cache.add("/"))
  .then(() => self.skipWaiting())));
self.addEventListener("activate", (event) => event.waitUntil(self.clients.claim()));
self.addEventListener("fetch", (event) => event.respondWith(fetch(event.request).catch(() => caches.match(event.request))));
`;

async function until(check, what) {
  const deadline = Date.now() + WAIT;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error("timed out waiting for " + (typeof what === "function" ? await what() : what));
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}

// The scopes registered and the names of the caches of the address.
const held = (page) => page.evaluate(async () => ({
  registrations: (await navigator.serviceWorker.getRegistrations()).map((each) => each.scope),
  caches: await caches.keys(),
}));
const gone = (page) => until(async () => {
  const now = await held(page);
  return now.registrations.length === 0 && now.caches.length === 0 && now;
}, async () => "the earlier worker to go, not " + JSON.stringify(await held(page)));

async function registerEarlier(page) {
  writeFileSync(served, EARLIER);
  return page.evaluate(async () => {
    const registration = await navigator.serviceWorker.register("/sw.js");
    const worker = registration.installing || registration.waiting || registration.active;
    while (worker.state !== "activated") await new Promise((resolve) => worker.addEventListener("statechange", resolve, { once: true }));
    return { scope: registration.scope, kept: await caches.keys() };
  });
}

const browser = await launchChromium();
const seen = {};
try {
  const opened = async () => {
    const page = await (await browser.newContext()).newPage();
    await page.goto(indexUrl);
    await page.waitForLoadState("load");
    return page;
  };
  const checked = await opened();
  seen.registered = await registerEarlier(checked);
  // The browser checks the script and gets the shipped one.
  copyFileSync(shipped, served);
  await checked.evaluate(async () => (await navigator.serviceWorker.getRegistration()).update().catch(() => {}));
  seen.afterCheck = await gone(checked);
  // In another browser profile, the script still the earlier one: a page of the workbench loads.
  const loaded = await opened();
  seen.registeredAgain = await registerEarlier(loaded);
  await loaded.reload();
  seen.afterLoad = await gone(loaded);
  console.log(JSON.stringify(seen));
} finally {
  await browser.close();
}
