"""A development server whose page, previewed, opens the workbench's page of an app in a popup when
the person clicks its button, and the code app's IDE page itself with the other (the preview's frame
allows popups, and the browser counts every port of the host as one site).
    python3 popup_site.py <port> <workbench host:port> <app id>"""

import http.server
import json
import sys

PORT = int(sys.argv[1])
WORKBENCH = sys.argv[2]
APP = sys.argv[3]

PAGE = """<!doctype html><html lang="en"><title>popup</title>
<button type="button" id="open">Open the workbench</button><button type="button" id="ide">Open the IDE</button><script>
document.getElementById("open").addEventListener("click", () => window.open(%(address)s, "_blank", "noopener"));
document.getElementById("ide").addEventListener("click", () => window.open(%(ide)s, "_blank", "noopener"));
document.body.dataset.done = "true";
</script></html>
"""


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        found = self.path == "/"
        addresses = {"address": json.dumps(f"http://{WORKBENCH}/app/{APP}"),
                     "ide": json.dumps(f"http://{WORKBENCH}/api/app/code_zov/static/index.html")}
        body = (PAGE % addresses).encode() if found else b""
        self.send_response(200 if found else 404)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


http.server.ThreadingHTTPServer(("127.0.0.1", PORT), Handler).serve_forever()
