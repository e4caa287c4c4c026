// The connection token as a person meets it in chromium: the URL the server printed opens the
// workbench and leaves the address bar without the token; a reload, and a reload after the server
// restarted (the test restarts it when this script says "restart?" and answers "restarted" on
// stdin), keep working on the cookie; a browser that never had the URL gets the 401 page.
// Usage: node token_page.mjs <printed url> <server url>. Prints one JSON line per step.
//    or: node token_page.mjs --refused <server url> <screenshot folder>: the 401 page alone, shown at
//        1280x800 and 800x600, light and dark.
//    or: node token_page.mjs --visit <url>...: each address opened in turn by a browser that holds the
//        token's cookie (as the printed URL leaves it), one JSON line of what answered.
//    or: node token_page.mjs --left-open <url> <asks>: the index opened by the URL and left open while the
//        test takes the server away ("away?", answered "away" on stdin); once the page has asked for
//        the server's proof <asks> times since, what its connection line shows.
import path from "node:path";
import readline from "node:readline";
import { launchChromium } from "./chromium.mjs";

const say = (value) => console.log(JSON.stringify(value));

if (process.argv[2] === "--refused") {
  const [, base, folder] = process.argv.slice(2);
  const browser = await launchChromium();
  try {
    const page = await (await browser.newContext({ token: false })).newPage();
    const refused = await page.goto(base + "/app/code_zov");
    const shots = [];
    for (const [width, height] of [[1280, 800], [800, 600]]) {
      await page.setViewportSize({ width, height });
      for (const colorScheme of ["light", "dark"]) {
        await page.emulateMedia({ colorScheme });
        const file = path.join(folder, `refused_${width}x${height}_${colorScheme}.png`);
        await page.screenshot({ path: file });
        shots.push(file);
      }
    }
    say({ step: "refused", status: refused.status(), text: await page.locator("body").innerText(), shots });
  } finally {
    await browser.close();
  }
  process.exit(0);
}

if (process.argv[2] === "--visit") {
  const browser = await launchChromium();
  try {
    const page = await browser.newPage();
    for (const url of process.argv.slice(3)) {
      const answer = await page.goto(url);
      say({ url, status: answer.status(), text: (await answer.text()).slice(0, 200) });
    }
  } finally {
    await browser.close();
  }
  process.exit(0);
}

const [printed, base] = process.argv.slice(2);
const input = readline.createInterface({ input: process.stdin });
const lines = input[Symbol.asyncIterator]();

if (process.argv[2] === "--left-open") {
  const [, url, wanted] = process.argv.slice(2);
  const browser = await launchChromium();
  try {
    const page = await (await browser.newContext({ token: false })).newPage();
    await page.goto(url);
    await page.getByRole("link", { name: "Code" }).waitFor({ timeout: 60_000 });
    say({ step: "away?" });
    await lines.next();
    let asks = 0;
    page.on("request", (request) => { if (request.url().includes("/api/server-proof?nonce=")) asks += 1; });
    while (asks < Number(wanted)) await page.waitForTimeout(100);
    say({ step: "waited", asks, connection: await page.locator("#apps-connection").innerText() });
  } finally {
    input.close();
    await browser.close();
  }
  process.exit(0);
}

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
