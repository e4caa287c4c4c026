// Opens one page in headless Debian chromium and prints what it shows.
//   node run_profile_surface.mjs <url>
// Prints one JSON line: {"status": HTTP status, "title": document title, "text": body text, "errors": [...]}.
import { launchChromium } from "./chromium.mjs";

const [url] = process.argv.slice(2);
const browser = await launchChromium();
try {
  const page = await browser.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(error.message));
  const response = await page.goto(url, { waitUntil: "load" });
  const seen = { status: response.status(), title: await page.title(), text: await page.innerText("body") };
  console.log(JSON.stringify({ ...seen, errors }));
} finally {
  await browser.close();
}
