"""The preview listeners through the server process, with real development servers (Python's
http.server answering with what each request carried): every route on a port of its own that serves
its ticket alone, held once the route is released (answering the ended note) and given to no later
route, the ended ones held up to a bound; the workbench's credentials, bearer included,
never reach a development server; a development server's Service-Worker-Allowed never reaches the
browser."""

import http.server
import json
import threading

import pytest

from apps_support import wait_for
from conftest import ROOT, TOKEN
from ide_page_support import drive
from run_target_support import RunTargetApp, preview_origin, preview_request, refused, register, request


class Echo(http.server.BaseHTTPRequestHandler):
    """Answers every request with its headers as JSON (the paths asked for are kept in `paths`); /sw.js
    as a worker script that asks for the whole origin as its scope; /login with a session cookie
    without a Path."""

    paths = []

    def do_GET(self):
        self.paths.append(self.path)
        body = json.dumps([[name.lower(), value] for name, value in self.headers.items()]).encode()
        self.send_response(200)
        if self.path == "/login":
            self.send_header("Set-Cookie", "session=1; HttpOnly")
        if self.path.endswith("/sw.js"):
            self.send_header("Content-Type", "text/javascript")
            self.send_header("Service-Worker-Allowed", "/")
        else:
            self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@pytest.fixture
def development_servers():
    servers = [http.server.ThreadingHTTPServer(("127.0.0.1", 0), Echo) for _ in range(2)]
    for server in servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    yield [server.server_address[1] for server in servers]
    for server in servers:
        server.shutdown()
        server.server_close()


@pytest.fixture
def routes(server_env, workdir, development_servers):
    """Two routes, "a" and "b"; route "a" is released once the file `release-a` exists, and route "c"
    (to a's development server) registered once `register-c` does. The server serves its own pages
    (the preview's scripts among them) from the repository."""
    release, again = workdir / "release-a", workdir / "register-c"
    a, b = development_servers
    app = RunTargetApp(dict(server_env, ZOV_SERVER_PROJECT_ROOT=str(ROOT)), workdir, [
        register("a", a, owner="a"), register("b", b, owner="b"), {"wait_for": str(release)},
        request("released", "runTarget.route.release", {"ownerId": "a"}), {"wait_for": str(again)},
        register("c", a, owner="c")])
    try:
        app.start()
        yield app, app.reply("a")["ticket"], app.reply("b")["ticket"], release, again
    finally:
        app.stop()


def seen_headers(answer):
    assert answer.status_code == 200, answer.text
    return answer.json()


# A ticket that was never issued, and one whose route was released.
UNKNOWN = "This preview address is unknown: no program was given its ticket"
ENDED = "The preview ended with its run: Run it again"


def test_each_route_has_a_port_of_its_own_that_serves_it_alone_and_stays_held_once_released(routes):
    app, a, b, release, again = routes
    origin_a, origin_b = preview_origin(app.server, a), preview_origin(app.server, b)
    ports = {origin.rsplit(":", 1)[1] for origin in (origin_a, origin_b)}
    assert origin_a.startswith("http://127.0.0.1:") and len(ports) == 2 and str(app.server.port) not in ports
    assert preview_origin(app.server, a) == origin_a  # asked again: the same origin
    assert preview_request("GET", origin_a, f"/preview/{a}/page").status_code == 200
    assert preview_request("GET", origin_b, f"/preview/{b}/page").status_code == 200
    # Another route's address on this route's port would share its origin.
    assert preview_request("GET", origin_a, f"/preview/{b}/page").status_code == 404
    assert preview_request("GET", origin_b, f"/preview/{a}/page").status_code == 404
    never = app.api.get("/api/preview-origin", params={"ticket": "0" * 64})
    assert (never.status_code, never.json()["error"]) == (404, UNKNOWN)

    release.touch()
    assert app.reply("released") == {"dto": "RunTargetReleaseResult", "released": True, "version": 1}
    ended = app.api.get("/api/preview-origin", params={"ticket": a})
    assert (ended.status_code, ended.json()["error"]) == (404, ENDED)
    # The released route's port stays the server's, and every request there gets the ended note.
    wait_for(lambda: preview_request("GET", origin_a, "/").text == ENDED + "\n", timeout=30)
    for path in (f"/preview/{a}/page", f"/preview/{b}/page", "/preview_sw.js"):
        answer = preview_request("GET", origin_a, path, headers={"Sec-Fetch-Mode": "navigate"})
        assert (answer.status_code, answer.text, answer.headers["content-security-policy"]) == (
            404, ENDED + "\n", "sandbox"), path
    assert preview_request("GET", origin_b, f"/preview/{b}/page").status_code == 200

    # A later route has a port of its own, not the ended one's: a page of that one still open shares
    # no origin with it.
    again.touch()
    c = app.reply("c")["ticket"]
    origin_c = preview_origin(app.server, c)
    assert origin_c not in (origin_a, origin_b)
    assert preview_request("GET", origin_c, f"/preview/{c}/page").status_code == 200
    assert preview_request("GET", origin_a, f"/preview/{c}/page").status_code == 404
    assert preview_request("GET", origin_a, f"/preview/{a}/page").text == ENDED + "\n"



