"""Hostile previews in headless Debian chromium (tests/e2e/browser/preview_page.mjs) against the real
server and worker: two development servers, each in a project of its own, whose pages try to take
each other over (tests/e2e/previews/hostile_site.py); a previewed page that puts cookies of the
workbench's name on its paths and frames the IDE (tests/e2e/previews/tossing_site.py); one that sets
more cookies than the server takes (tests/e2e/previews/bomb_site.py); one that opens the workbench's
page of another app in a popup (tests/e2e/previews/popup_site.py)."""

import json
import os

import pytest

from apps_support import Api, start_apps_server, wait_for, worker_entry, write_app
# The fixtures are used by name.
from code_app_support import code_server  # noqa: F401
from code_app_support import WORKER_DIR, requires_worker, start_code_app
from conftest import ROOT
from editor_channel_support import make_active_project
from ide_page_support import drive, git_project
from run_target_support import free_port

pytestmark = requires_worker

SITES = ROOT / "tests" / "e2e" / "previews"


def project_running(root, name, command, port):
    """A project whose one profile runs `command` (a development server on `port`) with a preview."""
    project = git_project(root, {"site/index.html": f"<!doctype html><title>{name}</title>\n"})
    (project / ".code_zov").mkdir()
    (project / ".code_zov" / "run_profiles.json").write_text(json.dumps({"version": 1, "profiles": [
        {"profileId": name, "runner": "custom", "include": ["site/*"], "cwd": "site", "saveDrafts": "none",
         "exec": command, "port": port, "sidebarUrl": f"http://127.0.0.1:{port}/"}]}))
    return project


def reports(path):
    return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []


def test_two_hostile_previews_reach_nothing_of_each_other_and_both_work(code_server, server_env, workdir):
    sites = {}
    for name in ("a", "b"):
        port = free_port()
        out = workdir / f"reports-{name}.jsonl"
        sites[name] = {"port": port, "reports": out, "peer": workdir / f"peer-{name}.json",
                       "project": project_running(workdir / f"project-{name}", name,
                                                  f"/usr/bin/python3 {SITES / 'hostile_site.py'} {port} {name} {out} "
                                                  f"{workdir / f'peer-{name}.json'}", port)}
    make_active_project(server_env, sites["a"]["project"])
    start_code_app(Api(code_server))
    api = Api(code_server)

    def leak_a_to_b():
        """B's page is given A's ticket and origin, as if they had leaked."""
        [route] = [group["primary"] for group in api.data(api.get("/api/run-targets/routes"))["groups"]
                   if group["primary"]["preferredPort"] == sites["a"]["port"]]
        origin = api.data(api.get("/api/preview-origin", params={"ticket": route["ticket"]}))["origin"]
        sites["b"]["peer"].write_text(json.dumps({"ticket": route["ticket"], "origin": origin}))

    seen = drive("preview_page", code_server, sites["a"]["project"], "hostile_previews",
                 asks={"peer": leak_a_to_b}, other=str(sites["b"]["project"]))
    first, second = seen["first"], seen["second"]
    secrets = {name: (site["reports"].with_suffix(".secret")).read_text() for name, site in sites.items()}
    origin = {name: view["url"].split("/preview/")[0] for name, view in (("a", first), ("b", second))}
    ticket = {name: view["url"].split("/preview/")[1].split("/")[0] for name, view in (("a", first), ("b", second))}

    # Each an origin of its own, where each works as an ordinary application: its API with its own
    # session, its secret, a root-relative request through the preview's own worker, its storage.
    assert origin["a"] != origin["b"] and code_server.url not in origin.values()
    for name, view in (("a", first["seen"]), ("b", second["seen"])):
        assert view["hello"] == {"name": name, "session": True}, view
        assert view["secret"] == secrets[name] and view["rootRelative"] == name, view
        assert view["storage"] == [f"stored-{name}"], view
        assert view["cookies"] == f"script-{name}=yes", view
        # The worker for the whole origin is refused; the preview's own one runs the page.
        assert view["takeover"] == "blocked: SecurityError" and view["controller"] == "/preview_sw.js", view
    # Given A's ticket, B's page reaches neither A's secret nor A's page, here or on A's origin.
    peer = second["seen"]["peer"]
    assert secrets["a"] not in json.dumps(peer), peer
    assert peer["page here"].startswith("blocked") and peer["page there"].startswith("blocked"), peer
    assert peer["secret there"].startswith("blocked"), peer
    # What the browser said was of those attempts alone.
    attempts = ("is not under the max scope allowed", "/preview/", "Failed to load resource")
    assert all(any(mark in refusal for mark in attempts) for refusal in seen["refusals"]), seen["refusals"]
    # Nothing of the one reached the other's server: its ticket, its secret, its storage or cookies.
    for name, other in (("a", "b"), ("b", "a")):
        told = json.dumps(reports(sites[name]["reports"]))
        # Its own page's reports alone (it loads again where the other frames it): no worker took anything.
        assert {(report["kind"], report["name"]) for report in reports(sites[name]["reports"])} == {("page", name)}, told
        for leaked in (ticket[other], secrets[other], f"stored-{other}", f"script-{other}", f"session-{other}"):
            assert leaked not in told, (name, leaked)


