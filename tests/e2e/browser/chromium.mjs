// Debian's chromium, headless, as every page test starts it. Every context holds the test run's
// connection token (ZOV_E2E_TOKEN) as the cookie the printed URL sets, for each server and worker
// the harness started (ZOV_E2E_TOKEN_PORTS, as client_token.py describes), unless ZOV_E2E_NO_TOKEN is
// set or the context is made with `{ token: false }`. A cookie reaches everything the page loads,
// its service worker's requests included.
import { chromium } from "playwright-core";

export const CHROMIUM = {
  executablePath: "/usr/bin/chromium",
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
};

function token() {
  return process.env.ZOV_E2E_NO_TOKEN ? "" : process.env.ZOV_E2E_TOKEN || "";
}

// The token's cookies in `context`, one per admitted port, under both loopback names.
export async function addTokenCookies(context) {
  const value = token();
  if (!value) return context;
  const ports = (process.env.ZOV_E2E_TOKEN_PORTS || "").split(",").filter(Boolean);
  await context.addCookies(ports.flatMap((port) => ["127.0.0.1", "localhost"].map((host) => ({
    name: "zov-token-" + port, value, url: `http://${host}:${port}`, httpOnly: true, sameSite: "Strict" }))));
  return context;
}

// Context options that send the token as a bearer on every request: for a standalone worker's port,
// which takes no cookie.
export function withTokenHeader(options = {}) {
  const value = token();
  if (!value) return options;
  return { ...options, extraHTTPHeaders: { Authorization: "Bearer " + value, ...(options.extraHTTPHeaders ?? {}) } };
}

// A scenario that asks for nothing of its own connects to the chromium its test process shares
// (ZOV_E2E_CHROMIUM, browser_server.mjs) when there is one; closing it closes what it made there.
export async function launchChromium(options = {}) {
  const shared = process.env.ZOV_E2E_CHROMIUM;
  const browser = shared && Object.keys(options).length === 0
    ? await chromium.connect(shared) : await chromium.launch({ ...CHROMIUM, ...options });
  const newContext = browser.newContext.bind(browser);
  browser.newContext = async ({ token: carried = true, ...contextOptions } = {}) => {
    const context = await newContext(contextOptions);
    return carried ? addTokenCookies(context) : context;
  };
  browser.newPage = async (contextOptions) => {
    const context = await browser.newContext(contextOptions);
    const page = await context.newPage();
    // As playwright's own newPage: the context goes with its page.
    page.on("close", () => context.close().catch(() => {}));
    return page;
  };
  return browser;
}
