// Previews that attack in headless Debian chromium, driven from the code app's IDE page as a user
// runs them, one scenario per run (see ide_support.mjs):   node preview_page.mjs <scenario> <config json>
// config also has "other" (the second project's folder).
import { openSession, until, WAIT } from "./ide_support.mjs";

const session = await openSession();
const { config, page, seen, ide, shot, openApp, openInTree, waitOpened, watch } = session;

async function clickRun() {
  await ide().getByRole("toolbar", { name: "Editor actions" }).getByRole("button", { name: "Run", exact: true }).click();
}

// The preview frame a Run opened (not one of `others`), once its page says it is done.
async function previewDone(others = []) {
  const frame = await until(() => page.frames().find((candidate) => candidate.url().includes("/preview/") &&
                                                      !others.includes(candidate.url()) && candidate.parentFrame() === session.ideFrame()),
                            "the preview frame");
  await frame.locator("body[data-done=true]").waitFor({ timeout: WAIT });
  return frame;
}

async function switchProject(folder) {
  await ide().getByRole("button", { name: "Projects" }).click();
  await ide().getByRole("textbox", { name: "Folder path" }).fill(folder);
  await ide().getByRole("button", { name: "Open folder" }).click();
  const confirm = ide().getByRole("button", { name: "Switch", exact: true });
  await confirm.or(ide().locator(`#ide[data-project="${folder}"]`)).first().waitFor({ timeout: WAIT });
  if (await confirm.isVisible()) await confirm.click();
  await ide().locator(`#ide[data-project="${folder}"]`).waitFor({ timeout: WAIT });
  config.project = folder;  // the files opened from now on are that project's
}

