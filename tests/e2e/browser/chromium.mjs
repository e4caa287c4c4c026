// Debian's chromium, headless, as every page test starts it. Every context sends the test run's
// connection token (ZOV_E2E_TOKEN) as a bearer, as client_token.py describes, unless
// ZOV_E2E_NO_TOKEN is set or the context is made with `{ token: false }`.
import { chromium } from "playwright-core";

export const CHROMIUM = {
  executablePath: "/usr/bin/chromium",
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
};

// Context options with the token's header added to `options.extraHTTPHeaders`.
export function withToken(options = {}) {
  const { token = true, ...rest } = options;
  const value = process.env.ZOV_E2E_TOKEN;
  if (!token || !value || process.env.ZOV_E2E_NO_TOKEN) return rest;
  return { ...rest, extraHTTPHeaders: { Authorization: "Bearer " + value, ...(rest.extraHTTPHeaders ?? {}) } };
}

export async function launchChromium(options = {}) {
  const browser = await chromium.launch({ ...CHROMIUM, ...options });
  const newContext = browser.newContext.bind(browser);
  browser.newContext = (contextOptions) => newContext(withToken(contextOptions));
  browser.newPage = async (contextOptions) => {
    const context = await browser.newContext(contextOptions);
    const page = await context.newPage();
    // As playwright's own newPage: the context goes with its page.
    page.on("close", () => context.close().catch(() => {}));
    return page;
  };
  return browser;
}
