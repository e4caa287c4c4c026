// The connection token as a person meets it in chromium: the URL the server printed opens the
// workbench and leaves the address bar without the token; a reload, and a reload after the server
// restarted (the test restarts it when this script says "restart?" and answers "restarted" on
// stdin), keep working on the cookie; a browser that never had the URL gets the 401 page.
// Usage: node token_page.mjs <printed url> <server url>. Prints one JSON line per step.
import readline from "node:readline";
import { launchChromium } from "./chromium.mjs";

const [printed, base] = process.argv.slice(2);
const input = readline.createInterface({ input: process.stdin });
const lines = input[Symbol.asyncIterator]();
const say = (value) => console.log(JSON.stringify(value));

async function seen(page, response) {
  return { status: response.status(), url: page.url(), title: await page.title() };
}

const browser = await launchChromium();
try {
  // No test token here: this browser knows only what a person has.
  const context = await browser.newContext({ token: false });
  const page = await context.newPage();
  const opened = await seen(page, await page.goto(printed));
  const cookies = (await context.cookies()).map(({ name, httpOnly, sameSite, path }) => ({ name, httpOnly, sameSite, path }));
  const reloaded = await seen(page, await page.reload());
  say({ step: "opened", opened, reloaded, cookies });
  say({ step: "restart?" });
  await lines.next();
  say({ step: "restarted", reloaded: await seen(page, await page.reload()) });

  const stranger = await (await browser.newContext({ token: false })).newPage();
  const refused = await stranger.goto(base + "/");
  say({ step: "stranger", status: refused.status(), text: await stranger.locator("body").innerText() });
} finally {
  input.close();
  await browser.close();
}
