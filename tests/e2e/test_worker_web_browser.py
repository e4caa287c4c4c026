"""The worker's CSS module scripts, cross-origin answers and WebSocket origin rule in headless
chromium, with pages of two other loopback origins (one listed, one not)."""

import functools
import http.server
import json
import shutil
import socket
import subprocess
import threading
from pathlib import Path

from conftest import ROOT
from worker_support import APP_ROOT, Worker, worker_env, workdir

SCRIPT = ROOT / "tests" / "e2e" / "browser" / "worker_web_check.mjs"
PAGE = """<!doctype html><script type="module">
window.imported = 0;
for (const url of ["/ui/monaco_vscode/esm/editor.css", "/ui/monaco_vscode/esm/editor.css?raw=0",
                   "/ui/monaco_vscode/esm/editor.css?v=2"]) {
  await import(url);
  window.imported += 1;
}
</script><body>css modules</body>"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def serve_pages(folder):
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=str(folder))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def test_css_modules_cross_origin_reads_and_websocket_origins():
    with workdir() as base:
        base = Path(base)
        root = base / "root"
        shutil.copytree(APP_ROOT, root)
        static = root / "app/apps/code_zov/static"
        esm = root / "app/static/vendor/monaco-editor-core/esm"
        static.mkdir(parents=True)
        esm.mkdir(parents=True)
        (static / "page.html").write_text(PAGE)
        (static / "app.js").write_text("export default 1;\n" * 10)
        (esm / "editor.css").write_text("body { color: rgb(1, 2, 3); }\n")
        pages = base / "pages"
        pages.mkdir()
        (pages / "page.html").write_text("<!doctype html><body>elsewhere</body>")
        listed, unlisted = serve_pages(pages), serve_pages(pages)
        listed_origin = f"http://localhost:{listed.server_address[1]}"
        port = free_port()
        worker = Worker(worker_env(base, CODE_ZOV_ALLOWED_ORIGINS=listed_origin), root=root, port=port)
        try:
            assert worker.wait_ready() == port
            out = subprocess.run(["node", str(SCRIPT), f"http://127.0.0.1:{port}", listed_origin + "/page.html",
                                  f"http://127.0.0.1:{unlisted.server_address[1]}/page.html"],
                                 cwd=ROOT, capture_output=True, text=True, timeout=120)
        finally:
            assert worker.stop() == 0
            listed.shutdown()
            unlisted.shutdown()
    assert out.returncode == 0, out.stderr + out.stdout
    seen = json.loads(out.stdout.strip().splitlines()[-1])
    css = f"http://127.0.0.1:{port}/ui/monaco_vscode/esm/editor.css"
    assert seen["css"] == {"links": [css + "?raw=1", css + "?v=2&raw=1"], "color": "rgb(1, 2, 3)"}
    assert seen["listed"] == {"fetch": {"status": 200, "length": len("export default 1;\n" * 10)}, "websocket": "0"}
    assert "error" in seen["unlisted"]["fetch"] and seen["unlisted"]["websocket"] == "refused"
