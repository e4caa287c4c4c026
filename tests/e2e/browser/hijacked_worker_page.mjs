// A page of the workbench reloaded while another program held the server's port (its service worker
// then takes the workbench's place), and what the person does about it afterwards: every page of
// the server closed, the browser's data of its addresses cleared, the URL the server prints with its
// new token opened. The test takes the server away when this script says "away?" (answered "away"),
// makes the other program leave and the token new after "hijacked" (answered "gone"), and starts
// the server again after "cleared", answering with the URL it printed.
// Usage: node hijacked_worker_page.mjs <printed url>. Prints one JSON line per step.
import readline from "node:readline";
import { launchChromium } from "./chromium.mjs";

const say = (value) => console.log(JSON.stringify(value));
const input = readline.createInterface({ input: process.stdin });
const lines = input[Symbol.asyncIterator]();
const answer = async () => (await lines.next()).value;

const printed = process.argv[2];
const origin = new URL(printed).origin;
const WAIT = 60_000;

// The name the address's service worker answers a message with ("hijacker" from the other
// program's), once no other is installing or waiting; "none" while none is registered (the
// workbench registers none).
function worker(page) {
  return page.evaluate(async () => {
    const registration = await navigator.serviceWorker.getRegistration();
    if (!registration) return "none";
    while (!registration.active || registration.installing || registration.waiting) {
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    return await new Promise((resolve) => {
      navigator.serviceWorker.addEventListener("message", (event) => resolve(event.data), { once: true });
      registration.active.postMessage("asset-version");
      setTimeout(() => resolve(null), 1000);
    });
  });
}

async function until(check, what) {
  const deadline = Date.now() + WAIT;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error("timed out waiting for " + what);
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}

const browser = await launchChromium();
try {
  // No test token here: this browser knows only what a person has.
  const context = await browser.newContext({ token: false });
  const page = await context.newPage();
  await page.goto(printed);
  await page.getByRole("link", { name: "Code" }).waitFor({ timeout: WAIT });
  const ours = await worker(page);
  say({ step: "away?" });
  await answer();
  // Reloaded while the other program answers: its page, which brings its worker in.
  await page.reload();
  await until(async () => (await worker(page).catch(() => null)) === "hijacker", "the other program's worker");
  // A navigation that worker sees.
  await page.goto(origin + "/probe-before");
  say({ step: "hijacked", ours });
  await answer();
  // What the README tells the person to do: close the server's pages, clear the browser's data of
  // its addresses (cookies, site data, cached files), then open the URL printed with the new token.
  const blank = await context.newPage();
  await page.close();
  const devtools = await context.newCDPSession(blank);
  for (const host of ["127.0.0.1", "localhost"]) {
    await devtools.send("Storage.clearDataForOrigin", { origin: `http://${host}:${new URL(printed).port}`,
                                                       storageTypes: "all" });
  }
  await devtools.send("Network.clearBrowserCache");
  say({ step: "cleared" });
  const url = await answer();
  const opened = await blank.goto(url);
  await blank.getByRole("link", { name: "Code" }).waitFor({ timeout: WAIT });
  const version = await worker(blank);
  say({ step: "signed in", status: opened.status(), url: blank.url(), title: await blank.title(), worker: version });
} finally {
  input.close();
  await browser.close();
}
