"""The web front end as zov-server serves it: files, content types, caching headers, compression
and path containment, checked with a real HTTP client; compressed bodies are read back with
Python's gzip and zlib."""

import gzip
import http.client
import json
import os
import time
import zlib

import pytest

NO_CACHE = [("Cache-Control", "no-cache, no-store, must-revalidate"), ("Pragma", "no-cache"), ("Expires", "0")]


def fetch(port, path, method="GET", headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request(method, path, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, resp.getheaders(), resp.read()
    finally:
        conn.close()


def header(headers, name):
    values = [v for k, v in headers if k.lower() == name.lower()]
    return values[0] if values else None


def write(path, data):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data if isinstance(data, bytes) else data.encode())
    return path


@pytest.fixture
def project(workdir):
    return workdir / "project"


@pytest.fixture
def static(project):
    return project / "app" / "static"


CSS_32 = b"body{color:red;margin:0;pad:1px}"
assert len(CSS_32) == 32


@pytest.mark.parametrize("name, content_type, no_cache", [
    ("app.JS", "application/javascript", True),
    ("mod.mjs", "application/javascript", True),
    ("types.ts", "application/javascript", True),
    ("site.css", "text/css", True),
    ("page.html", "text/html; charset=utf-8", False),
    ("page.HTM", "text/html; charset=utf-8", False),
    ("data.json", "application/json", False),
    ("pic.png", "image/png", False),
    ("icon.svg", "image/svg+xml", False),
    ("a.jpg", "image/jpeg", False),
    ("a.jpeg", "image/jpeg", False),
    ("a.gif", "image/gif", False),
    ("favicon.ico", "image/x-icon", False),
    ("f.ttf", "font/ttf", False),
    ("f.woff", "font/woff", False),
    ("f.woff2", "font/woff2", False),
    ("site.webmanifest", "application/manifest+json", False),
    ("README", None, False),
    (".env", None, False),
    ("trailing.", None, False),
    ("archive.tar.gz", None, False),
])
def test_static_bytes_types_and_cache_headers(server, static, name, content_type, no_cache):
    data = bytes(range(256)) * 3
    write(static / "files" / name, data)
    status, headers, body = fetch(server.port, "/static/files/" + name)
    assert status == 200 and body == data
    assert header(headers, "Content-Type") == content_type
    cache = [(k, v) for k, v in headers if k in ("Cache-Control", "Pragma", "Expires")]
    assert cache == (NO_CACHE if no_cache else [])
    names = [k for k, _ in headers]
    if no_cache:
        assert names.index("Content-Type") < names.index("Cache-Control") < names.index("Pragma") < names.index("Expires")
    assert header(headers, "ETag") is None and header(headers, "Last-Modified") is None


def test_index_page_and_its_absence(server, project):
    assert fetch(server.port, "/")[0] == 404
    page = write(project / "app" / "templates" / "index.html", "<!doctype html><title>index</title>" * 3)
    status, headers, body = fetch(server.port, "/", headers={"Accept-Encoding": "gzip"})
    assert status == 200 and header(headers, "Content-Type") == "text/html; charset=utf-8"
    assert header(headers, "Content-Encoding") == "gzip"
    assert gzip.decompress(body) == page.read_bytes()
    assert header(headers, "Cache-Control") is None


@pytest.mark.parametrize("name, data, accept, encoding", [
    ("small.css", CSS_32[:31], "gzip", None),
    ("exact.css", CSS_32, "gzip", "gzip"),
    ("exact.css", CSS_32, "deflate", "deflate"),
    ("exact.css", CSS_32, "gzip;q=0.5, deflate", "deflate"),
    ("exact.css", CSS_32, "deflate, gzip", "gzip"),
    ("exact.css", CSS_32, "gzip;q=0, deflate;q=0", None),
    ("exact.css", CSS_32, "br", None),
    ("big.svg", b"<svg xmlns='http://www.w3.org/2000/svg'>" + b" " * 500 + b"</svg>", "gzip", "gzip"),
    ("big.json", json.dumps({"k": list(range(200))}).encode(), "gzip", "gzip"),
])
def test_compression_rules(server, static, name, data, accept, encoding):
    write(static / name, data)
    status, headers, body = fetch(server.port, "/static/" + name, headers={"Accept-Encoding": accept})
    assert status == 200
    assert header(headers, "Content-Encoding") == encoding
    if len(data) >= 32:
        assert header(headers, "Vary") == "accept-encoding"
    else:
        assert header(headers, "Vary") is None
    if encoding == "gzip":
        assert gzip.decompress(body) == data
        assert header(headers, "Content-Length") is None
    elif encoding == "deflate":
        assert zlib.decompress(body) == data
    else:
        assert body == data


def test_large_file_is_compressed_as_a_stream(server, static):
    data = os.urandom(300_000).hex().encode()  # 600 KB of compressible text
    write(static / "large.js", data)
    status, headers, body = fetch(server.port, "/static/large.js", headers={"Accept-Encoding": "gzip"})
    assert status == 200 and header(headers, "Transfer-Encoding") == "chunked"
    assert gzip.decompress(body) == data and len(body) < len(data)


@pytest.mark.parametrize("name", ["photo.png", "photo.jpg", "font.woff2", "blob.bin"])
def test_types_that_are_never_compressed(server, static, name):
    data = b"A" * 4096
    write(static / name, data)
    status, headers, body = fetch(server.port, "/static/" + name, headers={"Accept-Encoding": "gzip, deflate"})
    assert status == 200 and body == data
    assert header(headers, "Content-Encoding") is None and header(headers, "Vary") is None


def test_range_and_head_are_not_compressed(server, static):
    data = b"body { color: blue; }\n" * 2000
    write(static / "large.css", data)
    status, headers, body = fetch(server.port, "/static/large.css",
                                  headers={"Accept-Encoding": "gzip", "Range": "bytes=0-9"})
    assert status == 200 and body == data
    assert header(headers, "Content-Encoding") is None and header(headers, "Content-Range") is None
    assert header(headers, "Vary") is None

    status, headers, body = fetch(server.port, "/static/large.css", method="HEAD", headers={"Accept-Encoding": "gzip"})
    assert status == 200 and body == b""
    assert header(headers, "Content-Encoding") is None
    assert header(headers, "Content-Length") == str(len(data))


def test_marker_never_reaches_the_wire(server, static):
    write(static / "x.css", CSS_32)
    for method, extra in (("GET", {}), ("HEAD", {}), ("GET", {"Range": "bytes=0-1"})):
        _, headers, _ = fetch(server.port, "/static/x.css", method=method, headers=extra)
        assert not any(k.lower().startswith("x-zov") for k, _ in headers)


@pytest.fixture
def outside(workdir):
    secret = write(workdir / "outside" / "secret.txt", "top secret")
    return secret


@pytest.mark.parametrize("path", [
    "/static/../../outside/secret.txt",
    "/static/..%2f..%2foutside%2fsecret.txt",
    "/static/%2e%2e/%2e%2e/outside/secret.txt",
    "/static/sub/..%2F..%2F..%2Foutside%2Fsecret.txt",
    "/static/link_out.txt",
    "/static/dir_out/secret.txt",
    "/static/%2Fetc%2Fpasswd",
    "/static//etc/passwd",
    "/static/sub",
    "/static/missing.css",
    "/extensions/apps/../../../outside/secret.txt",
    "/extensions/apps/%2e%2e%2f%2e%2e%2f%2e%2e%2foutside%2fsecret.txt",
    "/extensions/apps/link_out.txt",
    "/extensions/other/file.js",
    "/apps/by-id/none/file.txt",
    "/apps/nokey/file.txt",
    "/apps/nokey",
])
def test_paths_outside_the_tree_are_refused(server, project, static, outside, path):
    write(static / "sub" / "inner.txt", "inner")
    os.symlink(outside, static / "link_out.txt")
    os.symlink(outside.parent, static / "dir_out")
    ext = project / "app" / "extensions" / "apps"
    write(ext / "file.js", "export {}")
    os.symlink(outside, ext / "link_out.txt")
    status, _, body = fetch(server.port, path)
    assert (status, body) == (404, b"")


def test_links_inside_the_tree_are_served_with_the_targets_type(server, static):
    write(static / "real" / "code.js", "let x = 1;")
    os.symlink("real/code.js", static / "alias.txt")
    status, headers, body = fetch(server.port, "/static/alias.txt")
    assert (status, body) == (200, b"let x = 1;")
    assert header(headers, "Content-Type") == "application/javascript"


SUB_CSS = CSS_32.upper()


@pytest.mark.parametrize("path, expected", [
    ("/static/a.css", CSS_32),
    ("/static/./a.css", CSS_32),
    ("/static/sub/../a.css", CSS_32),
    ("/static/sub//../a.css", CSS_32),
    ("/static/%2e%2e/static/a.css", CSS_32),
    ("/static/sub/..%2F..%2Fstatic%2Fa.css", CSS_32),
    ("/static/dir_link/a.css", SUB_CSS),
    ("/static/dir_link/../a.css", CSS_32),
])
def test_names_that_lead_back_inside_are_served(server, static, path, expected):
    write(static / "a.css", CSS_32)
    write(static / "sub" / "a.css", SUB_CSS)
    os.symlink("sub", static / "dir_link")
    status, headers, body = fetch(server.port, path)
    assert (status, body) == (200, expected)
    assert header(headers, "Content-Type") == "text/css"


@pytest.mark.parametrize("path", ["/static/.", "/static/sub/..", "/static/a.css%00.txt", "/static/sub%00/inner.txt",
                                  "/static/fifo", "/static/a.css/"])
def test_names_that_are_no_file_of_the_tree_are_not_found(server, static, path):
    write(static / "a.css", CSS_32)
    write(static / "sub" / "inner.txt", "inner")
    os.mkfifo(static / "fifo")
    assert fetch(server.port, path)[:3:2] == (404, b"")


def settle(*paths):
    """Waits until the files' last change lies two seconds back: the server holds in memory only a
    file whose every later change moves its stamp."""
    for path in paths:
        while time.time() < path.stat().st_ctime + 2.1:
            time.sleep(0.1)


def decoded(headers, body):
    coding = header(headers, "Content-Encoding")
    return gzip.decompress(body) if coding == "gzip" else zlib.decompress(body) if coding == "deflate" else body


def framing_aside(headers):
    # A compressed form kept after its first answer goes out with a length instead of chunks.
    return [(k, v) for k, v in headers if k not in ("Content-Length", "Transfer-Encoding")]


@pytest.mark.parametrize("method, request_headers", [
    ("GET", {}), ("HEAD", {}), ("GET", {"Accept-Encoding": "gzip"}), ("GET", {"Accept-Encoding": "deflate"}),
    ("GET", {"Range": "bytes=0-3", "Accept-Encoding": "gzip"}), ("HEAD", {"Accept-Encoding": "gzip"}),
])
def test_a_file_held_in_memory_is_answered_as_from_the_disk(server, static, method, request_headers):
    data = b"console.log('the same bytes');\n" * 40
    held = write(static / "held" / "app.js", data)
    settle(held)
    fresh = write(static / "fresh" / "app.js", data)  # just written: answered from the disk
    for _ in range(3):  # the first answer reads the file, the next ones come from memory
        held_status, held_headers, held_body = fetch(server.port, "/static/held/app.js", method, request_headers)
        status, headers, body = fetch(server.port, "/static/fresh/app.js", method, request_headers)
        assert held_status == status == 200
        assert framing_aside(held_headers) == framing_aside(headers)
        assert decoded(held_headers, held_body) == decoded(headers, body) == (b"" if method == "HEAD" else data)


def test_a_held_file_changed_or_removed_is_served_so_within_its_check(server, static):
    held = static / "app.js"
    old = b"console.log(1);\n" * 20
    for change, expected in [(lambda: held.write_bytes(b"console.log(2);\n" * 20), (200, b"console.log(2);\n" * 20)),
                             (held.unlink, (404, b""))]:
        write(held, old)
        settle(held)
        assert fetch(server.port, "/static/app.js")[:3:2] == (200, old)  # held from here on
        change()
        deadline = time.monotonic() + 30
        while fetch(server.port, "/static/app.js")[:3:2] != expected:
            assert time.monotonic() < deadline, "the change was never served"
            time.sleep(0.1)


def test_static_root_repointed_between_requests(server, project, workdir):
    first = write(workdir / "first" / "a.css", CSS_32)
    second = write(workdir / "second" / "a.css", SUB_CSS)
    (project / "app").mkdir(parents=True)
    link = project / "app" / "static"
    os.symlink(first.parent, link)
    assert fetch(server.port, "/static/a.css")[:3:2] == (200, CSS_32)
    os.remove(link)
    os.symlink(second.parent, link)
    assert fetch(server.port, "/static/a.css")[:3:2] == (200, SUB_CSS)
    os.remove(link)
    os.symlink(workdir / "missing", link)
    assert fetch(server.port, "/static/a.css")[:3:2] == (404, b"")


def test_static_root_that_is_itself_a_link(server, project, workdir):
    real = write(workdir / "elsewhere" / "static" / "a.css", CSS_32)
    (project / "app").mkdir(parents=True)
    os.symlink(real.parent, project / "app" / "static")
    status, _, body = fetch(server.port, "/static/a.css")
    assert (status, body) == (200, CSS_32)


def test_non_utf8_path_parameter_is_a_bad_request(server, static):
    write(static / "a.css", CSS_32)
    assert fetch(server.port, "/static/%ff.css")[0] == 400


def test_extension_files(server, project):
    ext = project / "app" / "extensions" / "apps"
    write(ext / "ui" / "main.js", "export const a = 1; // long enough to be compressed")
    status, headers, body = fetch(server.port, "/extensions/apps/ui/main.js", headers={"Accept-Encoding": "gzip"})
    assert status == 200 and header(headers, "Content-Type") == "application/javascript"
    assert gzip.decompress(body) == (ext / "ui" / "main.js").read_bytes()


MANIFEST_ERROR = b'{"error":"Apps extension manifest could not be loaded.","ok":false}'


@pytest.mark.parametrize("content, status, body", [
    (None, 500, MANIFEST_ERROR),
    ("[1, 2]", 500, MANIFEST_ERROR),
    ("{not json", 500, MANIFEST_ERROR),
    (b'{"name":"\xff"}', 500, MANIFEST_ERROR),
    ('{"zeta": 1, "_ext_dir": "mine", "Alpha": true}',
     200, b'{"ok":true,"data":[{"Alpha":true,"_ext_dir":"apps","zeta":1}]}'),
])
def test_apps_extension_manifest(server, project, content, status, body):
    if content is not None:
        write(project / "app" / "extensions" / "apps" / "manifest.json", content)
    got_status, headers, got_body = fetch(server.port, "/api/extensions", headers={"Accept-Encoding": "gzip"})
    assert (got_status, got_body) == (status, body)
    assert header(headers, "Content-Type") == "application/json"
    assert header(headers, "Content-Encoding") is None


@pytest.mark.parametrize("version, expected", [
    ("\n\n 2.3.4 \n\n", "2.3.4"),
    ("   \n", "0"),
    (None, "0"),
    (b"\xff\xfe", "0"),
])
def test_service_worker_is_stamped_and_never_cached_or_compressed(server, project, version, expected):
    assert fetch(server.port, "/sw.js")[0] == 404
    script = "const V = '__ASSET_VERSION__'; /* __ASSET_VERSION__ */ self.addEventListener('fetch', () => {});"
    write(project / "app" / "static" / "js" / "sw.js", script)
    if version is not None:
        write(project / "app" / "apps" / "code_zov" / "static" / "version.txt", version)
    status, headers, body = fetch(server.port, "/sw.js", headers={"Accept-Encoding": "gzip"})
    assert status == 200
    assert body.decode() == script.replace("__ASSET_VERSION__", expected)
    assert headers[:4] == [("Content-Type", "application/javascript")] + NO_CACHE
    assert header(headers, "Content-Encoding") is None and header(headers, "Vary") is None


def test_shipped_front_end_serves_every_page(server_env, workdir):
    """The repository's own front end, served with the repository as the project root."""
    from conftest import ROOT, start_server
    srv = start_server(server_env, ROOT)
    try:
        for path, content_type in [("/", "text/html; charset=utf-8"),
                                   ("/static/js/ws_port.js", "application/javascript"),
                                   ("/static/css/workbench.css", "text/css"),
                                   ("/static/favicon.svg", "image/svg+xml"),
                                   ("/extensions/apps/apps.js", "application/javascript"),
                                   ("/sw.js", "application/javascript")]:
            status, headers, body = fetch(srv.port, path)
            assert status == 200 and body, path
            assert header(headers, "Content-Type") == content_type, path
        status, _, body = fetch(srv.port, "/api/extensions")
        assert status == 200 and json.loads(body)["data"][0]["_ext_dir"] == "apps"
        _, _, body = fetch(srv.port, "/sw.js")
        assert b"__ASSET_VERSION__" not in body
    finally:
        srv.stop()
