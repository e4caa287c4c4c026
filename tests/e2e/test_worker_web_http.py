"""code-zov-worker's HTTP service: asset routes, queries, compression, cross-origin and Host rules,
over HTTP/1.1 and h2c, on a root of its own."""

import gzip
import http.client
import json
import os
import re
import shutil
import socket
import subprocess
import time
from pathlib import Path

import pytest

from conftest import TOKEN, without_token
from worker_support import APP_ROOT, Worker, worker_env, workdir

READY = b'{"ok":true,"data":{"message":"Vezu Dezidu VA6 app API ready"}}'
SERVER_ORIGIN_PORT = 47001
LISTED = f"http://localhost:{SERVER_ORIGIN_PORT}"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="module")
def served():
    with workdir() as base:
        base = Path(base)
        root = base / "root"
        shutil.copytree(APP_ROOT, root)
        static = root / "app/apps/code_zov/static"
        esm = root / "app/static/vendor/monaco-editor-core/esm"
        for folder in (static, esm, base / "icons"):
            folder.mkdir(parents=True)
        (base / "secret").write_text("secret")
        (static / "app.js").write_text("console.log('x');\n" * 200)
        (static / "app.css").write_text("body{}\n" * 20)
        (static / "small.js").write_text("x" * 31)
        (static / "pic.png").write_bytes(b"\x89PNG" + b"\0" * 500)
        (static / "font.woff2").write_bytes(b"w" * 500)
        (static / "img.svg").write_text("<svg/>" * 100)
        (static / "a.map").write_text("{}" * 100)
        (static / "m.wasm").write_bytes(b"\0asm" + b"\1" * 500)
        (static / "folder").mkdir()
        (static / "out").symlink_to(base / "secret")
        (esm / "editor.css").write_text(".e{}\n" * 20)
        (esm / "a.txt").write_text("plain text\n" * 10)
        (esm / "a.css").symlink_to(esm / "a.txt")
        (esm / "x.js").write_text("export default 1;\n" * 50)
        port = free_port()
        env = worker_env(base, WORKER_APP_ICONS=str(base / "icons"),
                         ZV_FRAMEWORK_URL=f"http://127.0.0.1:{SERVER_ORIGIN_PORT}/")
        worker = Worker(env, root=root, port=port)
        assert worker.wait_ready() == port
        yield worker, port, base
        assert worker.stop() == 0


