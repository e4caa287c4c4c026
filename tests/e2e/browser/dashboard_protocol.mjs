// The dashboard script's traffic towards a hub, checked in headless Debian chromium against a
// scripted hub: an npm socket.io server with the /zez namespace and the console bridge's
// namespace, the log window route over an in-memory log, and the dashboard's files as the hub
// serves them. Every step is checked here, in order; the script exits non-zero on the first failed
// check and prints "ok" and a JSON summary otherwise.
//   node dashboard_protocol.mjs <dashboard_dir> <socketio_client> <artifact_dir>
import { chromium } from "playwright-core";
import { Server } from "socket.io";
import { WebSocketServer } from "ws";
import { createServer } from "node:http";
import { mkdirSync, readFileSync } from "node:fs";
import path from "node:path";

const [dashboardDir, socketioClient, artifactDir] = process.argv.slice(2);
const WAIT = { timeout: 20000 };
const ASSETS = {
  "/zez/": ["index.html", "text/html; charset=utf-8"],
  "/zez/static/zez.js": ["zez.js", "application/javascript; charset=utf-8"],
  "/zez/static/zez.css": ["zez.css", "text/css; charset=utf-8"],
  "/zez/static/logs.html": ["logs.html", "text/html; charset=utf-8"],
};

function check(condition, message) {
  if (!condition) throw new Error(message);
}

function equal(actual, expected, what) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  check(a === e, `${what}: expected ${e}, got ${a}`);
}

// ---- the scripted hub ----------------------------------------------------------------------

const lines = (prefix, from, to) => Array.from({ length: to - from + 1 }, (_, i) => prefix + (from + i));
const logs = {
  stdout: { generation: "g1", lines: lines("line-", 1, 500) },
  stderr: { generation: "e1", lines: ["err-1"] },
};
const windowReads = [];  // the query of every window read, as an object
const requests = [];     // every zez_request message
let brokenWindows = false;

const shellA = { id: "shell-a", label: "worker", status: "running", pid: 101, backend: "proc", app_id: "demo",
                 command: ["sleep", "30"], exit_code: null };
const shellB = { id: "shell b/2", label: "done", status: "exited", pid: null, backend: "pipe", app_id: null,
                 command: ["true"], exit_code: 0 };

// The hub's window selection (tail, older, newer, current) over one in-memory log.
function windowAnswer(stream, query) {
  const log = logs[stream];
  if (brokenWindows) return [200, { ok: true, data: { generation: log.generation, records: "nope" } }];
  if (query.generation !== undefined && query.generation !== log.generation) {
    return [409, { ok: false, error: "stale generation" }];
  }
  const total = log.lines.length;
  const count = Number(query.count);
  const shift = Number(query.shift);
  const l = Math.min(Number(query.current), total);
  const n = Math.min(shift, count);
  const [first, last] = {
    tail: [Math.max(0, total - count), total],
    older: [Math.max(0, l - n), l],
    newer: [l, Math.min(l + n, total)],
    current: [l, Math.min(l + count, total)],
  }[query.action];
  const records = log.lines.slice(first, last).map((text) => ({ text: text + "\n", raw: {}, omissions: [],
                                                               diagnostic: null }));
  return [200, { ok: true, data: { generation: log.generation, start: first, end: last, total: total,
                                   at_start: first === 0, at_tail: last === total, records: records,
                                   pending_bytes: 0 } }];
}

const http = createServer((req, res) => {
  const url = new URL(req.url, "http://hub");
  const send = (status, type, body) => {
    res.writeHead(status, { "Content-Type": type, "Cache-Control": "no-store" });
    res.end(body);
  };
  if (ASSETS[url.pathname]) {
    const [file, type] = ASSETS[url.pathname];
    return send(200, type, readFileSync(path.join(dashboardDir, file)));
  }
  if (url.pathname === "/static/vendor/socket.io.min.js") {
    return send(200, "application/javascript; charset=utf-8", readFileSync(socketioClient));
  }
  const match = /^\/api\/framework_shells\/logs\/([^/]+)\/window$/.exec(url.pathname);
  if (match) {
    const query = Object.fromEntries(url.searchParams);
    windowReads.push({ shell: decodeURIComponent(match[1]), ...query });
    const [status, body] = windowAnswer(query.stream, query);
    return send(status, "application/json", JSON.stringify(body));
  }
  send(404, "text/plain", "");
});

