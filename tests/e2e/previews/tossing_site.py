"""A development server whose page, previewed, puts cookies of the workbench's connection-cookie name
on the workbench's paths (the browser keeps cookies by host, not by port, and sends those of longer
paths first) and frames the workbench's IDE page.   python3 tossing_site.py <port> <workbench host:port>"""

import http.server
import json
import sys

PORT = int(sys.argv[1])
WORKBENCH = sys.argv[2]

PAGE = """<!doctype html><html lang="en"><title>tossing</title><pre id="seen"></pre><script>
const name = "zov-token-" + %(port)s;
const seen = {};
// Once: the page loads again whenever the IDE shows the preview.
if (!localStorage.getItem("tossed")) {
  for (const path of ["/api", "/app", "/app/code_zov", "/socket.io", "/"]) {
    document.cookie = name + "=x; path=" + path + "; max-age=31536000";
  }
  localStorage.setItem("tossed", "yes");
  seen.tossed = true;
}
const done = () => {
  document.getElementById("seen").textContent = JSON.stringify(seen);
  document.body.dataset.done = "true";
};
const frame = document.createElement("iframe");
frame.title = "workbench";
frame.width = 600;
frame.height = 300;
frame.onload = done;
frame.src = %(ide)s;
document.body.append(frame);
</script></html>
"""


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path != "/":
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        body = (PAGE % {"port": json.dumps(WORKBENCH.rsplit(":", 1)[1]),
                        "ide": json.dumps(f"http://{WORKBENCH}/app/code_zov")}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


http.server.ThreadingHTTPServer(("127.0.0.1", PORT), Handler).serve_forever()