def test_a_page_of_an_ended_route_left_open_reads_nothing_of_a_later_route(routes, workdir):
    """In chromium: the first route's preview stays open while the route ends and a later route's
    preview opens in two more tabs."""
    app, a, _, release, again = routes
    origin_a = preview_origin(app.server, a)

    def later():
        release.touch()
        app.reply("released")
        wait_for(lambda: preview_request("GET", origin_a, "/").text == ENDED + "\n", timeout=30)
        again.touch()
        c = app.reply("c")["ticket"]
        return json.dumps({"origin": preview_origin(app.server, c), "ticket": c})

    seen = drive("preview_page", app.server, workdir / "project", "ended_route_page", asks={"later": later},
                 first={"origin": origin_a, "ticket": a}, expectedFailures=["/favicon.ico"])
    assert seen["later"]["heard"] == {"storage": 1, "messages": ["from the later route"]}, seen["later"]
    first = seen["first"]
    assert first["origin"] == origin_a != seen["later"]["origin"], first
    assert (first["storage"], first["heard"], first["fetched"]) == ([], {"storage": 0, "messages": []}, 404), first
    # What the browser said was of that fetch alone.
    assert seen["refusals"] and all("404" in refusal for refusal in seen["refusals"]), seen["refusals"]

# How many ports of ended routes the server holds.
HELD_ENDED = 256


def test_the_ports_of_ended_routes_are_held_up_to_a_bound_and_none_is_given_again(server_env, workdir, development_servers):
    """Past the bound the ended route's port asked longest ago goes; a later route gets a port no
    earlier one had."""
    count = HELD_ENDED + 2
    first, rest, again = workdir / "release-first", workdir / "release-rest", workdir / "again"
    releases = [request(f"released{i}", "runTarget.route.release", {"ownerId": f"o{i}"}) for i in range(count)]
    app = RunTargetApp(server_env, workdir, [
        *[register(f"r{i}", development_servers[0], owner=f"o{i}", shell=f"s{i}") for i in range(count)],
        {"wait_for": str(first)}, *releases[:HELD_ENDED], {"wait_for": str(rest)}, *releases[HELD_ENDED:],
        {"wait_for": str(again)}, register("later", development_servers[1], owner="later", shell="later")])
    try:
        app.start()
        origins = [preview_origin(app.server, app.reply(f"r{i}")["ticket"]) for i in range(count)]
        ports = [int(origin.rsplit(":", 1)[1]) for origin in origins]
        assert len(set(ports)) == count
        # Asked again: the first two asked longest ago are now the second and the third.
        assert preview_request("GET", origins[0], "/").status_code == 404
        first.touch()
        wait_for(lambda: preview_request("GET", origins[HELD_ENDED - 1], "/").text == ENDED + "\n", timeout=60)
        assert not [port for port in ports if refused(port)]
        rest.touch()
        wait_for(lambda: refused(ports[1]) and refused(ports[2]), timeout=60)
        for origin in (origins[0], *origins[3:]):
            assert preview_request("GET", origin, "/").text == ENDED + "\n", origin
        again.touch()
        later = preview_origin(app.server, app.reply("later")["ticket"])
        assert int(later.rsplit(":", 1)[1]) not in ports
    finally:
        app.stop()


def test_the_page_for_too_many_cookies_on_a_preview_port_is_sandboxed(routes):
    """A previewed page can set more cookies on "/" than any server takes: its own port's answer is a
    document of the preview's origin like every other there."""
    app, a, *_ = routes
    bomb = "; ".join(f"bomb{i}={'x' * 4000}" for i in range(20))
    answer = preview_request("GET", preview_origin(app.server, a), f"/preview/{a}/", headers={"Cookie": bomb})
    assert (answer.status_code, answer.headers["clear-site-data"]) == (431, '"cookies"'), answer.text
    assert answer.headers["content-security-policy"] == "sandbox" and "Too many cookies" in answer.text


def test_the_workbench_credentials_never_reach_a_development_server(routes):
    app, a, *_ = routes
    origin = preview_origin(app.server, a)
    cookie = f"zov-token-{app.server.port}={TOKEN}"
    with_token = seen_headers(preview_request("GET", origin, f"/preview/{a}/page", headers={
        "Authorization": f"Bearer {TOKEN}", "Cookie": f"app=1; {cookie}; zov-token-1={TOKEN}"}))
    assert not [field for field in with_token if TOKEN in field[1]], with_token
    assert ["cookie", "app=1"] in with_token and not [name for name, _ in with_token if name == "authorization"]
    # The application's own bearer is the application's.
    own = seen_headers(preview_request("GET", origin, f"/preview/{a}/page", headers={"Authorization": "Bearer app-own"}))
    assert ["authorization", "Bearer app-own"] in own


def test_a_development_servers_cookie_stays_within_its_preview(routes):
    """A cookie without a Path would be kept under the folder of the address answered: for the preview's
    address without its slash that is "/preview", which every preview on every port of the host shares."""
    app, a, *_ = routes
    origin = preview_origin(app.server, a)
    login = preview_request("GET", origin, f"/preview/{a}/login")
    assert login.status_code == 200 and login.headers["set-cookie"] == f"session=1; HttpOnly; Path=/preview/{a}/"
    # The address without its slash: the one with it, before the development server is asked anything.
    Echo.paths.clear()
    for method in ("GET", "POST"):
        bare = preview_request(method, origin, f"/preview/{a}?next=1", headers={"Sec-Fetch-Mode": "navigate"})
        assert (bare.status_code, bare.headers["location"]) == (308, f"/preview/{a}/?next=1"), bare.text
    assert preview_request("GET", origin, f"/preview/{a}").headers["location"] == f"/preview/{a}/"
    assert Echo.paths == []


def test_a_development_server_cannot_widen_its_service_worker_to_the_whole_origin(routes):
    app, a, *_ = routes
    answer = preview_request("GET", preview_origin(app.server, a), f"/preview/{a}/sw.js")
    assert answer.status_code == 200 and answer.headers["content-type"] == "text/javascript"
    assert "service-worker-allowed" not in answer.headers
