"""The hub's dashboard routes: the pages, their script and style sheet, the log viewer page, the
socket.io browser client, the two redirects and the liveness probe, over plain HTTP."""

import http.client
import json

import pytest

from conftest import ROOT, base_env, start_server
from test_velmor_hub import Hub

DASHBOARD = ROOT / "velmor" / "dashboard"
SOCKETIO_CLIENT = ROOT / "node_modules" / "socket.io-client" / "dist" / "socket.io.min.js"
HTML = "text/html; charset=utf-8"
JAVASCRIPT = "application/javascript; charset=utf-8"
CSS = "text/css; charset=utf-8"
NO_CACHE = {"Cache-Control": "no-store, no-cache, must-revalidate, max-age=0", "Pragma": "no-cache", "Expires": "0"}


@pytest.fixture(scope="module")
def hub(tmp_path_factory):
    workdir = tmp_path_factory.mktemp("dashboard")
    (workdir / "home").mkdir()
    (workdir / "project").mkdir()
    env = base_env(workdir / "home")
    env["ZOV_SERVER_PORT"] = "0"
    server = start_server(env, workdir / "project")
    yield Hub(server, workdir)
    server.stop()


def get(hub, path):
    """Status, headers and the raw body bytes of one GET with the hub's token."""
    conn = http.client.HTTPConnection(hub.url.removeprefix("http://"), timeout=10)
    try:
        conn.request("GET", path, headers={"x-framework-key": hub.token})
        resp = conn.getresponse()
        return resp.status, resp.headers, resp.read()
    finally:
        conn.close()


@pytest.mark.parametrize("path,content_type,source", [
    ("/zez/", HTML, DASHBOARD / "index.html"),
    ("/zez/static/index.html", HTML, DASHBOARD / "index.html"),
    ("/zez/static/zez.js", JAVASCRIPT, DASHBOARD / "zez.js"),
    ("/zez/static/zez.css", CSS, DASHBOARD / "zez.css"),
    ("/zez/static/logs.html", HTML, DASHBOARD / "logs.html"),
    ("/static/vendor/socket.io.min.js", JAVASCRIPT, SOCKETIO_CLIENT),
])
def test_assets_are_served_unchanged_without_caching(hub, path, content_type, source):
    status, headers, body = get(hub, path)
    assert status == 200
    assert headers["Content-Type"] == content_type
    for name, value in NO_CACHE.items():
        assert headers[name] == value, name
    assert body == source.read_bytes()


def test_the_socketio_client_is_the_published_build(hub):
    client = get(hub, "/static/vendor/socket.io.min.js")[2]
    assert len(client) == 46831
    assert client.startswith(b"/*!\n * Socket.IO v4.8.1\n")
    assert client.endswith(b"//# sourceMappingURL=socket.io.min.js.map\n")


def test_the_page_loads_its_script_and_style_sheet(hub):
    page = get(hub, "/zez/")[2].decode()
    assert 'href="/zez/static/zez.css"' in page and 'src="/zez/static/zez.js"' in page
    script = get(hub, "/zez/static/zez.js")[2].decode()
    assert '"/static/vendor/socket.io.min.js"' in script


def test_the_log_viewer_keeps_its_placeholders(hub):
    page = get(hub, "/zez/static/logs.html")[2].decode()
    assert page.count("{{ shell_id }}") == 3


def test_dashboard_redirect(hub):
    status, headers, body = get(hub, "/zez")
    assert (status, headers["Location"], body) == (308, "/zez/", b"")


@pytest.mark.parametrize("segment,query", [
    ("abc-123", "log=abc-123"),
    ("a%20b", "log=a+b"),
    ("a+b", "log=a%2Bb"),
    ("*-._~", "log=*-._%7E"),
    ("x%2Fy%3Fz%26w%3D1", "log=x%2Fy%3Fz%26w%3D1"),
    ("%C3%A9%3Cimg%3E", "log=%C3%A9%3Cimg%3E"),
])
def test_log_page_redirect(hub, segment, query):
    status, headers, body = get(hub, "/zez/logs/" + segment)
    assert (status, headers["Location"], body) == (307, "/zez/?" + query, b"")


@pytest.mark.parametrize("path", ["/zez/static/app.js", "/zez/static/ZEZ.JS", "/zez/static/zez.js.map",
                                  "/zez/static/%7A%65%7A.css%00"])
def test_unknown_static_names(hub, path):
    status, headers, body = get(hub, path)
    assert (status, headers["Content-Type"]) == (404, "application/json")
    assert json.loads(body) == {"ok": False, "error": "Not found"}


@pytest.mark.parametrize("path", ["/zez/static/js/zez.js", "/zez/static/zez.js/", "/zez/logs/a/b", "/zez/action/refresh",
                                  "/static/vendor/socket.io.min.js.map", "/ws/zez/logs/x"])
def test_paths_that_match_no_route(hub, path):
    status, _, body = get(hub, path)
    assert status == 404 and not body.startswith(b"{")


@pytest.mark.parametrize("path,name", [("/zez/static/%FF", "path:path"), ("/zez/logs/%FF", "shell_id")])
def test_names_that_are_not_utf8(hub, path, name):
    status, headers, body = get(hub, path)
    assert status == 400
    assert headers["Content-Type"].startswith("text/plain")
    assert body.decode().startswith("Invalid URL: Cannot parse `" + name + "`")


def test_static_names_decode_before_matching(hub):
    status, headers, body = get(hub, "/zez/static/zez%2Ecss")
    assert (status, headers["Content-Type"]) == (200, CSS)


def test_health(hub):
    status, headers, body = get(hub, "/health")
    assert (status, headers["Content-Type"]) == (200, "application/json")
    assert body == b'{"ok":true,"data":{"backend":"velmor-native","status":"ok"}}'


@pytest.mark.parametrize("method,path", [
    ("POST", "/health"), ("POST", "/zez"), ("POST", "/zez/"), ("PUT", "/zez/logs/x"), ("DELETE", "/zez/static/zez.js"),
    ("POST", "/static/vendor/socket.io.min.js"),
])
def test_other_methods_are_refused(hub, method, path):
    assert hub.request(method, path)[0] == 405


def test_head_answers_like_get_without_a_body(hub):
    status, headers, body = hub.request("HEAD", "/zez/static/zez.css")
    assert (status, headers["Content-Type"], body) == (200, CSS, "")
