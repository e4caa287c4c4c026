// One round trip through a run-target tunnel in headless Debian chromium: from a page of the server
// (so the WebSocket's Origin is the server's own), sends `bytes` random bytes in 1 MiB binary
// messages and reads the echo back, then closes.
//   node run_target_tunnel.mjs <page_url> <tunnel_url> <bytes>
// Prints one JSON line: {"sent": sha256 hex, "received": sha256 hex, "bytes": n, "errors": [...]}.
import { launchChromium } from "./chromium.mjs";

const [pageUrl, tunnelUrl, bytes] = process.argv.slice(2);
const browser = await launchChromium();
try {
  const page = await browser.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(error.message));
  await page.goto(pageUrl);
  const seen = await page.evaluate(async ({ url, size }) => {
    const hex = async (data) =>
      [...new Uint8Array(await crypto.subtle.digest("SHA-256", data))].map((b) => b.toString(16).padStart(2, "0")).join("");
    const sent = new Uint8Array(size);
    for (let at = 0; at < size; at += 65536) crypto.getRandomValues(sent.subarray(at, Math.min(size, at + 65536)));
    const received = new Uint8Array(size);
    let filled = 0;
    const ws = new WebSocket(url);
    ws.binaryType = "arraybuffer";
    await new Promise((resolve, reject) => {
      ws.onopen = resolve;
      ws.onerror = () => reject(new Error("the tunnel did not open"));
    });
    const done = new Promise((resolve, reject) => {
      ws.onmessage = (event) => {
        const chunk = new Uint8Array(event.data);
        if (filled + chunk.length > size) reject(new Error("more bytes came back than were sent"));
        received.set(chunk, filled);
        filled += chunk.length;
        if (filled === size) resolve();
      };
      ws.onclose = () => reject(new Error(`the tunnel closed after ${filled} bytes`));
    });
    for (let at = 0; at < size; at += 1 << 20) ws.send(sent.subarray(at, Math.min(size, at + (1 << 20))));
    await done;
    ws.onclose = null;
    ws.close();
    return { sent: await hex(sent), received: await hex(received), bytes: filled };
  }, { url: tunnelUrl, size: Number(bytes) });
  console.log(JSON.stringify({ ...seen, errors }));
} finally {
  await browser.close();
}
