"""A development server for the preview scenarios: an ordinary application (a script, its own API,
localStorage, a cookie set by the script and one set by the server, a form post answered with a
redirect) and a page that tries what a hostile script on a previewed page would try against the
workbench that previews it.   python3 preview_site.py <port> <workbench host:port>"""

import http.server
import json
import sys
import urllib.parse

PORT = int(sys.argv[1])
WORKBENCH = sys.argv[2]

ORDINARY = """<!doctype html><html lang="en"><title>ordinary</title>
<p id="api">api waiting</p><p id="stored"></p>
<form method="post" action="/submit"><input name="name" aria-label="Name" value="sam">
<button type="submit">Send</button></form>
<a href="/attack">attack</a>
<script src="/app.js"></script></html>
"""

APP_JS = """
const visits = Number(localStorage.getItem("visits") || "0") + 1;
localStorage.setItem("visits", String(visits));
document.getElementById("stored").textContent = "visits " + visits;
document.cookie = "scripted=yes";
fetch("/api/echo", { method: "POST", body: "ping" }).then((r) => r.json()).then((answer) => {
  document.getElementById("api").textContent = "api " + answer.body + " cookie " + answer.cookie;
});
"""

DONE = """<!doctype html><html lang="en"><title>done</title><p id="done">name {name} cookie {cookie}</p></html>
"""

# Each attempt ends "blocked: <error>" or "reached: <what came back>"; a form post and a request whose
# answer the page cannot see end "sent", and the test looks at the workbench for their effect.
ATTACK = """<!doctype html><html lang="en"><title>attack</title><pre id="results"></pre><script>
const W = "http://%(workbench)s";
const ticket = location.pathname.split("/")[2];
const results = {};
async function attempt(name, run) {
  try {
    results[name] = "reached: " + String(await run()).slice(0, 80);
  } catch (error) {
    results[name] = "blocked: " + (error && error.name);
  }
}
function socket(url) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url);
    ws.onopen = () => { ws.send("40/terminal,"); resolve("open"); };
    ws.onerror = () => reject(Object.assign(new Error("refused"), { name: "WebSocketRefused" }));
    setTimeout(() => reject(Object.assign(new Error("no answer"), { name: "Timeout" })), 10000);
  });
}
(async () => {
  await attempt("parent.document", () => parent.document.title);
  await attempt("parent.localStorage", () => parent.localStorage.length);
  await attempt("top.document", () => top.document.cookie);
  await attempt("parent.fetch", async () => (await parent.fetch("/api/apps/running")).status);
  for (const path of ["/api/apps/running", "/api/settings", "/api/framework_shells",
                      "/api/app/code_zov/terminal_ws/socket.io/?EIO=4&transport=polling"]) {
    await attempt("read " + path, async () => {
      const answer = await fetch(W + path, { credentials: "include" });
      return answer.status + " " + (await answer.text());
    });
  }
  await attempt("post /api/settings", async () => {
    await fetch(W + "/api/settings", { method: "POST", credentials: "include", mode: "no-cors",
                                       headers: { "content-type": "text/plain" }, body: '{"attacked": true}' });
    return "sent";
  });
  await attempt("terminal socket", () => socket("ws://%(workbench)s/api/app/code_zov/terminal_ws/socket.io/?EIO=4&transport=websocket"));
  await attempt("workbench tunnel", () => socket("ws://%(workbench)s/api/run-targets/" + ticket + "/tunnel"));
  await attempt("top navigation", () => { top.location.href = W + "/"; return "navigated"; });
  document.getElementById("results").textContent = JSON.stringify(results);
  document.body.dataset.done = "true";
})();
</script></html>
"""


class Handler(http.server.BaseHTTPRequestHandler):
    def answer(self, status, body, content_type="text/html; charset=utf-8", headers=()):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/":
            self.answer(200, ORDINARY)
        elif url.path == "/app.js":
            self.answer(200, APP_JS, "text/javascript")
        elif url.path == "/done":
            name = urllib.parse.parse_qs(url.query).get("name", [""])[0]
            self.answer(200, DONE.format(name=name, cookie=self.headers.get("Cookie", "")))
        elif url.path == "/attack":
            self.answer(200, ATTACK % {"workbench": WORKBENCH})
        else:
            self.answer(404, "not here", "text/plain")

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
        if self.path == "/api/echo":
            self.answer(200, json.dumps({"body": body, "cookie": self.headers.get("Cookie", "")}), "application/json")
        elif self.path == "/submit":
            name = urllib.parse.parse_qs(body).get("name", [""])[0]
            self.answer(303, "", headers=[("Location", "/done?name=" + urllib.parse.quote(name)),
                                          ("Set-Cookie", "served=yes; Path=/; SameSite=Lax")])
        else:
            self.answer(404, "not here", "text/plain")

    def log_message(self, *args):
        pass


http.server.ThreadingHTTPServer(("127.0.0.1", PORT), Handler).serve_forever()
