"""Only the holder of the connection token drives the server, its workers and its hub: another user of
the machine (the test runs `nobody` through setpriv) is refused everywhere and starts nothing, and
with the tokens the same attempts work; the printed URL in chromium; no secret in a terminal's
environment, the worker's, the hub's listing or the files of others' reach."""

import hmac
import http.client
import http.server
import json
import os
import re
import socket
import stat
import subprocess
import tempfile
import threading
from pathlib import Path

import pytest
import requests

from apps_support import Api, app_worker_token, hub_token, run_secret, wait_for
# The fixtures are used by name.
from code_app_support import debug_code_server  # noqa: F401
from code_app_support import RuntimeDebug, requires_worker, start_code_app, workers_of
from conftest import ROOT, TOKEN, ipv6_loopback_available, start_server, without_token
from run_target_support import EchoServer, RunTargetApp, preview_request, refused, register, request
from sio_client import OrderedClient
from terminal.terminal_client import TerminalClient
from terminal.terminal_worker import PRELUDE

PROBE = Path(__file__).with_name("token_probe.py")
SQUATTER = Path(__file__).with_name("loopback_squatter.py")
GRABBER = Path(__file__).with_name("port_grabber.py")
HIJACKER = Path(__file__).with_name("worker_hijacker.py")
PAGE = Path(__file__).parent / "browser" / "token_page.mjs"
HIJACKED_PAGE = Path(__file__).parent / "browser" / "hijacked_worker_page.mjs"
NOBODY = 65534
HUB_STARTED = re.compile(r"started Velmor native ZEZ bridge host .*upstream_base_url=\"?(http://[0-9.:]+)")
REFUSAL = ("This server needs its connection token: open the URL zov-server printed, or send "
           "Authorization: Bearer <token>")

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="setpriv to another user needs root")


