// One headless chromium that the page scenarios of a test process share (conftest.py starts it): a
// scenario connects to it and makes contexts of its own there, where each launched a browser of its
// own, about a second of a core. Prints its endpoint; ends when its standard input closes.
import { chromium } from "playwright-core";
import { CHROMIUM } from "./chromium.mjs";

const server = await chromium.launchServer(CHROMIUM);
console.log(server.wsEndpoint());
process.stdin.on("end", () => server.close().then(() => process.exit(0)));
process.stdin.resume();