def get(port, path, method="GET", headers=None, host=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
    conn.putheader("Host", host or f"127.0.0.1:{port}")
    for name, value in (headers or {}).items():
        conn.putheader(name, value)
    conn.endheaders()
    response = conn.getresponse()
    body = response.read()
    conn.close()
    return response, body


@pytest.mark.parametrize("headers, status", [
    ({}, 401),
    ({"Authorization": "Bearer wrong"}, 401),
    ({"x-framework-key": "wrong", "Authorization": "Bearer TOKEN"}, 401),
    ({"Authorization": "bearer TOKEN"}, 401),
    ({"x-framework-key": "TOKEN"}, 200),
    ({"Authorization": "Bearer TOKEN"}, 200),
])
@pytest.mark.parametrize("path", ["/status", "/socket.io/?EIO=4&transport=polling", "/static/app.js"])
def test_only_requests_with_the_token_are_answered(served, headers, status, path):
    _, port, _ = served
    headers = {name: value.replace("TOKEN", TOKEN) for name, value in headers.items()}
    with without_token():
        response, body = get(port, path, headers=headers)
    assert response.status == status, body
    if status == 401:
        assert json.loads(body) == {"detail": "Unauthorized"}


@pytest.mark.parametrize("method, path, status, allow", [
    ("GET", "/", 200, None),
    ("GET", "/status?x=1", 200, None),
    ("HEAD", "/", 405, "GET"),
    ("POST", "/status", 405, "GET"),
    ("HEAD", "/ui/monaco_vscode/esm/x.js", 200, None),
    ("PUT", "/ui/monaco_vscode/esm/x.js", 405, "GET, HEAD"),
    ("GET", "/status/", 404, None),
    ("GET", "/nowhere", 404, None),
])
def test_routes_and_methods(served, method, path, status, allow):
    _, port, _ = served
    response, body = get(port, path, method)
    assert response.status == status
    assert response.getheader("allow") == allow
    if status == 200 and method == "GET":
        assert body == READY and len(body) == 62
    if status == 405 and method != "HEAD":
        assert json.loads(body) == {"detail": "Method Not Allowed"}


@pytest.mark.parametrize("path, status, detail", [
    ("/static/", 404, "File not found"),
    ("/static/folder", 404, "File not found"),
    ("/static/%2e%2e/%2e%2e/%2e%2e/secret", 404, "File not found"),
    ("/static/out", 404, "File not found"),
    ("/static/%2Fetc%2Fpasswd", 404, "File not found"),
    ("/static/a%ff", 400, "Invalid path"),
    ("/static/missing.js", 404, "File not found"),
    ("/ui/monaco_editor/cs_themes/ext-id", 404, "Not Found"),
    ("/editor_ws/socket.iox", 404, "Not Found"),
])
def test_refusals(served, path, status, detail):
    _, port, _ = served
    response, body = get(port, path)
    assert (response.status, json.loads(body)) == (status, {"detail": detail})
    assert response.getheader("content-type") == "application/json"


def test_files_css_modules_and_links(served):
    _, port, base = served
    response, body = get(port, "/static/app.js")
    assert response.status == 200 and response.getheader("content-type") == "text/javascript"
    assert body == (base / "root/app/apps/code_zov/static/app.js").read_bytes()
    assert int(response.getheader("content-length")) == len(body)
    response, body = get(port, "/ui/monaco_vscode/esm/editor.css")
    assert response.getheader("content-type") == "application/javascript"
    assert len(body) == int(response.getheader("content-length")) and b"zov-css:" in body
    for query in ("raw=1", "v=2&raw=1"):
        response, body = get(port, "/ui/monaco_vscode/esm/editor.css?" + query)
        assert response.getheader("content-type") == "text/css" and body.startswith(b".e{}")
    for query in ("raw=10", "RAW=1"):
        response, _ = get(port, "/ui/monaco_vscode/esm/editor.css?" + query)
        assert response.getheader("content-type") == "application/javascript"
    response, body = get(port, "/static/app.css")
    assert response.getheader("content-type") == "text/css"
    response, body = get(port, "/ui/monaco_vscode/esm/a.css")
    assert response.getheader("content-type") == "text/plain" and body == b"plain text\n" * 10
    response, body = get(port, "/ui/monaco_vscode/esm/x.js", "HEAD")
    assert response.getheader("content-length") == str(len("export default 1;\n" * 50)) and body == b""


@pytest.mark.parametrize("path, compressed", [
    ("/static/app.js", True), ("/static/img.svg", True), ("/static/a.map", True), ("/static/m.wasm", True),
    ("/ui/monaco_vscode/esm/editor.css", True),
    ("/static/pic.png", False), ("/static/font.woff2", False), ("/static/small.js", False),
    ("/static/missing.js", False), ("/status", False),
])
def test_compression(served, path, compressed):
    _, port, _ = served
    plain_response, plain = get(port, path)
    response, body = get(port, path, headers={"Accept-Encoding": "gzip, br"})
    if compressed:
        assert response.getheader("content-encoding") == "gzip"
        assert response.getheader("content-length") is None and response.getheader("accept-ranges") is None
        assert response.getheader("vary") == "accept-encoding"
        assert plain_response.getheader("vary") == "accept-encoding"  # without Accept-Encoding too
        assert gzip.decompress(body) == plain
    else:
        assert response.getheader("content-encoding") is None and response.getheader("vary") is None
        assert body == plain


def test_range_head_and_refused_gzip_stay_plain(served):
    _, port, base = served
    size = len((base / "root/app/apps/code_zov/static/app.js").read_bytes())
    for method, path, headers in [
        ("GET", "/static/app.js", {"Accept-Encoding": "gzip", "Range": "bytes=0-10"}),
        ("HEAD", "/ui/monaco_vscode/esm/x.js", {"Accept-Encoding": "gzip"}),
        ("GET", "/static/app.js", {"Accept-Encoding": "gzip;q=0"}),
    ]:
        response, body = get(port, path, method, headers)
        assert response.status == 200 and response.getheader("content-encoding") is None
        assert response.getheader("content-length") is not None
    response, body = get(port, "/static/app.js", headers={"Range": "bytes=0-10"})
    assert len(body) == size


def test_h2c_serves_the_same_answers(served):
    _, port, _ = served
    token = ["-H", "Authorization: Bearer " + TOKEN]
    out = subprocess.run(["curl", "-s", "--http2-prior-knowledge", "-o", "-", "-w", "\n%{http_code} %{http_version}",
                          *token, f"http://127.0.0.1:{port}/status"], capture_output=True, timeout=30)
    assert out.stdout == READY + b"\n200 2"
    out = subprocess.run(["curl", "-s", "--http2-prior-knowledge", "-o", "/dev/null", "-w", "%{http_code}",
                          *token, "-X", "POST", f"http://127.0.0.1:{port}/status"], capture_output=True, timeout=30)
    assert out.stdout == b"405"
    out = subprocess.run(["curl", "-s", "--http2-prior-knowledge", "--compressed", *token,
                          f"http://127.0.0.1:{port}/static/app.js"], capture_output=True, timeout=30)
    assert out.stdout == b"console.log('x');\n" * 200


def test_cross_origin_preflights_and_answers(served):
    _, port, _ = served
    response, body = get(port, "/static/app.js", "OPTIONS",
                         {"Origin": LISTED, "Access-Control-Request-Headers": "content-type"})
    assert (response.status, body, response.getheader("content-type")) == (204, b"", "text/plain")
    assert response.getheader("access-control-allow-origin") == LISTED
    assert response.getheader("access-control-allow-credentials") == "true"
    assert response.getheader("access-control-allow-methods") == "GET, HEAD, POST, OPTIONS"
    assert response.getheader("access-control-allow-headers") == "content-type"
    assert response.getheader("vary") == "Origin"
    for origin in (None, "http://evil.example"):
        response, body = get(port, "/static/app.js", "OPTIONS", {"Origin": origin} if origin else {})
        assert response.status == 405 and response.getheader("allow") == "GET"
        assert response.getheader("access-control-allow-origin") is None
    response, _ = get(port, "/static/app.js", headers={"Origin": LISTED, "Accept-Encoding": "gzip"})
    assert response.getheader("access-control-allow-origin") == LISTED
    assert [v.strip() for v in response.getheader("vary").split(",")] == ["accept-encoding", "Origin"]


@pytest.mark.parametrize("host, status", [
    ("127.0.0.1:{port}", 200), ("localhost:{port}", 200), ("LOCALHOST:{port}", 200),
    ("evil.example:{port}", 403), ("127.0.0.1:1", 403), ("127.0.0.1", 403),
])
def test_host_must_name_the_worker(served, host, status):
    _, port, _ = served
    response, body = get(port, "/status", host=host.format(port=port))
    assert response.status == status
    if status == 403:
        assert json.loads(body) == {"detail": "Forbidden"}


@pytest.mark.parametrize("query, status, detail", [
    ("id=a&revision=1", 200, None),
    ("id=a&revision=1&sha256=" + "a" * 64, 200, None),
    ("id=a&revision=1&sha256=" + "A" * 64, 400, "Invalid grammar query"),
    ("id=a&revision=1&sha256=" + "a" * 63, 400, "Invalid grammar query"),
    ("id=a&id=b&revision=1", 400, "Invalid grammar query"),
    ("id=a&revision=1&x=2", 400, "Invalid grammar query"),
    ("id=a", 400, "Invalid grammar query"),
    ("id=" + "a" * 2049 + "&revision=1", 400, "Invalid grammar query"),
])
def test_grammar_queries(served, query, status, detail):
    _, port, _ = served
    response, body = get(port, "/textmate/grammar?" + query, headers={"Accept-Encoding": "gzip"})
    assert response.status == status
    if detail:
        assert json.loads(body) == {"detail": detail}
    else:
        assert response.getheader("cache-control") == "no-store"
        answer = json.loads(gzip.decompress(body)) if response.getheader("content-encoding") else json.loads(body)
        assert answer["echo"]["kind"] == "grammar" and answer["echo"]["id"] == "a"
        assert sorted(answer["echo"]) == ["id", "kind", "revision", "sha256"]


@pytest.mark.parametrize("query, status, detail", [
    ("id=a&version=", 400, "Invalid icon query"),
    ("id=" + "a" * 257 + "&version=1", 400, "Invalid icon query"),
    ("id=a", 400, "Invalid icon query"),
    ("id=a&version=1", 404, "Icon unavailable"),  # the test app answers no icon
])
def test_icon_queries(served, query, status, detail):
    _, port, _ = served
    response, body = get(port, "/extensions/icon?" + query)
    assert (response.status, json.loads(body)) == (status, {"detail": detail})


def test_loop_and_theme_queries(served):
    worker, port, _ = served
    response, body = get(port, "/__zov/runtime/loop")
    assert response.status == 200
    assert json.loads(body)["process_kind"] == "app_worker"
    response, body = get(port, "/ui/monaco_editor/cs_themes/ext.id/dark.json", headers={"Accept-Encoding": "gzip"})
    assert response.status == 200 and response.getheader("content-encoding") is None
    assert json.loads(body) == {"echo": {"kind": "theme", "extension": "ext.id", "file": "dark.json"}}


def settle(path):
    """Waits until the file's last change lies two seconds back: only then does its answer carry a
    tag, since a change within the clock's tick could leave its stamp as it was."""
    while time.time() < path.stat().st_ctime + 2.1:
        time.sleep(0.1)


def test_a_file_answer_carries_its_tag_and_a_current_copy_gets_304(served):
    _, port, base = served
    path = base / "root/app/apps/code_zov/static/tagged.js"
    path.write_text("export const a = 1;\n" * 10)
    response, body = get(port, "/static/tagged.js")
    assert response.status == 200 and response.getheader("etag") is None
    settle(path)
    response, body = get(port, "/static/tagged.js")
    tag = response.getheader("etag")
    assert response.status == 200 and body == path.read_bytes() and tag.startswith('W/"')
    assert response.getheader("cache-control") is None and response.getheader("last-modified") is None
    for headers in [{"If-None-Match": tag}, {"If-None-Match": tag[2:]}, {"If-None-Match": "*"},
                    {"If-None-Match": 'W/"other", ' + tag}, {"If-None-Match": tag, "Accept-Encoding": "gzip"}]:
        response, body = get(port, "/static/tagged.js", headers=headers)
        assert (response.status, body, response.getheader("etag")) == (304, b"", tag), headers
        assert response.getheader("content-encoding") is None
    response, body = get(port, "/static/tagged.js", headers={"If-None-Match": 'W/"other"'})
    assert (response.status, body, response.getheader("etag")) == (200, path.read_bytes(), tag)
    # Changed (the same size): the old tag no longer holds, the new text goes out.
    path.write_text("export const a = 2;\n" * 10)
    response, body = get(port, "/static/tagged.js", headers={"If-None-Match": tag})
    assert response.status == 200 and body == path.read_bytes()
    settle(path)
    response, _ = get(port, "/static/tagged.js")
    assert response.getheader("etag") not in (None, tag)


def test_head_is_answered_304_and_css_modules_carry_no_tag(served):
    _, port, base = served
    esm = base / "root/app/static/vendor/monaco-editor-core/esm"
    settle(esm / "x.js")
    settle(esm / "editor.css")
    response, _ = get(port, "/ui/monaco_vscode/esm/x.js", "HEAD")
    tag = response.getheader("etag")
    assert tag
    response, body = get(port, "/ui/monaco_vscode/esm/x.js", "HEAD", {"If-None-Match": tag})
    assert (response.status, body, response.getheader("etag")) == (304, b"", tag)
    response, _ = get(port, "/ui/monaco_vscode/esm/editor.css")
    assert response.getheader("content-type") == "application/javascript" and response.getheader("etag") is None
    response, body = get(port, "/ui/monaco_vscode/esm/editor.css?raw=1")
    assert response.getheader("etag") and body.startswith(b".e{}")


def test_a_file_changed_while_sent_never_breaks_content_length(served):
    _, port, base = served
    path = base / "root/app/apps/code_zov/static/big.js"
    path.write_bytes(b"a" * 1_000_000)
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request("GET", "/static/big.js")
    response = conn.getresponse()
    length = int(response.getheader("content-length"))
    first = response.read(10)
    path.write_bytes(b"b" * 10)  # truncated under the sender
    try:
        rest = response.read()
        assert len(first + rest) == length  # buffered before the truncation
    except http.client.IncompleteRead as short:
        assert len(first + short.partial) < length  # the connection closed instead of lying
    conn.close()
    path.write_bytes(b"c" * 100)
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request("GET", "/static/big.js")
    response = conn.getresponse()
    assert response.read() == b"c" * 100
    conn.request("GET", "/status")  # still in step on the kept-alive connection
    assert conn.getresponse().read() == READY
    conn.close()


STAMP = "0123456789abcdef" + "0" * 48 + "\n"
PAGE = ('<!doctype html>\n<html>\n<head>\n  <link rel="preload" href="./vendor/lib.js" as="script">\n'
        '  <script type="module" src="./page.mjs"></script>\n</head>\n<body><script src="./vendor/lib.js"></script></body>\n</html>\n')


@pytest.fixture
def vendored(served):
    """The page, one module of its own and a vendored file under the copy's stamp."""
    _, port, base = served
    static = base / "root/app/apps/code_zov/static"
    (static / "vendor").mkdir()
    (static / "vendor/.zov-vendor-stamp").write_text(STAMP)
    (static / "vendor/lib.js").write_text("var lib = 1;\n" * 20)
    (static / "index.html").write_text(PAGE)
    (static / "page.mjs").write_text("export const page = 1;\n")
    for name in ("vendor/lib.js", "index.html", "page.mjs"):
        settle(static / name)
    yield port, static
    shutil.rmtree(static / "vendor")
    for name in ("index.html", "page.mjs", "more.mjs"):
        (static / name).unlink(missing_ok=True)


def page_version(port):
    """The folder's version the page names, with the page's answer."""
    response, body = get(port, "/static/index.html")
    found = re.search(r'<base href="\./version-([0-9a-f]{16})/">', body.decode())
    assert response.status == 200 and found, body
    return found.group(1), response, body


def test_the_page_names_its_folder_under_a_version_that_moves_with_any_of_its_files(vendored):
    port, static = vendored
    version, response, body = page_version(port)
    tag = response.getheader("etag")
    assert response.getheader("cache-control") is None
    assert body.decode() == PAGE.replace("<head>", f'<head>\n  <base href="./version-{version}/">')
    assert tag.endswith(f'-{version}"')
    response, body = get(port, "/static/index.html", headers={"If-None-Match": tag})
    assert (response.status, body) == (304, b"")
    # A new vendored copy, one of the page's own files changed, one added: each is a new version, and a
    # copy of the page that named the old one is no longer current.
    seen = {version}
    for change in (lambda: (static / "vendor/.zov-vendor-stamp").write_text("fedcba9876543210" + STAMP[16:]),
                   lambda: (static / "page.mjs").write_text("export const page = 2;\n"),
                   lambda: (static / "more.mjs").write_text("export const more = 1;\n")):
        change()
        response, body = get(port, "/static/index.html", headers={"If-None-Match": tag})
        now = re.search(r'version-([0-9a-f]{16})/', body.decode()).group(1)
        assert response.status == 200 and now not in seen and response.getheader("etag") != tag
        seen.add(now)
        tag = response.getheader("etag")


def test_a_folder_without_a_vendored_stamp_is_named_as_it_is(vendored):
    port, static = vendored
    (static / "vendor/.zov-vendor-stamp").unlink()
    response, body = get(port, "/static/index.html")
    assert (response.status, body.decode()) == (200, PAGE)
    response, _ = get(port, "/static/version-0123456789abcdef/page.mjs")
    assert (response.status, response.getheader("cache-control")) == (200, None)


@pytest.mark.parametrize("path, status, kept", [
    ("/static/version-{now}/vendor/lib.js", 200, "public, max-age=31536000, immutable"),
    ("/static/version-{now}/page.mjs", 200, "public, max-age=31536000, immutable"),
    # The page is asked for again on every load, whatever its name.
    ("/static/version-{now}/index.html", 200, None),
    ("/static/index.html", 200, None),
    ("/static/vendor/lib.js", 200, None),
    ("/static/page.mjs", 200, None),
    # An older page's name: the file as it is now, asked for again next time.
    ("/static/version-fedcba9876543210/page.mjs", 200, None),
    ("/static/version-{now}/../page.mjs", 404, None),
    ("/static/version-{now}/missing.js", 404, None),
    ("/static/version-not-a-version/page.mjs", 404, None),
])
def test_only_a_file_under_the_folders_version_is_kept_for_good(vendored, path, status, kept):
    port, static = vendored
    version, _, _ = page_version(port)
    response, body = get(port, path.format(now=version))
    assert (response.status, response.getheader("cache-control")) == (status, kept)
    if status == 200 and "lib.js" in path:
        assert body == (static / "vendor/lib.js").read_bytes() and response.getheader("etag")