const scenarios = {
  // Project A's preview runs, then the window switches to project B and runs B's preview; each page
  // tries to take the other over. What each saw is read from its page.
  async hostile_previews() {
    await openApp();
    await openInTree("site/index.html");
    await waitOpened("site/index.html");
    // What the browser says of the pages' refused attempts is the test's to read, not the IDE's problems.
    const before = seen.problems.length;
    await clickRun();
    const first = await previewDone();
    seen.first = { url: first.url(), seen: JSON.parse(await first.locator("#seen").innerText()) };
    await shot("first_preview");
    await session.ask("peer");
    await switchProject(config.other);
    await openInTree("site/index.html");
    await waitOpened("site/index.html");
    await clickRun();
    const second = await previewDone([seen.first.url]);
    seen.second = { url: second.url(), seen: JSON.parse(await second.locator("#seen").innerText()) };
    await shot("second_preview");
    await page.waitForTimeout(2000);  // the first one's worker, had it taken the second, has done its work
    await page.goto("about:blank");  // and the pages say nothing more
    seen.refusals = seen.problems.splice(before);
  },

  // A preview page of a route (config.first: its origin and ticket) is left open while its route
  // ends and a later route's preview opens in two more tabs, which keep a secret in their storage and
  // talk on a BroadcastChannel: what the first page reads of them.
  async ended_route_page() {
    const loaded = async (tab, { origin, ticket }) => {
      await tab.goto(`${origin}/preview/${ticket}/`);
      await tab.waitForFunction(() => navigator.serviceWorker.controller && document.body.innerText.startsWith("["),
                                null, { timeout: WAIT });
    };
    await loaded(page, config.first);
    await page.evaluate(() => {
      window.heard = { storage: 0, messages: [] };
      addEventListener("storage", () => { window.heard.storage += 1; });
      window.channel = new BroadcastChannel("preview");
      window.channel.onmessage = (event) => window.heard.messages.push(event.data);
    });
    const later = JSON.parse(await session.ask("later"));
    const [talker, listener] = [await session.newPage(), await session.newPage()];
    await loaded(talker, later);
    await loaded(listener, later);
    await listener.evaluate(() => {
      window.heard = { storage: 0, messages: [] };
      addEventListener("storage", () => { window.heard.storage += 1; });
      window.channel = new BroadcastChannel("preview");
      window.channel.onmessage = (event) => window.heard.messages.push(event.data);
    });
    await talker.evaluate(() => {
      localStorage.setItem("secret", "of the later route");
      new BroadcastChannel("preview").postMessage("from the later route");
    });
    // The later route's own page heard both: had the first one shared its origin, it had too.
    await listener.waitForFunction(() => window.heard.storage > 0 && window.heard.messages.length > 0, null, { timeout: WAIT });
    const before = seen.problems.length;
    seen.first = await page.evaluate(async (ticket) => ({
      origin: location.origin, storage: Object.keys(localStorage), heard: window.heard,
      fetched: (await fetch(`/preview/${ticket}/page`)).status,
    }), later.ticket);
    seen.later = { origin: new URL(talker.url()).origin, heard: await listener.evaluate(() => window.heard) };
    await page.goto("about:blank");  // what the browser says of the refused fetch has been said
    seen.refusals = seen.problems.splice(before);
  },

  // The port of a preview held, in this browser, what an earlier run's preview left there (its
  // storage, its worker for another ticket), and a page of the host marked it started (a cookie on
  // "/" of the name the start page once set): the preview starts on an empty origin all the same.
  async leftover() {
    await session.context.route("**/api/preview-origin?*", async (route) => {
      const answer = await route.fetch();
      const origin = (await answer.json()).data.origin;
      const tab = await session.context.newPage();
      await tab.route(origin + "/left", (left) => left.fulfill({ contentType: "text/html", body: "<title>left</title>" }));
      await tab.goto(origin + "/left");
      seen.planted = await tab.evaluate(async () => {
        localStorage.setItem("left", "over");
        document.cookie = "zov-preview-started=1; path=/; max-age=31536000";
        await caches.open("left");
        await new Promise((resolve) => { indexedDB.open("left").onsuccess = resolve; });
        await navigator.serviceWorker.register("/preview_sw.js?ticket=" + "0".repeat(64), { scope: "/" });
        const ready = await navigator.serviceWorker.ready;
        return { worker: new URL(ready.active.scriptURL).search.length > 0, storage: Object.keys(localStorage),
                 marked: document.cookie.includes("zov-preview-started=1") };
      });
      await tab.close();
      await route.fulfill({ response: answer });
    });
    await openApp();
    await openInTree("site/index.html");
    await waitOpened("site/index.html");
    await clickRun();
    const preview = await previewDone();
    seen.seen = JSON.parse(await preview.locator("#seen").innerText());
    await page.goto("about:blank");  // the page's refused attempts say nothing more
    seen.refusals = seen.problems.splice(0);
  },

  // A preview's page puts cookies of the workbench's name on the workbench's paths (the browser keeps
  // cookies by host, not by port) and frames the IDE; the IDE still loads, and the printed URL still
  // signs in and leaves no such cookie.
  async cookie_toss() {
    await openApp();
    await openInTree("site/index.html");
    await waitOpened("site/index.html");
    const before = seen.problems.length;
    await clickRun();
    const preview = await previewDone();
    const framing = await until(() => preview.childFrames()[0], "the IDE framed by the preview");
    await page.waitForTimeout(2000);  // what loaded there has had its time to draw, and to be refused
    seen.framed = { url: framing.url(), text: await framing.locator("body").innerText({ timeout: 5000 }).catch(() => "") };
    seen.previewSaw = JSON.parse(await preview.locator("#seen").innerText());
    await shot("framed");
    seen.refusals = seen.problems.splice(before);
    const name = "zov-token-" + new URL(config.url).port;
    const host = new URL(config.url).hostname;
    const held = async () => (await session.context.cookies()).filter((cookie) => cookie.name === name && cookie.domain === host)
      .map(({ path, value }) => ({ path, value: value === process.env.ZOV_E2E_TOKEN ? "the token" : value }))
      .sort((a, b) => a.path.localeCompare(b.path));
    seen.cookiesAfterToss = await held();
    await openApp();
    seen.ideAfterToss = await ide().locator("#ide").getAttribute("data-project");
    await page.goto(config.url + "/app/code_zov?token=" + encodeURIComponent(process.env.ZOV_E2E_TOKEN));
    await ide().locator("#editor[data-state=ready]").waitFor({ timeout: WAIT });
    seen.signedInAt = page.url();
    seen.cookiesAfterSignIn = await held();
    await shot("signed_in");
    await page.goto("about:blank");  // the preview, shown again with the IDE, framed it again
    seen.refusals.push(...seen.problems.splice(before));
  },

  // A preview's page sets cookies on "/" until every request to the host is past the server's limit
  // for a head: the workbench answers with the page that clears the host's cookies, and the printed
  // URL then signs in again.
  async cookie_bomb() {
    await openApp();
    await openInTree("site/index.html");
    await waitOpened("site/index.html");
    await clickRun();
    const preview = await previewDone();
    const host = new URL(config.url).hostname;
    const names = async () => (await session.context.cookies()).filter((cookie) => cookie.domain === host)
      .map((cookie) => cookie.name).sort();
    const before = seen.problems.length;
    // The page sets them when it is opened so; nothing of the workbench is open meanwhile.
    await page.goto(new URL("?bomb", preview.url()).href);
    await page.locator("body[data-done=true]").waitFor({ timeout: WAIT });
    seen.bombed = await page.locator("#seen").innerText();
    const answer = await page.goto(config.url + "/app/code_zov");
    seen.answer = { status: answer.status(), text: await page.locator("body").innerText() };
    await shot("too_many_cookies");
    seen.cookiesAfter = await names();
    const signIn = await page.goto(config.url + "/app/code_zov?token=" + encodeURIComponent(process.env.ZOV_E2E_TOKEN));
    seen.signIn = signIn.status();
    if (signIn.ok()) await ide().locator("#editor[data-state=ready]").waitFor({ timeout: WAIT });
    seen.signedInAt = page.url();
    seen.cookiesAfterSignIn = await names();
    await page.goto("about:blank");
    seen.refusals = seen.problems.splice(before);
  },

  // A preview's page opens the workbench's page of another app in a popup when the person clicks in
  // it: the popup is the workbench's origin, signed in, but was not opened by the person in the
  // workbench, so its shell starts nothing until the person asks there; nor does the code app's IDE
  // page, opened so, run there.
  async popup_start() {
    await openApp();
    await openInTree("site/index.html");
    await waitOpened("site/index.html");
    await clickRun();
    const preview = await previewDone();
    const before = seen.problems.length;
    const opened = session.context.waitForEvent("page");
    await preview.getByRole("button", { name: "Open the workbench" }).click();
    const popup = await opened;
    watch(popup);
    await popup.locator("#app-root[data-app-state]").waitFor({ timeout: WAIT });
    const start = popup.getByRole("button", { name: "Start", exact: true });
    seen.popup = { url: popup.url(), state: await popup.locator("#app-root").getAttribute("data-app-state"),
                   status: await popup.locator("#app-status").innerText(), start: await start.isVisible(),
                   frames: await popup.locator("iframe").count() };
    seen.runningWhileHeld = JSON.parse(await session.ask("running"));
    await popup.setViewportSize({ width: 800, height: 600 });
    await session.shot("popup_held", popup);
    if (seen.popup.state === "held") {
      await start.click();
      seen.startedByTheClick = await session.ask("started");
      seen.afterClick = await popup.locator("#app-root").getAttribute("data-app-state");
    }
    await popup.close();
    const ideOpened = session.context.waitForEvent("page");
    await preview.getByRole("button", { name: "Open the IDE" }).click();
    const idePopup = await ideOpened;
    watch(idePopup);
    await idePopup.waitForLoadState();
    seen.idePopup = { text: await idePopup.locator("body").innerText(), ide: await idePopup.locator("#ide").count(),
                      link: await idePopup.getByRole("link", { name: "Open the app's page" }).getAttribute("href") };
    await idePopup.close();
    seen.refusals = seen.problems.splice(before);
  },
};

await session.run(scenarios);