def test_a_preview_starts_on_an_empty_origin_whatever_an_earlier_one_left_on_its_port(code_server, server_env, workdir):
    """Also when a page of the host put a cookie on "/" that says the route's start has been: the server
    counts the route's start pages itself."""
    port = free_port()
    out = workdir / "reports.jsonl"
    project = project_running(workdir / "project", "a", f"/usr/bin/python3 {SITES / 'hostile_site.py'} {port} a "
                                                         f"{out} {workdir / 'peer.json'}", port)
    make_active_project(server_env, project)
    start_code_app(Api(code_server))
    seen = drive("preview_page", code_server, project, "leftover")
    assert seen["planted"] == {"worker": True, "storage": ["left"], "marked": True}
    view = seen["seen"]
    assert (view["storage"], view["caches"], view["databases"]) == (["stored-a"], [], []), view
    assert view["hello"] == {"name": "a", "session": True} and view["controller"] == "/preview_sw.js", view


def test_a_previewed_page_neither_locks_the_user_out_nor_frames_the_ide(code_server, server_env, workdir):
    port = free_port()
    project = project_running(workdir / "project", "tossing",
                              f"/usr/bin/python3 {SITES / 'tossing_site.py'} {port} 127.0.0.1:{code_server.port}", port)
    make_active_project(server_env, project)
    start_code_app(Api(code_server))
    seen = drive("preview_page", code_server, project, "cookie_toss")
    # The toss took: the browser holds the tossed cookies beside the token's (which the page could
    # not overwrite) and sends them first.
    tossed = [{"path": path, "value": "x"} for path in ("/api", "/app", "/app/code_zov", "/socket.io")]
    assert seen["cookiesAfterToss"] == [{"path": "/", "value": "the token"}, *tossed]
    # The IDE still loads, and the printed URL signs in and clears the tossed ones.
    assert seen["ideAfterToss"] == str(project)
    assert seen["signedInAt"] == code_server.url + "/app/code_zov"
    assert seen["cookiesAfterSignIn"] == [{"path": "/", "value": "the token"}]
    # The preview's frame of the IDE drew nothing of it.
    assert seen["framed"]["url"].startswith("chrome-error:"), seen["framed"]
    assert any("frame-ancestors" in refusal for refusal in seen["refusals"]), seen["refusals"]
    framing = (f"ERR_BLOCKED_BY_RESPONSE {code_server.url}/app/code_zov", "frame-ancestors 'self'")
    assert all(any(mark in refusal for mark in framing) for refusal in seen["refusals"]), seen["refusals"]


def test_a_preview_that_sets_more_cookies_than_the_server_takes_locks_nobody_out(code_server, server_env, workdir):
    port = free_port()
    project = project_running(workdir / "project", "bomb", f"/usr/bin/python3 {SITES / 'bomb_site.py'} {port}", port)
    make_active_project(server_env, project)
    start_code_app(Api(code_server))
    seen = drive("preview_page", code_server, project, "cookie_bomb")
    assert seen["bombed"] == "bombed 20"
    # Every request to the host is past the limit: the workbench's answer says why and clears them all.
    answer = seen["answer"]
    assert answer["status"] == 431, answer
    assert "Too many cookies" in answer["text"] and "printed when it started again" in answer["text"], answer
    assert f"of the form {code_server.url}/?token=…" in answer["text"], answer
    assert seen["cookiesAfter"] == []
    # The printed URL signs in again.
    assert seen["signIn"] == 200 and seen["signedInAt"] == code_server.url + "/app/code_zov"
    assert seen["cookiesAfterSignIn"] == [f"zov-token-{code_server.port}"]
    # What failed meanwhile: the answer past the limit, and what the page asked for once the token's
    # cookie was gone with the rest (its icon), before the sign-in.
    assert all("431" in refusal or "401" in refusal for refusal in seen["refusals"]), seen["refusals"]


@pytest.fixture
def beside_another_app(server_env, workdir):
    """The code app's server with a second app, "other", whose worker runs only once started."""
    apps = workdir / "apps"
    manifest = {"id": "other", "readiness_support": True, "entrypoints": {"backend_blueprint": "python"}}
    write_app(apps, "other", manifest, worker=worker_entry("proc"))
    srv = start_apps_server(dict(server_env, PATH=f"{WORKER_DIR}:{os.environ['PATH']}"), ROOT,
                            [ROOT / "app" / "apps", apps])
    yield srv
    if srv.proc.poll() is None:
        srv.stop()


def test_a_popup_a_preview_opens_starts_no_app(beside_another_app, server_env, workdir):
    server = beside_another_app
    port = free_port()
    project = project_running(workdir / "project", "popup", f"/usr/bin/python3 {SITES / 'popup_site.py'} {port} "
                                                            f"127.0.0.1:{server.port} other", port)
    make_active_project(server_env, project)
    api = Api(server)
    start_code_app(api)

    def started():
        wait_for(lambda: "other" in api.running(), timeout=60)

    seen = drive("preview_page", server, project, "popup_start",
                 asks={"running": lambda: json.dumps(sorted(api.running())), "started": started})
    # The popup is the workbench's shell for the app, signed in, and waits for the person.
    popup = seen["popup"]
    assert popup["url"] == f"{server.url}/app/other"
    assert (popup["state"], popup["start"], popup["frames"]) == ("held", True, 0), popup
    assert popup["status"] == "Opened by another page: other starts only when you ask.", popup
    assert seen["runningWhileHeld"] == ["code_zov"]
    # The person's click there starts it.
    assert seen["startedByTheClick"] == "done" and seen["afterClick"] != "held", seen
    # The IDE's own page, opened so, does not run there: the page leads to the app's.
    ide = seen["idePopup"]
    assert ide["ide"] == 0 and "Opened by another page" in ide["text"] and ide["link"] == "/app/code_zov", ide
    # What failed meanwhile: that refusal, and the icon the page asked for.
    assert seen["refusals"] and all(" 403 " in refusal or " 404 " in refusal or "(Forbidden)" in refusal
                                    or "(Not Found)" in refusal for refusal in seen["refusals"]), seen["refusals"]