def probe(target, attempts):
    """The attempts' outcomes, tried by `nobody` with nothing of the test's environment."""
    done = subprocess.run(as_nobody("/usr/bin/python3", str(PROBE), json.dumps({**target, "attempts": attempts})),
                          env={"PATH": "/usr/bin:/bin", "HOME": "/"}, cwd="/", capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def as_nobody(*command):
    return ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", *command]


def hub_url(server):
    return next(HUB_STARTED.search(line).group(1) for line in server.lines if HUB_STARTED.search(line))


def environ_of(pid):
    entries = Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")
    return dict(entry.decode().split("=", 1) for entry in entries if b"=" in entry)


@pytest.fixture
def markers():
    """Where the attempts' commands leave their files: one that the other user may look into."""
    with tempfile.TemporaryDirectory(prefix="zov-markers-") as folder:
        os.chmod(folder, 0o755)
        yield Path(folder)


@pytest.fixture
def code_app(debug_code_server, tmp_path):
    """The code app running with an active project (for terminals), the hub's address and the three
    tokens: the server's, the worker's and the hub's."""
    server = debug_code_server
    api = Api(server)
    start_code_app(api)
    debug = RuntimeDebug(server, server.runtime_dir)
    # The worker follows the hub through the server with its own token: terminals need it.
    wait_for(lambda: debug.eval_bound(PRELUDE, "result = bridge._client is not None and bridge._client.connected"),
             timeout=60)
    project = tmp_path / "project"
    project.mkdir()
    debug.eval_bound(PRELUDE, "h.set_active_project(p)", p=str(project))
    home = server.runtime_dir.parent / "home"
    [worker] = workers_of(server.proc.pid)
    running = api.running()["code_zov"]
    return {"server": server, "api": api, "home": home, "hub": hub_url(server), "worker_pid": worker,
            "worker": f"http://127.0.0.1:{running['port']}", "shell": running["shell_id"],
            "worker_token": app_worker_token(home, "code_zov"), "hub_token": hub_token(home)}


def attempts(app, markers, suffix, tokens):
    server, worker, hub = tokens
    shell_log = f"/api/framework_shells/logs/{app['shell']}/tail"
    return [
        ("terminal", {"token": server, "command": f"touch {markers}/terminal-{suffix}",
                      "until": f"{markers}/terminal-{suffix}"}),
        ("socketio", {"token": server}),
        ("create_shell", {"token": server, "command": f"id > {markers}/shell-{suffix}"}),
        ("get", {"token": server, "path": "/api/framework_shells"}),
        ("get", {"token": server, "path": shell_log}),
        ("get", {"token": server, "path": "/api/app/code_zov/static/index.html"}),
        ("get", {"token": server, "path": "/api/apps/running"}),
        ("worker_get", {"token": worker, "path": "/static/index.html"}),
        ("hub_get", {"token": hub, "path": "/api/framework_shells"}),
        ("hub_get", {"token": hub, "path": shell_log}),
        ("hub_create_shell", {"token": hub, "command": f"id > {markers}/hub-{suffix}"}),
    ]


@requires_worker
def test_another_user_drives_nothing_without_the_tokens_and_everything_with_them(code_app, markers):
    target = {"server": code_app["server"].url, "worker": code_app["worker"], "hub": code_app["hub"]}
    refused = probe(target, attempts(code_app, markers, "without", (None, None, None)))
    # The worker's token is no key to the server's routes nor to the hub's.
    borrowed = probe(target, attempts(code_app, markers, "borrowed", (code_app["worker_token"],) * 3)[:6])
    allowed = probe(target, attempts(code_app, markers, "with",
                                     (TOKEN, code_app["worker_token"], code_app["hub_token"])))

    assert refused == ["refused", "refused", 401, 401, 401, 401, 401, 401, 403, 403, 403]
    assert borrowed == ["refused", "refused", 401, 401, 401, 401]
    assert allowed == ["connected", "connected", 200, 200, 200, 200, 200, 200, 200, 200, 200]
    # What the token started ran; what was refused started nothing.
    expected = ["hub-with", "shell-with", "terminal-with"]
    try:
        wait_for(lambda: all((markers / name).exists() for name in expected), timeout=60)
    finally:
        assert sorted(path.name for path in markers.iterdir()) == expected


def test_a_tunnel_takes_the_connection_token(server_env, workdir):
    echo = EchoServer()
    app = RunTargetApp(server_env, workdir, [register("echo", echo.port, owner="echo")])
    try:
        app.start()
        route = app.reply("echo")
        target = {"server": app.server.url, "worker": "", "hub": ""}
        assert probe(target, [("tunnel", {"path": route["tunnelPath"]}),
                              ("tunnel", {"path": route["tunnelPath"], "token": TOKEN})]) == [401, "connected"]
    finally:
        app.stop()
        echo.close()


@requires_worker
def test_no_secret_in_a_terminal_the_worker_the_listing_or_files_others_read(code_app, markers):
    home, server = code_app["home"], code_app["server"]
    secret = run_secret(home)
    secrets = {"the connection token": TOKEN, "the run secret": secret, "the hub's token": code_app["hub_token"],
               "the worker's token": code_app["worker_token"]}

    terminal = TerminalClient(server.url)
    try:
        terminal.register()
        terminal.type(f"env > {markers}/env.part && mv {markers}/env.part {markers}/env\r")
        wait_for(lambda: (markers / "env").exists(), timeout=60)
    finally:
        terminal.close()
    shown = (markers / "env").read_text()
    names = [line.split("=", 1)[0] for line in shown.splitlines() if "=" in line]
    assert [name for name in names if name.startswith(("FRAMEWORK_SHELLS_", "FWSCHILD", "ZOV_", "ZV_"))] == []
    assert [what for what, value in secrets.items() if value in shown] == []

    worker_env = environ_of(code_app["worker_pid"])
    assert worker_env["ZV_APP_WORKER_TOKEN"] == code_app["worker_token"]
    assert "FRAMEWORK_SHELLS_SECRET" not in worker_env and "ZOV_SERVER_TOKEN" not in worker_env
    others = {what: value for what, value in secrets.items() if what != "the worker's token"}
    assert [what for what, value in others.items() if value in "\0".join(worker_env.values())] == []

    listing = requests.get(server.url + "/api/framework_shells", timeout=30)
    assert listing.status_code == 200
    assert {shell["label"] for shell in listing.json()["data"]} >= {"app-worker:code_zov"}
    assert [what for what, value in secrets.items() if value in listing.text] == []

    # velmor's base directory and everything in it are the user's alone; no record keeps a secret.
    base = home / ".cache" / "framework_shells"
    for path in [base, *base.rglob("*")]:
        mode = stat.S_IMODE(path.lstat().st_mode)
        assert mode & 0o077 == 0, f"{path} is {oct(mode)}"
    for record in base.rglob("meta.json"):
        text = record.read_text()
        assert [what for what, value in secrets.items() if value in text] == [], record


class DevelopmentServer(http.server.ThreadingHTTPServer):
    """A development server on loopback that answers every GET with its own name."""

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Length", "18")
            self.end_headers()
            self.wfile.write(b"development server")

        def log_message(self, *args):
            pass

    def __init__(self):
        super().__init__(("127.0.0.1", 0), self.Handler)
        self.port = self.server_address[1]
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def close(self):
        self.shutdown()
        self.server_close()


def visits_beside_a_squatter(places, urls):
    """Chromium (holding the token's cookie) opens each of `urls` while `nobody` listens wherever it
    can of `places` ([host, port] pairs): what each bind did, what each visit met, and what reached
    `nobody`'s listeners."""
    squatter = subprocess.Popen(as_nobody("/usr/bin/python3", str(SQUATTER), json.dumps(places)),
                                env={"PATH": "/usr/bin:/bin", "HOME": "/"}, cwd="/", stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        binds = json.loads(squatter.stdout.readline() or squatter.stderr.read())
        visits = subprocess.run(["node", str(PAGE), "--visit", *urls], cwd=ROOT, capture_output=True, text=True,
                                timeout=120)
        assert visits.returncode == 0, visits.stderr
        squatter.stdin.close()
        received = json.loads(squatter.stdout.readline())
    finally:
        if squatter.poll() is None:
            squatter.kill()
    return binds, [json.loads(line) for line in visits.stdout.splitlines()], received


@pytest.mark.skipif(not ipv6_loopback_available(), reason="no IPv6 loopback")
def test_another_user_answers_for_localhost_on_no_port_the_server_serves(server_env, workdir):
    """The server's port and a preview's, each opened in chromium as localhost (which tries ::1 first),
    while `nobody` listens wherever it can on them beside the server: on ::1, and on 127.0.0.2, which
    no name sends a browser to."""
    development = DevelopmentServer()
    app = RunTargetApp(server_env, workdir, [register("site", development.port, owner="site")])
    try:
        app.start()
        ticket = app.reply("site")["ticket"]
        port = app.server.port
        origin = app.api.data(app.api.get("/api/preview-origin", params={"ticket": ticket},
                                          headers={"Host": f"localhost:{port}"}))["origin"]
        assert re.fullmatch(r"http://localhost:\d+", origin), origin
        preview_port = int(origin.rsplit(":", 1)[1])
        places = [[host, each] for each in (port, preview_port) for host in ("::1", "127.0.0.2")]
        binds, visits, received = visits_beside_a_squatter(
            places, [f"http://localhost:{port}/api/health", f"{origin}/preview/{ticket}/"])
    finally:
        app.stop()
        development.close()

    # Nothing reached another process; ::1 is the server's on both ports, and 127.0.0.2, which is
    # nobody's to hold, no browser is sent to.
    assert [(each["at"], each["head"].split("\r\n")[0]) for each in received] == []
    assert binds == {f"[::1]:{port}": "Address already in use", f"127.0.0.2:{port}": "bound",
                     f"[::1]:{preview_port}": "Address already in use", f"127.0.0.2:{preview_port}": "bound"}
    health, preview = visits
    # The health route says more than its status to the holder of the token: the cookie reached the server.
    assert health["status"] == 200 and '"instanceId"' in health["text"], health
    assert preview["status"] == 200 and "Starting the preview" in preview["text"], preview


@pytest.mark.skipif(not ipv6_loopback_available(), reason="no IPv6 loopback")
def test_a_released_previews_port_stays_the_servers(server_env, workdir):
    """A preview page may stay open after its run ends (a tab, a live-reload client asking again), and
    the browser sends it the token's cookie on every port of the host: `nobody` tries to take the
    released preview's port on both loopback addresses, and chromium opens the preview again."""
    development = DevelopmentServer()
    release = workdir / "release"
    app = RunTargetApp(server_env, workdir, [register("site", development.port, owner="site"),
                                             {"wait_for": str(release)},
                                             request("released", "runTarget.route.release", {"ownerId": "site"})])
    try:
        app.start()
        ticket = app.reply("site")["ticket"]
        origin = app.api.data(app.api.get("/api/preview-origin", params={"ticket": ticket},
                                          headers={"Host": f"localhost:{app.server.port}"}))["origin"]
        preview_port = int(origin.rsplit(":", 1)[1])
        assert preview_request("GET", origin, f"/preview/{ticket}/page").text == "development server"
        release.touch()
        assert app.reply("released")["released"] is True
        # Once the server has taken the port back (refused, on the code before it held them).
        wait_for(lambda: refused(preview_port) or "ended" in preview_request("GET", origin, "/").text, timeout=30)
        binds, visits, received = visits_beside_a_squatter(
            [[host, preview_port] for host in ("127.0.0.1", "::1")],
            [f"{origin}/preview/{ticket}/", f"http://127.0.0.1:{preview_port}/preview/{ticket}/"])
    finally:
        app.stop()
        development.close()

    assert [(each["at"], each["head"].split("\r\n")[0]) for each in received] == []
    assert binds == {f"127.0.0.1:{preview_port}": "Address already in use",
                     f"[::1]:{preview_port}": "Address already in use"}
    for visit in visits:
        assert (visit["status"], visit["text"]) == (404, "The preview ended with its run: Run it again\n"), visit


def test_a_workers_token_follows_the_hub_and_changes_nothing(server, workdir):
    token = app_worker_token(workdir / "home", "code_zov")
    bearer = {"Authorization": "Bearer " + token}
    client = OrderedClient(reconnection=False)
    client.connect(server.url, namespaces=["/zez"], socketio_path="/zez_ws/socket.io", transports=["websocket"],
                   headers=bearer, wait_timeout=10)
    try:
        def ask(method, **params):
            return client.call("zez_request", {"jsonrpc": "2.0", "id": method, "method": method, "params": params},
                               namespace="/zez", timeout=10)

        assert ask("zez.dashboard.open")["result"]["accepted"] is True
        refused = {method: ask(method, shell_id="x", data="id\n")["error"]["data"]["error_code"]
                   for method in ("zez.shell.input", "zez.shell.terminate", "zez.pid.terminate", "zez.shutdown",
                                  "zez.exited.purge", "zez.logs.truncate")}
        assert set(refused.values()) == {"forbidden"}, refused
    finally:
        client.disconnect()
    # Nowhere else: the worker's token is no key to the server.
    for method, path in (("GET", "/api/framework_shells"), ("GET", "/socket.io/?EIO=4&transport=polling"),
                         ("POST", "/api/framework_shells")):
        assert requests.request(method, server.url + path, headers=bearer, timeout=10).status_code == 401, path


def test_the_token_turns_into_a_cookie_and_guards_every_route(server):
    base = server.url
    with without_token():
        page = requests.get(base + "/app/code_zov?x=1", headers={"Accept": "text/html"}, allow_redirects=False,
                            timeout=10)
        api = requests.get(base + "/api/apps", timeout=10)
        health = requests.get(base + "/api/health", timeout=10)
        wrong = requests.get(base + "/?token=" + "0" * 64, allow_redirects=False, timeout=10)
        opened = requests.get(base + f"/app/code_zov?x=1&token={TOKEN}&y=2", allow_redirects=False, timeout=10)
        hostile = requests.get(base + f"//evil.example/?token={TOKEN}", allow_redirects=False, timeout=10)
        session = requests.Session()
        followed = session.get(base + f"/api/apps?token={TOKEN}", timeout=10)
        with_cookie = session.get(base + "/api/apps", timeout=10)
        full_health = session.get(base + "/api/health", timeout=10)

    assert (page.status_code, page.headers["Content-Type"]) == (401, "text/html; charset=utf-8")
    assert "printed on its standard output" in page.text and TOKEN not in page.text
    assert (api.status_code, api.json()) == (401, {"error": REFUSAL, "ok": False})
    assert api.headers["WWW-Authenticate"] == "Bearer"
    assert (health.status_code, list(health.json())) == (200, ["status", "version"])
    assert wrong.status_code == 401 and "set-cookie" not in wrong.headers
    assert (opened.status_code, opened.headers["Location"]) == (302, "/app/code_zov?x=1&y=2")
    # The token's cookie comes last; before it the name expires where another page of the host may
    # have put one: the server's top folders and those of the address opened.
    *expired, cookie = opened.raw.headers.getlist("Set-Cookie")
    assert cookie == f"zov-token-{server.port}={TOKEN}; Path=/; HttpOnly; SameSite=Strict; Max-Age=34560000"
    paths = [field.removeprefix(f"zov-token-{server.port}=; Path=").removesuffix("; Max-Age=0") for field in expired]
    assert [f"zov-token-{server.port}=; Path={path}; Max-Age=0" for path in paths] == expired
    assert {"/api", "/app", "/app/code_zov", "/socket.io", "/static", "/ws", "/zez", "/zez_ws"} <= set(paths), paths
    assert hostile.headers["Location"] == "/evil.example/"
    assert (followed.status_code, followed.url) == (200, base + "/api/apps")
    assert with_cookie.status_code == 200
    assert {"instanceId", "project_root", "frameworkUrl"} <= set(full_health.json())
    # The printed URL is the one line that holds the token.
    assert server.printed_url == f"{base}/?token={TOKEN}"
    assert [line for line in server.lines if TOKEN in line] == [f"Open {base}/?token={TOKEN} in a browser"]


def test_the_server_proves_itself_to_anyone_and_gives_its_key_only_with_the_token(server_env, workdir):
    """The key a page keeps is bound to the token and the port; the proof of a nonce is the key's MAC
    of it, which anyone may ask for (a page waiting for its server asks without credentials)."""
    on = start_server(server_env, workdir / "project")
    off = start_server(dict(server_env, ZOV_SERVER_AUTH="none", ZOV_SERVER_PORT=str(free_port())), workdir / "project")
    nonce = "0123456789abcdef" * 4
    try:
        with without_token():
            key = requests.get(on.url + "/api/server-proof", headers={"Authorization": f"Bearer {TOKEN}"}, timeout=10)
            refused = requests.get(on.url + "/api/server-proof", timeout=10)
            proof = requests.get(on.url + "/api/server-proof", params={"nonce": nonce}, timeout=10)
            bad = [requests.get(on.url + "/api/server-proof", params={"nonce": value}, timeout=10).status_code
                   for value in ("", "0" * 31, "0" * 129, "A" * 64, "g" * 64, nonce + "\n")]
            unchecked = [requests.get(off.url + "/api/server-proof", params=params, timeout=10).json()
                         for params in ({}, {"nonce": nonce})]
    finally:
        on.stop()
        off.stop()
    expected_key = hmac.new(TOKEN.encode(), f"zov reconnect proof zov-token-{on.port}".encode(), "sha256").digest()
    assert (key.status_code, key.json()) == (200, {"key": expected_key.hex()})
    assert key.headers["Cache-Control"] == "no-store"
    assert refused.status_code == 401 and "key" not in refused.json()
    assert (proof.status_code, proof.json()) == (200, {"proof": hmac.new(expected_key, nonce.encode(), "sha256").hexdigest()})
    assert bad == [400] * 6
    # With the check off there is no credential to keep: nothing to prove.
    assert unchecked == [{"key": None}, {"proof": None}]


def test_a_head_past_the_limit_only_through_its_cookies_gets_the_page_that_clears_them(server):
    """Twenty cookies of 4,000 bytes on "/" (a page of the host can set them) make every request head
    past the server's 64 KiB: the printed URL too would meet a bare 431, and the browser would send
    them again until the person cleared them by hand."""
    bomb = "; ".join(f"bomb{i}={'x' * 4000}" for i in range(20))

    def sent(path, **headers):
        with without_token():
            conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
            try:
                conn.request("GET", path, headers={"Cookie": bomb, **headers})
                answer = conn.getresponse()
                return answer.status, dict(answer.getheaders()), answer.read().decode()
            finally:
                conn.close()

    for path in ("/app/code_zov", "/api/apps", f"/?token={TOKEN}"):
        status, headers, text = sent(path)
        assert (status, headers["clear-site-data"], headers["cache-control"]) == (431, '"cookies"', "no-store"), path
        assert headers["content-security-policy"] == "frame-ancestors 'self'", path
        assert "Too many cookies" in text and f"of the form <code>{server.url}/?token=&hellip;</code>" in text, text
        assert TOKEN not in text
    # Past it through another field as well: nothing to clear, the bare answer.
    status, headers, text = sent("/app/code_zov", **{"X-Big": "y" * 70000})
    assert (status, text) == (431, "") and "clear-site-data" not in headers


def free_port():
    with socket.socket() as probe_socket:
        probe_socket.bind(("127.0.0.1", 0))
        return probe_socket.getsockname()[1]


@pytest.mark.skipif(os.geteuid() != 0, reason="a folder of another user's needs root")
@pytest.mark.parametrize("token", ["", TOKEN])
@pytest.mark.parametrize("owner, mode", [(NOBODY, 0o755), (None, 0o777), (None, 0o770)])
def test_a_runtime_directory_not_the_users_own_stops_the_start_and_nothing_is_written_there(
        server_env, workdir, owner, mode, token):
    """Without XDG_RUNTIME_DIR the runtime directory is $TMPDIR/zov-<uid>, which another user may
    have made first (or left writable by others); the server keeps its token and its port's record
    there. With the token stored or given, the start is refused and writes nothing into it."""
    tmp = workdir / "tmp"
    runtime = tmp / f"zov-{os.geteuid()}"
    runtime.mkdir(parents=True)
    os.chmod(runtime, mode)
    if owner is not None:
        os.chown(runtime, owner, owner)
    env = dict(server_env, TMPDIR=str(tmp), ZOV_SERVER_TOKEN=token, ZOV_SERVER_PORT=str(free_port()))
    with pytest.raises(AssertionError, match="server exited early") as refused:
        start_server(env, workdir)
    assert f"{runtime} is not a folder of this user's that only this user can write to" in str(refused.value)
    assert list(runtime.iterdir()) == []


def test_the_printed_url_in_chromium_outlives_a_restart(server_env, workdir):
    """The token file of the runtime directory, not the test run's token: what a person gets. The
    server serves the repository's front end."""
    runtime = workdir / "runtime"
    env = dict(server_env, ZOV_SERVER_TOKEN="", ZOV_SERVER_PORT=str(free_port()), ZOV_RUNTIME_HOME=str(runtime))
    server = start_server(env, ROOT)
    stored = (runtime / "server-token").read_text().strip()
    assert re.fullmatch("[0-9a-f]{64}", stored) and stat.S_IMODE((runtime / "server-token").stat().st_mode) == 0o600
    printed = server.printed_url
    assert printed == f"{server.url}/?token={stored}"
    page = subprocess.Popen(["node", str(PAGE), printed, server.url], cwd=ROOT, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        opened = json.loads(page.stdout.readline() or page.stderr.read())
        assert json.loads(page.stdout.readline()) == {"step": "restart?"}, page.stderr.read()
        server.stop()
        server = start_server(env, ROOT)
        page.stdin.write("restarted\n")
        page.stdin.close()
        restarted = json.loads(page.stdout.readline())
        stranger = json.loads(page.stdout.readline())
        assert page.wait(timeout=60) == 0, page.stderr.read()
    finally:
        if page.poll() is None:
            page.kill()
        server.stop()

    launcher = {"status": 200, "url": server.url + "/", "title": "zov workbench"}
    assert opened["opened"] == launcher and opened["reloaded"] == launcher
    assert opened["cookies"] == [{"name": f"zov-token-{server.port}", "httpOnly": True, "sameSite": "Strict",
                                  "path": "/"}]
    assert restarted["reloaded"] == launcher
    assert stranger["status"] == 401 and "printed on its standard output" in stranger["text"]
    assert (runtime / "server-token").read_text().strip() == stored


@pytest.mark.parametrize("env, error", [
    ({"ZOV_SERVER_AUTH": "maybe"}, 'ZOV_SERVER_AUTH must be "token" or "none"'),
    ({"ZOV_SERVER_TOKEN": "two words"}, "ZOV_SERVER_TOKEN must be printable ASCII without blanks"),
    *[({"ZOV_SERVER_OPEN_PATH": path}, "ZOV_SERVER_OPEN_PATH must be an absolute path of the server's pages")
      for path in ("app/code_zov", "//evil.example/", "/app?x=1", "/a b", "/a#b")],
])
def test_settings_that_cannot_hold_are_refused_at_start(server_env, workdir, env, error):
    with pytest.raises(AssertionError, match=error):
        start_server(dict(server_env, **env), workdir / "project")


def test_the_printed_url_opens_the_page_the_start_names(server_env, workdir):
    server = start_server(dict(server_env, ZOV_SERVER_OPEN_PATH="/app/code_zov"), workdir / "project")
    try:
        assert server.printed_url == f"{server.url}/app/code_zov?token={TOKEN}"
        with without_token():
            opened = requests.get(server.printed_url, allow_redirects=False, timeout=10)
        assert (opened.status_code, opened.headers["Location"]) == (302, "/app/code_zov")
        # A browser without the token is told the address in the form the server printed it.
        shots = workdir / "shots"
        shots.mkdir()
        done = subprocess.run(["node", str(PAGE), "--refused", server.url, str(shots)], cwd=ROOT, capture_output=True,
                              text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        refused = json.loads(done.stdout)
    finally:
        server.stop()
    assert refused["status"] == 401
    assert f"of the form {server.url}/app/code_zov?token=…" in refused["text"]
    assert "/?token=" not in refused["text"] and TOKEN not in refused["text"]
    assert len(refused["shots"]) == 4 and all(Path(shot).stat().st_size > 0 for shot in refused["shots"])


def test_auth_none_turns_the_check_off(server_env, workdir):
    server = start_server(dict(server_env, ZOV_SERVER_AUTH="none"), workdir / "project")
    try:
        with without_token():
            assert requests.get(server.url + "/api/apps", timeout=10).status_code == 200
            assert set(requests.get(server.url + "/api/health", timeout=10).json()) > {"status", "version"}
        assert server.printed_url == f"{server.url}/"
    finally:
        server.stop()


@pytest.mark.skipif(not ipv6_loopback_available(), reason="no IPv6 loopback")
def test_another_user_relaying_the_proof_at_localhost_gets_no_working_token(server_env, workdir):
    """The index opened at localhost (which the server held on both families) is left open; the server
    stops, `nobody` takes [::1] on its port and answers each proof ask with what 127.0.0.1 answers to
    the same nonce, and the server is started again."""
    env = dict(server_env, ZOV_SERVER_PORT=str(free_port()))
    server = start_server(env, ROOT)
    port = server.port
    page = subprocess.Popen(["node", str(PAGE), "--left-open", f"http://localhost:{port}/?token={TOKEN}", "8"],
                            cwd=ROOT, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    squatter = again = None
    try:
        assert json.loads(page.stdout.readline() or page.stderr.read()) == {"step": "away?"}
        server.stop()
        squatter = subprocess.Popen(as_nobody("/usr/bin/python3", str(SQUATTER), json.dumps([["::1", port]]),
                                              "--relay", f"127.0.0.1:{port}"),
                                    env={"PATH": "/usr/bin:/bin", "HOME": "/"}, cwd="/", stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        assert json.loads(squatter.stdout.readline() or squatter.stderr.read()) == {f"[::1]:{port}": "bound"}
        try:
            again = start_server(env, ROOT)
            refusal = None
        except AssertionError as error:
            refusal = str(error)
        page.stdin.write("away\n")
        page.stdin.close()
        waited = json.loads(page.stdout.readline() or page.stderr.read())
        assert page.wait(timeout=60) == 0, page.stderr.read()
        squatter.stdin.close()
        received = json.loads(squatter.stdout.readline())
    finally:
        for proc in (page, squatter):
            if proc and proc.poll() is None:
                proc.kill()
        if again:
            again.stop()

    heads = [each["head"] for each in received if each["head"]]
    assert [head.split("\r\n")[0] for head in heads if TOKEN in head] == []
    assert heads and all(re.match(r"GET /api/server-proof\?nonce=[0-9a-f]{64} HTTP/1.1\r\n", head) for head in heads)
    assert refusal and f"another program holds [::1]:{port}, which localhost also names" in refusal, refusal
    assert waited["connection"] == ("Something else answers at this address, not this workbench's server: this page "
                                    "sends it nothing and waits for the server.")


def shared_binds(port):
    """What a program of the user's that asks to share the port (SO_REUSEPORT) gets on each loopback
    address: "bound", or the system's error."""
    outcomes = {}
    for host, family in (("127.0.0.1", socket.AF_INET), ("::1", socket.AF_INET6)):
        with socket.socket(family, socket.SOCK_STREAM) as listener:
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
            try:
                listener.bind((host, port))
                listener.listen()
                outcomes[host] = "bound"
            except OSError as error:
                outcomes[host] = error.strerror
    return outcomes


@pytest.mark.skipif(not ipv6_loopback_available(), reason="no IPv6 loopback")
def test_outside_a_takeover_the_port_is_the_servers_alone(server_env, workdir):
    """Another program of the same user (a development server, say) asks for the port sharing it:
    refused by a server started on it, by one that took it over and by one that took it over from
    that one (which had kept it to itself, and shared it when asked)."""
    env = dict(server_env, ZOV_SERVER_PORT=str(free_port()))
    servers = [start_server(env, workdir / "project")]
    refused = {"127.0.0.1": "Address already in use", "::1": "Address already in use"}
    seen = [shared_binds(servers[0].port)]
    try:
        for _ in range(2):
            servers.append(start_server(env, workdir / "project", timeout=90))
            assert servers[-2].proc.wait(timeout=60) == 0
            seen.append(shared_binds(servers[-1].port))
        with without_token():
            health = requests.get(servers[-1].url + "/api/health", headers={"Authorization": f"Bearer {TOKEN}"},
                                  timeout=10)
    finally:
        for server in servers:
            if server.proc.poll() is None:
                server.stop()
    assert seen == [refused] * 3
    assert health.status_code == 200 and health.json()["port"] == servers[0].port
    assert any("sharing the port with a server started again on it" in line for line in servers[1].lines)


@pytest.mark.skipif(not ipv6_loopback_available(), reason="no IPv6 loopback")
def test_a_server_started_again_takes_the_port_over_with_no_moment_free(server_env, workdir):
    """A second start on the port of a running server (scripts/start again) holds the port before the
    first lets go of it, and then has the first stop: `nobody`, trying all along to bind the port on
    both loopback addresses, never gets it."""
    env = dict(server_env, ZOV_SERVER_PORT=str(free_port()))
    first = start_server(env, workdir / "project")
    port = first.port
    grabber = subprocess.Popen(as_nobody("/usr/bin/python3", str(GRABBER), json.dumps([["127.0.0.1", port],
                                                                                      ["::1", port]])),
                               env={"PATH": "/usr/bin:/bin", "HOME": "/"}, cwd="/", stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    second = None
    try:
        assert grabber.stdout.readline() == "trying\n", grabber.stderr.read()
        second = start_server(env, workdir / "project", timeout=90)
        assert first.proc.wait(timeout=60) == 0
        with without_token():
            health = requests.get(second.url + "/api/health", headers={"Authorization": f"Bearer {TOKEN}"},
                                  timeout=10)
        grabber.stdin.close()
        grabbed = json.loads(grabber.stdout.readline())
    finally:
        if grabber.poll() is None:
            grabber.kill()
        for server in (first, second):
            if server and server.proc.poll() is None:
                server.stop()
    assert grabbed["bound"] == [] and grabbed["rounds"] > 1, grabbed
    assert health.status_code == 200 and health.json()["port"] == port
    assert any("taking the port over from the server running on it" in line and f"pid={first.proc.pid}" in line
               for line in second.lines), second.lines


@pytest.mark.skipif(not ipv6_loopback_available(), reason="no IPv6 loopback")
def test_what_the_person_does_after_a_reload_met_another_program_brings_it_no_token(server_env, workdir):
    """The index is reloaded while `nobody` holds the server's port: its page, kept for a day, brings in
    its service worker. Once it has left, the person does what the README says: closes the server's
    pages, clears the browser's data of its addresses, gives the server a new token (the token file
    removed) and opens the URL it prints."""
    runtime = workdir / "runtime"
    env = dict(server_env, ZOV_SERVER_TOKEN="", ZOV_SERVER_PORT=str(free_port()), ZOV_RUNTIME_HOME=str(runtime))
    server = start_server(env, ROOT)
    port, old = server.port, (runtime / "server-token").read_text().strip()
    page = subprocess.Popen(["node", str(HIJACKED_PAGE), server.printed_url], cwd=ROOT, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    hijacker = None

    def step():
        return json.loads(page.stdout.readline() or page.stderr.read())

    try:
        assert step() == {"step": "away?"}
        server.stop()
        hijacker = subprocess.Popen(as_nobody("/usr/bin/python3", str(HIJACKER), str(port), str(free_port())),
                                    env={"PATH": "/usr/bin:/bin", "HOME": "/"}, cwd="/", stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        binds = json.loads(hijacker.stdout.readline() or hijacker.stderr.read())
        assert set(binds.values()) == {"bound"}, binds
        page.stdin.write("away\n")
        page.stdin.flush()
        hijacked = step()
        hijacker.stdin.write("leave\n")
        hijacker.stdin.flush()
        assert hijacker.stdout.readline() == "left\n"
        (runtime / "server-token").unlink()
        page.stdin.write("gone\n")
        page.stdin.flush()
        assert step() == {"step": "cleared"}
        server = start_server(env, ROOT)
        new = (runtime / "server-token").read_text().strip()
        page.stdin.write(server.printed_url + "\n")
        page.stdin.close()
        signed_in = step()
        assert page.wait(timeout=60) == 0, page.stderr.read()
        hijacker.stdin.close()
        reports = json.loads(hijacker.stdout.readline())
    finally:
        for proc in (page, hijacker):
            if proc and proc.poll() is None:
                proc.kill()
        server.stop()

    # The other program's worker came in with its page: it saw the navigation.
    assert hijacked == {"step": "hijacked", "ours": "none"}
    before = [each["what"] for each in reports if not each["after_leave"]]
    assert f"navigation http://127.0.0.1:{port}/probe-before" in before, before
    # After the remedy it sees nothing: not the new token, not a page, not an answer of the server.
    assert new != old and [each["what"] for each in reports if each["after_leave"]] == []
    assert [each for each in reports if new in each["what"]] == []
    assert signed_in == {"step": "signed in", "status": 200, "url": server.url + "/", "title": "zov workbench",
                         "worker": "none"}
