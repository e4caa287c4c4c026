"""A development server whose page, opened with "?bomb" in its address, sets twenty cookies of 4,000
bytes on the path "/" for a year: the browser keeps cookies by host, not by port, so every request to
the host (the workbench's among them) then carries some 80 KB of them. The page asks for nothing
more after (no icon), so the cookies stay until the test's next request.
    python3 bomb_site.py <port>"""

import http.server
import sys

PORT = int(sys.argv[1])

PAGE = b"""<!doctype html><html lang="en"><title>bomb</title><link rel="icon" href="data:,">
<p id="seen">quiet</p><script>
if (location.search.includes("bomb")) {
  for (let i = 0; i < 20; i++) document.cookie = "bomb" + i + "=" + "x".repeat(4000) + "; path=/; max-age=31536000";
  document.getElementById("seen").textContent = "bombed " + document.cookie.split("; ").filter((c) => c.startsWith("bomb")).length;
}
document.body.dataset.done = "true";
</script></html>
"""


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        found = self.path.split("?")[0] == "/"
        self.send_response(200 if found else 404)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(PAGE) if found else 0))
        self.end_headers()
        if found:
            self.wfile.write(PAGE)

    def log_message(self, *args):
        pass


http.server.ThreadingHTTPServer(("127.0.0.1", PORT), Handler).serve_forever()
