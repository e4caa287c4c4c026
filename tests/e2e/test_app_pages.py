"""App shell pages and installed apps' files, served by the real server over a temporary app root
of the test's own apps, through a real HTTP client."""

import gzip
import http.client
import json
import urllib.parse

import pytest
import requests

from apps_support import kill_pid, pid_alive, start_apps_server, velmor_records, worker_entry, write_app

SHELL = ("<script>const id = {{ app_id|tojson }};</script>"
         "<script src=\"{{ url_for('static', filename='js/ws_port.js') }}\"></script>"
         "<p>{{ app_id|tojson }}</p><main>{{ app_frame }}</main>")

WEIRD_ID = 'we"ird</script><b>&\u2028\u2029\\\n\x01é'


def fetch(port, path, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request("GET", path, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, dict(resp.getheaders()), resp.read()
    finally:
        conn.close()


def write(path, data):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data if isinstance(data, bytes) else data.encode())
    return path


@pytest.fixture
def pages(workdir, server_env):
    project = workdir / "project"
    write(project / "app" / "templates" / "app_shell.html", SHELL)
    apps_dir = workdir / "apps"
    write(apps_dir / "notes-assets" / "ui" / "main.js", "console.log('notes app front end, long enough');")
    write(workdir / "outside.txt", "secret")
    (apps_dir / "notes-assets" / "out.txt").symlink_to(workdir / "outside.txt")
    backend = {"entrypoints": {"backend_blueprint": "python"}}
    write_app(apps_dir, "notes-assets", {"id": "notes", "id_aliases": ["memo", "n"]})
    write_app(apps_dir, "worker", {"id": "worker", **backend})
    write_app(apps_dir, "live", {"id": "live", **backend}, worker=worker_entry("proc"))
    write_app(apps_dir, "ready", {"id": "ready", "readiness_support": True, **backend}, worker=worker_entry("proc"))
    write_app(apps_dir, "blank", {"id": "blank", "entrypoints": {"backend_blueprint": "  \n"}})
    write_app(apps_dir, "odd", {"id": "odd", "id_aliases": ["odd-alias"], "entrypoints": {"backend_blueprint": 5}})
    write_app(apps_dir, "weird", {"id": WEIRD_ID})
    write_app(apps_dir, "ctl", {"id": "ctl\x01id", "id_aliases": ["ctl"]})
    srv = start_apps_server(server_env, project, [apps_dir])
    # "live" has a running worker.
    started = requests.post(srv.url + "/api/apps/live/start", timeout=30)
    assert started.status_code == 200 and started.json()["data"]["app_id"] == "live", started.text
    srv.project = project
    yield srv
    srv.stop()
    for record in velmor_records(server_env["HOME"]):
        if record.get("status") == "running" and pid_alive(record.get("pid", 0)):
            kill_pid(record["pid"])


def shell_for(literal, frame=""):
    return (SHELL.replace("{{ app_id|tojson }}", literal).replace("{{ app_frame }}", frame)
            .replace("{{ url_for('static', filename='js/ws_port.js') }}", "/static/js/ws_port.js"))


# "worker" declares a back end that is not running: its page is served all the same, and its script
# starts it.
@pytest.mark.parametrize("app_id", ["notes", "blank", "live", "odd", "worker"])
def test_shell_page_is_filled_and_not_compressed(pages, app_id):
    status, headers, body = fetch(pages.port, "/app/" + app_id, headers={"Accept-Encoding": "gzip"})
    assert status == 200
    assert body.decode() == shell_for(json.dumps(app_id))
    assert headers["Content-Type"] == "text/html; charset=utf-8"
    for name in ("Content-Encoding", "Vary", "Cache-Control"):
        assert name not in headers


# The page holds its app's page when the app's worker runs and its present shell said it is ready, so
# that page starts loading with the shell; a readiness left by another shell does not count.
def test_shell_page_holds_the_app_s_page_once_the_worker_is_ready(pages):
    def ready_in_page(app_id):
        status, _, body = fetch(pages.port, "/app/" + app_id)
        assert status == 200
        frame = f'<iframe class="app-frame" src="/api/app/{app_id}/static/index.html"></iframe>'
        return {shell_for(json.dumps(app_id)): False, shell_for(json.dumps(app_id), frame): True}[body.decode()]

    def told(record):
        reply = requests.post(pages.url + "/api/apps/ready/readiness", json=record, timeout=30)
        assert reply.status_code == 200, reply.text

    assert [ready_in_page(app_id) for app_id in ("notes", "worker", "live")] == [False, False, False]
    started = requests.post(pages.url + "/api/apps/ready/start", timeout=30)
    assert started.status_code == 200, started.text
    shell = started.json()["data"]["shell_id"]
    assert ready_in_page("ready") is False
    for record, shown in [({"status": "ready", "shell_id": "vlm_an_earlier_shell"}, False),
                          ({"status": "ready", "shell_id": shell}, True),
                          ({"status": "starting", "shell_id": shell}, False),
                          ({"status": "ready"}, True)]:
        told(record)
        assert ready_in_page("ready") is shown, record


def test_id_is_escaped_for_the_html_and_script_context(pages):
    status, _, body = fetch(pages.port, "/app/" + urllib.parse.quote(WEIRD_ID, safe=""))
    assert status == 200
    literal = '"we\\"ird\\u003c/script\\u003e\\u003cb\\u003e\\u0026\\u2028\\u2029\\\\\\n\\u0001é"'
    assert body.decode() == shell_for(literal)
    assert json.loads(literal) == WEIRD_ID


@pytest.mark.parametrize("path, location", [
    ("/app/memo?x=1", "/app/notes?x=1"),
    ("/app/n?", "/app/notes?"),
    ("/app/n", "/app/notes"),
    ("/app/odd-alias?a=%20b&c", "/app/odd?a=%20b&c"),
])
def test_alias_redirects_to_the_canonical_page(pages, path, location):
    status, headers, body = fetch(pages.port, path)
    assert (status, headers.get("Location"), body) == (307, location, b"")


def test_redirect_to_an_id_unfit_for_a_header_fails(pages):
    assert fetch(pages.port, "/app/ctl")[0] == 500


@pytest.mark.parametrize("path", ["/app/unknown", "/app/NOTES"])
def test_unknown_apps_are_not_found(pages, path):
    assert fetch(pages.port, path)[:3:2] == (404, b"")


def test_missing_shell_template_is_not_found(pages):
    (pages.project / "app" / "templates" / "app_shell.html").unlink()
    assert fetch(pages.port, "/app/notes")[:3:2] == (404, b"")


@pytest.mark.parametrize("path, status", [
    ("/apps/by-id/notes/ui/main.js", 200),
    ("/apps/by-id/memo/ui/main.js", 200),
    ("/apps/notes-assets/ui/main.js", 200),
    ("/apps/notes/ui/main.js", 200),
    ("/apps/n/ui/main.js", 200),
    ("/apps/by-id/notes", 404),
    ("/apps/notes-assets/", 404),
    ("/apps/notes-assets", 404),
    ("/apps/by-id/notes/out.txt", 404),
    ("/apps/notes/../live/x", 404),
    ("/apps/notes/%2e%2e%2f%2e%2e%2foutside.txt", 404),
    ("/apps/notes/%2Fetc%2Fpasswd", 404),
    ("/apps/by-id/nobody/ui/main.js", 404),
])
def test_installed_app_files(pages, workdir, path, status):
    got, headers, body = fetch(pages.port, path, headers={"Accept-Encoding": "gzip"})
    assert got == status
    if status == 200:
        assert headers["Content-Type"] == "application/javascript"
        assert headers["Content-Encoding"] == "gzip"
        assert gzip.decompress(body) == (workdir / "apps" / "notes-assets" / "ui" / "main.js").read_bytes()
    else:
        assert body == b""
