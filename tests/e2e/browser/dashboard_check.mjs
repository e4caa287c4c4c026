// Drives the hub's dashboard in headless Debian chromium.
//   node dashboard_check.mjs <hub_url> <token> <mode> <json_args> <artifact_dir>
// The token is added as an x-framework-key header to every request of the page, the socket.io
// WebSocket upgrade included, as a bridging server would add it. Modes:
//   list {shell_id, label}: the shell list, escaping, the form actions' mapping, no-token refusal.
//   logs {shell_id, gate}: the live log view of a shell that prints "ready", waits for the file
//        `gate` and then prints "line 1" to "line 6".
//   input {shell_id, text}: text typed into the log view of a shell.
// Prints one JSON line with what it saw; exits non-zero on the first failed check.
import { chromium } from "playwright-core";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";

const [hubUrl, token, mode, argsJson, artifactDir] = process.argv.slice(2);
const args = JSON.parse(argsJson);
const FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
               "--disable-component-update", "--disable-sync"];
const WAIT = { timeout: 20000 };

function check(condition, message) {
  if (!condition) throw new Error(message);
}

// The zez_request messages a page sends, in order, read from its WebSocket frames
// (socket.io packets such as 42/zez,3["zez_request",{...}]).
function recordTraffic(page) {
  const traffic = { sockets: [], requests: [] };
  page.on("websocket", (ws) => {
    traffic.sockets.push(ws.url());
    ws.on("framesent", (frame) => {
      const text = String(frame.payload);
      const match = /^42\/zez,\d*(\[.*)$/s.exec(text);
      if (!match) return;
      const [event, message] = JSON.parse(match[1]);
      if (event === "zez_request") traffic.requests.push(message);
    });
  });
  return traffic;
}

async function waitForRequest(traffic, method) {
  const deadline = Date.now() + WAIT.timeout;
  for (;;) {
    const found = traffic.requests.find((message) => message.method === method);
    if (found) return found;
    check(Date.now() < deadline, "no " + method + " request was sent");
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

let lastPage = null;
// The questions the pages asked (each accepted).
const asked = [];

async function openPage(context, url, errors) {
  const page = await context.newPage();
  lastPage = page;
  page.on("pageerror", (error) => errors.push(error.message));
  page.on("dialog", (dialog) => {
    asked.push(dialog.message());
    dialog.accept();
  });
  const traffic = recordTraffic(page);
  const response = await page.goto(url);
  check(response.status() === 200, url + " answered " + response.status());
  return { page, traffic };
}

const paneText = (page, stream) =>
  page.evaluate((name) => document.querySelector(`.log-pane[data-stream="${name}"] .log-lines`).innerText, stream);

async function listMode(browser, seen, errors) {
  const context = await browser.newContext({ extraHTTPHeaders: { "x-framework-key": token } });
  const { page, traffic } = await openPage(context, hubUrl + "/zez", errors);
  seen.url = page.url();
  await page.waitForFunction(() => document.getElementById("connection").dataset.state === "connected", null, WAIT);
  await page.waitForFunction((id) => [...document.querySelectorAll("#shells tbody tr")]
    .some((row) => row.dataset.shellId === id), args.shell_id, WAIT);
  seen.list = await page.evaluate((id) => {
    const row = [...document.querySelectorAll("#shells tbody tr")].find((r) => r.dataset.shellId === id);
    return {
      label: row.querySelector("td.label").textContent,
      images: document.querySelectorAll("#shells img").length,
      pwned: window.__pwned === undefined ? null : window.__pwned,
      actions: [...row.querySelectorAll("form")].map((form) => form.getAttribute("action")),
      names: [...row.querySelectorAll("td.actions a, td.actions button")].map((node) => node.getAttribute("aria-label")),
    };
  }, args.shell_id);
  await page.screenshot({ path: path.join(artifactDir, "dashboard.png"), fullPage: true });

  // A shutdown scope other than "tree" is refused in the page and sends nothing.
  await page.evaluate(() => { document.querySelector('input[name="scope"]').value = "all"; });
  await page.click('form[action="/zez/action/shutdown"] button');
  await page.waitForFunction(() => document.getElementById("message").textContent.startsWith("Unsupported"), null,
                             WAIT);
  seen.refusal = await page.textContent("#message");
  await page.click('form[action="/zez/action/refresh"] button');
  await waitForRequest(traffic, "zez.dashboard.refresh");
  await page.click(`form[action="/zez/action/shell/${encodeURIComponent(args.shell_id)}/terminate"] button`);
  await waitForRequest(traffic, "zez.shell.terminate");
  seen.asked = [...asked];
  seen.sockets = traffic.sockets;
  seen.requests = traffic.requests;

  // URL parameters are text too.
  const hostile = "<img src=x onerror=window.__pwned=2>";
  const second = await openPage(context, hubUrl + "/zez/?log=" + encodeURIComponent(hostile), errors);
  await waitForRequest(second.traffic, "zez.logs.open");
  seen.logParam = await second.page.evaluate(() => ({
    shown: document.getElementById("log-shell").textContent,
    images: document.querySelectorAll("img").length,
    pwned: window.__pwned === undefined ? null : window.__pwned,
  }));
  seen.logParamRequests = second.traffic.requests;
  await context.close();

  // Without the header the hub refuses the page itself.
  const bare = await browser.newContext();
  seen.withoutToken = (await (await bare.newPage()).goto(hubUrl + "/zez/")).status();
  await bare.close();
}

async function logsMode(browser, seen, errors) {
  const context = await browser.newContext({ extraHTTPHeaders: { "x-framework-key": token } });
  const { page, traffic } = await openPage(context, hubUrl + "/zez/logs/" + encodeURIComponent(args.shell_id),
                                           errors);
  seen.url = page.url();
  await page.waitForFunction(() => document.querySelector('.log-pane[data-stream="stdout"] .log-lines')
    .textContent.includes("ready"), null, WAIT);
  writeFileSync(args.gate, "");  // the shell now prints its lines, which reach the page as it runs
  await page.waitForFunction(() => document.querySelector('.log-pane[data-stream="stdout"] .log-lines')
    .textContent.includes("line 6"), null, WAIT);
  seen.stdout = await paneText(page, "stdout");
  seen.stderr = await paneText(page, "stderr");
  await page.screenshot({ path: path.join(artifactDir, "dashboard_logs.png"), fullPage: true });
  await page.click("#log-close");
  await waitForRequest(traffic, "zez.logs.close");
  seen.closedUrl = page.url();
  seen.requests = traffic.requests;
  await context.close();
}

async function inputMode(browser, seen, errors) {
  const context = await browser.newContext({ extraHTTPHeaders: { "x-framework-key": token } });
  const { page, traffic } = await openPage(context, hubUrl + "/zez/?log=" + encodeURIComponent(args.shell_id), errors);
  await page.fill('#log-input input[name="data"]', args.text);
  await page.click('#log-input button[type="submit"]');
  await waitForRequest(traffic, "zez.shell.input");
  await page.waitForFunction(() => document.querySelector('#log-input input[name="data"]').value === "", null, WAIT);
  seen.requests = traffic.requests;
  await context.close();
}

const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: FLAGS });
const seen = {};
const errors = [];
try {
  if (mode === "list") await listMode(browser, seen, errors);
  else if (mode === "logs") await logsMode(browser, seen, errors);
  else if (mode === "input") await inputMode(browser, seen, errors);
  else throw new Error("unknown mode " + mode);
  seen.errors = errors;
  console.log(JSON.stringify(seen));
} catch (error) {
  // What the page showed when a check failed.
  if (lastPage && !lastPage.isClosed()) {
    const shown = await lastPage.evaluate(() => ({
      url: window.location.href,
      connection: document.getElementById("connection").textContent,
      message: document.getElementById("message").textContent,
      logError: document.getElementById("log-error").textContent,
      stdout: document.querySelector('.log-pane[data-stream="stdout"] .log-lines').textContent,
    })).catch(() => null);
    console.error("page state: " + JSON.stringify(shown) + "; page errors: " + JSON.stringify(errors));
  }
  throw error;
} finally {
  await browser.close();
}