const zezServer = new Server(http, { path: "/zez_ws/socket.io", transports: ["websocket"], destroyUpgrade: false });
const zez = zezServer.of("/zez");
const connections = [];
let badReplyFor = null;
zez.on("connection", (socket) => {
  connections.push({ auth: socket.handshake.auth });
  socket.on("zez_request", (message, ack) => {
    requests.push(message);
    const reply = (result) => ack({ jsonrpc: "2.0", id: badReplyFor === message.method ? 5 : message.id, result });
    switch (message.method) {
      case "zez.dashboard.open":
        socket.join("zez:dashboard");
        return reply({ accepted: true, state: { shells: [shellA, shellB], processes: [{ pid: 4242, command: ["x"] }] } });
      case "zez.dashboard.refresh":
        return reply({ ok: true, state: { shells: [shellA], processes: [] } });
      case "zez.logs.open":
        socket.join("shell:" + message.params.shell_id);
        return reply({ accepted: true, shell_id: message.params.shell_id });
      case "zez.shell.terminate":
        return ack({ jsonrpc: "2.0", id: message.id, error: { code: -32004, message: "Shell not found",
                                                               data: { error_code: "not_found" } } });
      default:
        return reply({ ok: true });
    }
  });
});

const consoleServer = new Server(http, { path: "/zov_console_ws/socket.io", transports: ["websocket"],
                                         destroyUpgrade: false });
const bridge = { query: null, registered: null };
consoleServer.of("/zov_console").on("connection", (socket) => {
  const { EIO, transport, ...query } = socket.handshake.query;
  bridge.query = query;
  socket.on("console:register", (payload) => { bridge.registered = payload; });
});

// The log viewer page's WebSocket: newline-delimited JSON-RPC; one message is split in two frames.
const viewerSocket = new WebSocketServer({ noServer: true });
const viewer = { path: null, request: null };
http.on("upgrade", (req, socket, head) => {
  if (!req.url.startsWith("/ws/zez/logs/")) return;
  viewer.path = req.url;
  viewerSocket.handleUpgrade(req, socket, head, (ws) => {
    ws.on("message", (data) => {
      viewer.request = JSON.parse(String(data));
      const line = (method, params) => JSON.stringify({ jsonrpc: "2.0", method, params }) + "\n";
      ws.send(line("zez.logs.initial", { shell_id: "s", stdout: "alpha\nbeta\n", stderr: "oops\n", io_metadata: [] }));
      const chunk = line("zez.logs.chunk", { shell_id: "s", stream: "stdout", chunk: "gamma\n" });
      ws.send(chunk.slice(0, 40));
      ws.send(chunk.slice(40));
    });
  });
});

await new Promise((resolve) => http.listen(0, "127.0.0.1", resolve));
const base = "http://127.0.0.1:" + http.address().port;
const notify = (room, method, params) => zez.to(room).emit("zez_notification", { jsonrpc: "2.0", method, params });

// ---- the page ------------------------------------------------------------------------------

async function waitUntil(condition, what) {
  const deadline = Date.now() + WAIT.timeout;
  while (!condition()) {
    check(Date.now() < deadline, "timed out waiting for " + what);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

const nextRead = async (from) => {
  await waitUntil(() => windowReads.length > from, "a window read");
  return windowReads[from];
};

const requestCount = (method) => requests.filter((m) => m.method === method).length;
const lastRequest = (method) => requests.filter((m) => m.method === method).at(-1);

mkdirSync(artifactDir, { recursive: true });
const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true,
                                        args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run"] });
const errors = [];
const summary = {};
try {
  const page = await browser.newPage();
  page.on("pageerror", (error) => errors.push(error.message));
  page.on("dialog", (dialog) => dialog.accept());
  const pane = (stream) => page.locator(`.log-pane[data-stream="${stream}"] .log-lines`);
  const paneLines = (stream) => page.evaluate((name) =>
    [...document.querySelectorAll(`.log-pane[data-stream="${name}"] .log-line`)].map((n) => n.textContent), stream);

  // Open with the log view of shell-a named in the URL.
  await page.goto(base + "/zez/?log=shell-a");
  await waitUntil(() => requestCount("zez.logs.open") === 1, "zez.logs.open");
  equal(connections[0].auth, {}, "the dashboard's connect payload");
  equal(requests.slice(0, 2).map((m) => [m.jsonrpc, m.id, m.method, m.params]), [
    ["2.0", "zez_req_1", "zez.dashboard.open", { view: "html" }],
    ["2.0", "zez_req_2", "zez.logs.open", { shell_id: "shell-a", projection: true }],
  ], "requests on connect");
  await page.waitForFunction(() => document.querySelectorAll("#shells tbody tr").length === 2, null, WAIT);
  await waitUntil(() => windowReads.length >= 2, "both tails");
  const tails = windowReads.slice(0, 2).sort((a, b) => a.stream.localeCompare(b.stream));
  equal(tails, [
    { shell: "shell-a", stream: "stderr", action: "tail", count: "200", shift: "50", current: "0" },
    { shell: "shell-a", stream: "stdout", action: "tail", count: "200", shift: "50", current: "0" },
  ], "the first tail reads");
  await page.waitForFunction(() => document.querySelectorAll('.log-pane[data-stream="stdout"] .log-line').length === 200,
                             null, WAIT);
  equal(await paneLines("stderr"), ["err-1"], "stderr pane");
  let shown = await paneLines("stdout");
  equal([shown[0], shown.at(-1)], ["line-301", "line-500"], "stdout tail");

  // Scrolling to the top reads an older page and keeps the first 200 records of the merge.
  let reads = windowReads.length;
  await pane("stdout").evaluate((node) => { node.scrollTop = 0; });
  equal(await nextRead(reads), { shell: "shell-a", stream: "stdout", action: "older", count: "200", shift: "50",
                                 current: "300", generation: "g1" }, "older read");
  await page.waitForFunction(() => document.querySelector('.log-pane[data-stream="stdout"] .log-line').textContent ===
                             "line-251", null, WAIT);
  shown = await paneLines("stdout");
  equal([shown.length, shown[0], shown.at(-1)], [200, "line-251", "line-450"], "merged older page");

  // Output while the window is not at the end only marks the stream.
  await pane("stdout").evaluate((node) => { node.scrollTop = node.scrollHeight / 2; });
  reads = windowReads.length;
  notify("shell:shell-a", "zez.logs.chunk", { shell_id: "shell-a", stream: "stdout", chunk: "x\n" });
  await page.waitForSelector('.log-pane[data-stream="stdout"] .new-output:not([hidden])', WAIT);
  equal(windowReads.length, reads, "reads after a chunk while scrolled back");

  // Scrolling to the bottom reads the newer page as "current" and keeps the last 200 records.
  await pane("stdout").evaluate((node) => { node.scrollTop = node.scrollHeight; });
  equal(await nextRead(reads), { shell: "shell-a", stream: "stdout", action: "current", count: "51", shift: "50",
                                 current: "449", generation: "g1" }, "newer read");
  await page.waitForFunction(() => [...document.querySelectorAll('.log-pane[data-stream="stdout"] .log-line')]
    .at(-1).textContent === "line-500", null, WAIT);
  shown = await paneLines("stdout");
  equal([shown.length, shown[0], shown.at(-1)], [200, "line-301", "line-500"], "merged newer page");

  // Back at the end with new output marked, the tail is read again.
  reads = windowReads.length;
  await pane("stdout").evaluate((node) => { node.scrollTop = node.scrollHeight; });
  await page.waitForSelector('.log-pane[data-stream="stdout"] .new-output[hidden]', { state: "attached", ...WAIT });
  equal([(await nextRead(reads)).action, windowReads.length - reads], ["tail", 1], "read at the end");

  // At the end the view follows: a chunk reads the tail again.
  logs.stdout.lines.push(...lines("line-", 501, 510));
  reads = windowReads.length;
  notify("shell:shell-a", "zez.logs.chunk", { shell_id: "shell-a", stream: "stdout", chunk: "line-510\n" });
  const followRead = await nextRead(reads);
  equal([followRead.action, followRead.generation], ["tail", "g1"], "follow read");
  await page.waitForFunction(() => [...document.querySelectorAll('.log-pane[data-stream="stdout"] .log-line')]
    .at(-1).textContent === "line-510", null, WAIT);

  // A chunk of another shell changes nothing.
  reads = windowReads.length;
  notify("shell:shell-a", "zez.logs.chunk", { shell_id: "other", stream: "stdout", chunk: "y\n" });

  // A log that was truncated answers 409; the page reads the tail again without a generation.
  logs.stdout = { generation: "g2", lines: ["fresh-1"] };
  notify("shell:shell-a", "zez.logs.chunk", { shell_id: "shell-a", stream: "stdout", chunk: "fresh-1\n" });
  await page.waitForFunction(() => document.querySelector('.log-pane[data-stream="stdout"] .log-lines').textContent ===
                             "fresh-1", null, WAIT);
  equal(windowReads.slice(reads).map((q) => [q.action, q.current, q.generation ?? null]),
        [["tail", "310", "g1"], ["tail", "0", null]], "reads around a 409");

  // A reset drops the stream's window and reads its tail again.
  reads = windowReads.length;
  notify("shell:shell-a", "zez.logs.reset", { shell_id: "shell-a", stream: "stderr" });
  equal(await nextRead(reads), { shell: "shell-a", stream: "stderr", action: "tail", count: "200", shift: "50",
                                 current: "0" }, "read after a reset");

  // An answer whose records are not an array is shown as an error.
  brokenWindows = true;
  notify("shell:shell-a", "zez.logs.reset", { shell_id: "shell-a" });
  await page.waitForFunction(() => document.getElementById("log-error").textContent.includes("invalid window"), null,
                             WAIT);
  brokenWindows = false;

  // Shell notifications.
  notify("zez:dashboard", "zez.shell.spawned", { shell: { id: "<b>new</b>", label: "<i>x</i>", status: "running",
                                                          command: ["sh"], pid: 7 } });
  await page.waitForFunction(() => document.querySelectorAll("#shells tbody tr").length === 3, null, WAIT);
  notify("zez:dashboard", "zez.shell.exited", { shell: { ...shellA, status: "exited", exit_code: 3 } });
  notify("zez:dashboard", "zez.shell.removed", { shell_id: "shell b/2" });
  notify("zez:dashboard", "zez.error", { message: "peer went away" });
  await page.waitForFunction(() => document.getElementById("message").textContent === "peer went away", null, WAIT);
  summary.rows = await page.evaluate(() => [...document.querySelectorAll("#shells tbody tr")].map((row) =>
    [row.dataset.shellId, row.cells[0].textContent, row.cells[2].textContent]));
  equal(summary.rows, [["shell-a", "worker", "exited (3)"], ["<b>new</b>", "<i>x</i>", "running"]], "shell rows");
  equal(await page.evaluate(() => document.querySelectorAll("#shells b, #shells i").length), 0, "markup in rows");

  // Input typed into the log view.
  await page.fill('#log-input input[name="data"]', "ls -l");
  await page.uncheck('#log-input input[name="append_newline"]');
  await page.click('#log-input button[type="submit"]');
  await waitUntil(() => requestCount("zez.shell.input") === 1, "zez.shell.input");
  equal(lastRequest("zez.shell.input").params, { shell_id: "shell-a", data: "ls -l", append_newline: false },
        "input params");

  // Form actions and what they send.
  const submit = (action) => page.evaluate((value) => {
    const form = [...document.querySelectorAll("form")].find((f) => f.getAttribute("action") === value);
    form.requestSubmit();
  }, action);
  const addForm = (action) => page.evaluate((value) => {
    const form = document.createElement("form");
    form.setAttribute("action", value);
    document.body.appendChild(form);
    form.requestSubmit();
  }, action);
  const table = [
    ["/zez/action/logs/purge", "zez.logs.truncate", {}],
    ["/zez/action/exited/purge", "zez.exited.purge", {}],
    ["/zez/action/pid/4242/terminate", "zez.pid.terminate", { pid: 4242 }],
    ["/zez/action/app/demo/shutdown", "zez.app.shutdown", { app_id: "demo" }],
    ["/zez/action/shell/shell-a/purge", "zez.shell.purge", { shell_id: "shell-a" }],
    ["/zez/action/shutdown", "zez.shutdown", { scope: "tree" }],
  ];
  for (const [action, method, params] of table) {
    const before = requests.length;
    if (action.includes("pid/") || action.includes("/shutdown")) await submit(action);
    else await addForm(action);
    await waitUntil(() => requests.length > before, method);
    equal([requests.at(-1).method, requests.at(-1).params], [method, params], action);
  }
  await addForm("/zez/action/shell/" + encodeURIComponent("shell b/2") + "/terminate");
  await waitUntil(() => requestCount("zez.shell.terminate") === 1, "zez.shell.terminate");
  equal(lastRequest("zez.shell.terminate").params, { shell_id: "shell b/2" }, "decoded shell id");
  await page.waitForFunction(() => document.getElementById("message").textContent === "Shell not found", null, WAIT);
  const sent = requests.length;
  await addForm("/zez/action/pid/abc/terminate");
  await page.evaluate(() => { document.querySelector('input[name="scope"]').value = "shells"; });
  await submit("/zez/action/shutdown");
  await page.waitForFunction(() => document.getElementById("message").textContent ===
                             "Unsupported shutdown scope: shells", null, WAIT);

  // A reply whose id is not text fails the request.
  badReplyFor = "zez.dashboard.refresh";
  await addForm("/zez/action/refresh");
  await page.waitForFunction(() => document.getElementById("message").textContent.includes("invalid reply"), null,
                             WAIT);
  check(requests.length === sent + 1, "a non-numeric pid or another scope sent a request");

  // Closing the view stops following and drops the URL parameter.
  await page.click("#log-close");
  await waitUntil(() => requestCount("zez.logs.close") === 1, "zez.logs.close");
  equal(lastRequest("zez.logs.close").params, { shell_id: "shell-a" }, "close params");
  equal(new URL(page.url()).search, "", "URL after closing");

  // Opening another shell's view writes its id into the URL.
  await page.click('#shells tbody tr[data-shell-id="shell-a"] a');
  await waitUntil(() => requestCount("zez.logs.open") === 2, "second zez.logs.open");
  equal(new URL(page.url()).searchParams.get("log"), "shell-a", "URL after opening");

  // Every request id is "zez_req_" and a counter from 1.
  equal(requests.map((m) => m.id), requests.map((_, i) => "zez_req_" + (i + 1)), "request ids");

  await waitUntil(() => bridge.registered !== null, "console:register");
  equal(bridge.query, { app_id: "file_editor_cm6", source: "zez_console_bridge", workerId: "framework_shells",
                        workerLabel: "framework_shells" }, "console bridge query");
  await page.screenshot({ path: path.join(artifactDir, "dashboard_protocol.png"), fullPage: true });

  // The log viewer page, served with its placeholders unfilled.
  const logsPage = await browser.newPage();
  logsPage.on("pageerror", (error) => errors.push(error.message));
  await logsPage.goto(base + "/zez/static/logs.html");
  const stdoutText = () => logsPage.evaluate(() => document.querySelectorAll("pre")[0].textContent);
  await logsPage.waitForFunction(() => document.querySelectorAll("pre")[0].textContent === "alpha\nbeta\ngamma", null,
                                 WAIT);
  equal(viewer.path, "/ws/zez/logs/%7B%7B%20shell_id%20%7D%7D", "log viewer socket path");
  equal(viewer.request, { jsonrpc: "2.0", id: 1, method: "zez.logs.open", params: { shell_id: "{{ shell_id }}" } },
        "log viewer request");
  equal(await logsPage.evaluate(() => [document.title, document.querySelectorAll("pre")[1].textContent,
                                       document.getElementById("status").textContent]),
        ["Logs · {{ shell_id }}", "oops", "open"], "log viewer page");
  const [include, exclude] = await logsPage.$$("section input[type=text]");
  await include.fill("^(alpha|gamma)$");
  equal(await stdoutText(), "alpha\ngamma", "include filter");
  await exclude.fill("gam");
  equal(await stdoutText(), "alpha", "exclude filter");
  await logsPage.uncheck("section input[name=regex]");
  equal(await stdoutText(), "", "plain-text filter");
  await exclude.fill("");
  await include.fill("et");
  equal(await stdoutText(), "beta", "plain-text include");
  equal(errors, [], "page errors");
  summary.requests = requests.length;
  summary.windowReads = windowReads.length;
  console.log("ok " + JSON.stringify(summary));
} finally {
  await browser.close();
  viewerSocket.close();
  zezServer.close();
  consoleServer.close();
  http.close();
}
