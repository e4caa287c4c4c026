"""Slot, readiness, run-target route and surface normalisation: the tables, and properties over
generated records (normalising twice equals once; refusals carry one of the fixed texts; a stored
route or surface names only its own window's URL)."""

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from app.apps.code_zov.ui_ipc.sidebar_window_state import (_normalize_extension_webview_surface,
                                                           _normalize_readiness, _normalize_run_profile_surface,
                                                           _normalize_run_target_route, _normalize_slot)
from app.tests.sidebar_window_state.support import OTHER_TICKET, TICKET

URL = "http://127.0.0.1:5173/"


def route(ticket=TICKET, port=5173, url=URL, **extra):
    return {"ticket": ticket, "tunnelPath": f"/api/run-targets/{ticket}/tunnel", "preferredPort": port,
            "originalUrl": url, **extra}


def route_set(additional=(), **extra):
    return {"dto": "RunTargetRouteSet", "ownerId": "o", "shellId": "s", "relayGroupId": TICKET,
            "primary": route(), "additional": list(additional), **extra}


def profile_surface(**extra):
    return {"dto": "RunProfileSurface", "version": 1, "surfaceId": "sf", "projectPath": "/p", "profileId": "pr",
            "runner": "node", "shellId": "sh", "shellLabel": "Shell", "url": URL, **extra}


def webview_surface(**extra):
    return {"dto": "ExtensionWebviewSurface", "version": "1", "surfaceId": "sf", "hostId": "url:1",
            "workspaceId": "w", "projectPath": "/p", "extensionId": "e", "viewId": "v", "url": URL, **extra}


def refused(function, value, message, **kwargs):
    with pytest.raises(ValueError) as caught:
        function(value, **kwargs)
    assert str(caught.value) == message


@pytest.mark.parametrize("value", [None, "text", [1], {}])
def test_nothing_to_normalise_gives_nothing(value):
    for normalize in (_normalize_run_target_route, _normalize_run_profile_surface,
                      _normalize_extension_webview_surface):
        assert normalize(value, canonical_url=URL) == {}


@pytest.mark.parametrize("value, message", [
    (route(ticket="A" * 64), "runTargetRoute ticket is invalid"),
    (route(ticket="a" * 63), "runTargetRoute ticket is invalid"),
    (route(ticket="a" * 65), "runTargetRoute ticket is invalid"),
    ({**route(), "originalUrl": "", "ticket": "bad"}, "url is required"),
    ({**route(), "tunnelPath": f"/api/run-targets/{OTHER_TICKET}/tunnel"}, "runTargetRoute tunnelPath is invalid"),
    (route(port=0), "runTargetRoute preferredPort is invalid"),
    (route(port=65536), "runTargetRoute preferredPort is invalid"),
    (route(url="http://127.0.0.1:9/"), "runTargetRoute originalUrl must match the Sidebar URL"),
    (route_set(relayGroupId="x"), "runTargetRoute relayGroupId is invalid"),
    (route_set(ownerId=""), "runTargetRoute ownerId and shellId are required"),
    (route_set(primary=None), "runTargetRoute relayGroupId must identify the primary route"),
    ({"primary": route(ticket=OTHER_TICKET), "ownerId": "o", "shellId": "s", "relayGroupId": TICKET},
     "runTargetRoute relayGroupId must identify the primary route"),
    (route_set([route(ticket=OTHER_TICKET, port=6000 + n, label="l") for n in range(9)]),
     "runTargetRoute supports at most 8 auxiliary routes"),
    (route_set([route(ticket=OTHER_TICKET, port=5173, label="l")]), "runTargetRoute contains duplicate port 5173"),
    (route_set([route(ticket=OTHER_TICKET, port=6000)]), "runTargetRoute auxiliary label is required"),
    (route_set([{}]), "runTargetRoute auxiliary label is required"),
])
def test_route_refusals(value, message):
    refused(_normalize_run_target_route, value, message, canonical_url=URL)


def test_routes_that_pass():
    assert _normalize_run_target_route(route(port=1), canonical_url=URL)["preferredPort"] == 1
    assert _normalize_run_target_route(route(port=65535), canonical_url=URL)["preferredPort"] == 65535
    single = _normalize_run_target_route({**route(port=0), "preferred_port": 8080, "expiresAt": -5},
                                         canonical_url=URL)
    assert single == {"dto": "RunTargetRoute", "version": 1, "ticket": TICKET,
                      "tunnelPath": f"/api/run-targets/{TICKET}/tunnel", "preferredPort": 8080,
                      "originalUrl": URL, "expiresAt": -5}
    eight = route_set([route(ticket=OTHER_TICKET, port=6000 + n, label=f"l{n}", url="http://x/")
                       for n in range(8)], extra="dropped")
    stored = _normalize_run_target_route(eight, canonical_url=URL)
    assert [entry["label"] for entry in stored["additional"]] == [f"l{n}" for n in range(8)]
    assert "extra" not in stored and stored["primary"]["originalUrl"] == URL
    assert _normalize_run_target_route({**route_set(), "additional": "x"}, canonical_url=URL)["additional"] == []


@pytest.mark.parametrize("value, message", [
    (profile_surface(dto="RunProfileSurfaceX"), "runProfileSurface contract is invalid"),
    (profile_surface(version=2), "runProfileSurface contract is invalid"),
    (profile_surface(url=""), "url is required"),
    (profile_surface(shellLabel=""), "runProfileSurface identity is incomplete"),
    (profile_surface(runner="Node"), "runProfileSurface runner is invalid"),
    (profile_surface(runner="page-preview"), "runProfileSurface runner is invalid"),
    (profile_surface(url="http://other/"), "runProfileSurface URL must match the Sidebar URL"),
    (webview_surface(version=0), "webviewSurface contract is invalid"),
    (webview_surface(viewId=""), "webviewSurface identity is incomplete"),
    (webview_surface(url="/other"), "webviewSurface URL must match the Sidebar URL"),
    (webview_surface(surfaceKind="Panel"), "webviewSurface kind is invalid"),
])
def test_surface_refusals(value, message):
    normalize = _normalize_run_profile_surface if value["dto"].startswith("RunProfile") else \
        _normalize_extension_webview_surface
    refused(normalize, value, message, canonical_url=URL)


def test_surfaces_that_pass():
    profile = _normalize_run_profile_surface(profile_surface(refreshRevision=-3, devRuntime="yes", pagePreview=1),
                                             canonical_url=URL)
    assert (profile["refreshRevision"], profile["devRuntime"], "pagePreview" in profile) == (0, True, False)
    webview = _normalize_extension_webview_surface(webview_surface(surfaceKind="", viewColumn=-1),
                                                   canonical_url=URL)
    assert (webview["surfaceKind"], webview["viewColumn"], webview["iconUrl"]) == ("view", 0, "")


@pytest.mark.parametrize("value, status", [
    ({"status": "SERVING"}, "ready"), ({"status": "loading"}, "starting"), ({"status": "STOPPED"}, "stopped"),
    ({"status": "weird"}, "error"), ({}, "starting"), ("text", "starting"), ({"status": "up"}, "ready")])
def test_readiness_statuses(value, status):
    assert _normalize_readiness(value)["status"] == status


def test_readiness_copies_only_what_is_given():
    readiness = _normalize_readiness({"status": "ready", "updatedAt": 7, "phase": None, "message": "m",
                                      "consoleWorkerId": "c", "details": {"a": 1}, "other": 1})
    assert readiness == {"status": "ready", "updated_at": 7, "message": "m", "consoleWorkerId": "c",
                         "details": {"a": 1}}


def test_a_bare_app_slot():
    slot = _normalize_slot({"app_id": "notes", "host_id": "h", "url": "/app/notes", "created_at": 5})
    assert slot == {"kind": "app", "app_id": "notes", "appId": "notes", "base_url": "/app/notes",
                    "baseUrl": "/app/notes", "stateful": False, "host_id": "h", "hostId": "h", "title": "notes",
                    "label": "notes", "url": "/app/notes", "restore_url": "/app/notes",
                    "restoreUrl": "/app/notes", "load": "eager", "icon": {}, "created_at": 5, "createdAt": 5,
                    "updated_at": 5, "updatedAt": 5, "version": ""}


@pytest.mark.parametrize("extra, present, absent", [
    ({"tokenId": "t"}, ["token_id", "console_worker_id", "state_kind", "readiness"], []),
    ({"tokenId": "t", "stateful": "false"}, ["token_id"], ["console_worker_id", "readiness"]),
    ({"queryState": {}}, ["query_state", "queryState"], ["readiness"]),
    ({"url": "/app/notes?q=1"}, ["query_state"], ["token_id"]),
])
def test_app_slot_optional_keys(extra, present, absent):
    slot = _normalize_slot({"kind": "app", "app_id": "notes", "host_id": "h", "url": "/app/notes", **extra})
    assert all(key in slot for key in present) and not any(key in slot for key in absent)


@pytest.mark.parametrize("raw", [{"kind": "other"}, {"kind": ""}, {}])
def test_any_kind_but_url_makes_an_app_slot(raw):
    assert _normalize_slot({**raw, "app_id": "a", "host_id": "h", "url": "/app/a"})["kind"] == "app"
    assert _normalize_slot({**raw, "app_id": "a", "url": "/app/a"}) == {}


def test_url_slots():
    slot = _normalize_slot({"kind": " URL ".strip().upper(), "host_id": "u", "restoreUrl": "HTTP://h",
                            "load": "soon", "dev_tools": False, "devTools": True})
    assert (slot["url"], slot["restore_url"], slot["restoreUrl"], slot["load"], slot["dev_tools"]) == \
        ("http://h/", "http://h/", "http://h/", "lazy", False)
    assert slot["query_state"] == {"url": "http://h/"} and slot["state"] == {"url": "http://h/"}
    tools = _normalize_slot({"kind": "url", "host_id": "u", "url": "/x", "title": "T", "devTools": True,
                             "devToolsTargetId": "t1"})
    assert (tools["devtools_target_label"], tools["devToolsTargetLabel"]) == ("T", "T")
    refused(_normalize_slot, {"kind": "url", "host_id": "u", "url": "/x", "devTools": True},
            "devTools URL slots require devToolsTargetId")
    refused(_normalize_slot, {"kind": "url", "url": ""}, "url is required")
    routed = _normalize_slot({"kind": "url", "host_id": "u", "url": URL, "run_target_route": None,
                              "runTargetRoute": route()})
    assert routed["run_target_route"] == routed["runTargetRoute"] and routed["runTargetRoute"]["ticket"] == TICKET


texts = st.one_of(st.none(), st.booleans(), st.integers(-3, 70000), st.text(max_size=8),
                  st.sampled_from(["", " ", TICKET, OTHER_TICKET, URL, "/x", "node", "view", "panel", "1"]))
urls = st.sampled_from([URL, "http://127.0.0.1:5173", "/x", "?q", "", "javascript:x", "//h/", "HTTP://A/b#c"])
route_records = st.fixed_dictionaries({}, optional={
    "ticket": st.sampled_from([TICKET, OTHER_TICKET, "x"]), "tunnelPath": st.sampled_from(
        [f"/api/run-targets/{TICKET}/tunnel", f"/api/run-targets/{OTHER_TICKET}/tunnel", ""]),
    "preferredPort": st.integers(-1, 65537), "originalUrl": urls, "expiresAt": texts, "label": texts})
set_records = st.fixed_dictionaries({"primary": st.one_of(st.none(), route_records)}, optional={
    "dto": st.sampled_from(["RunTargetRouteSet", " RunTargetRouteSet ", "x"]), "ownerId": texts, "shellId": texts,
    "relayGroupId": st.sampled_from([TICKET, OTHER_TICKET, "x"]),
    "additional": st.one_of(st.none(), st.lists(route_records, max_size=3))})
surface_records = st.fixed_dictionaries({
    "dto": st.sampled_from(["RunProfileSurface", "ExtensionWebviewSurface", "x"]),
    "version": st.sampled_from([1, "1", 2]), "url": urls}, optional={
    key: texts for key in ("surfaceId", "projectPath", "profileId", "runner", "shellId", "shellLabel", "hostId",
                           "workspaceId", "extensionId", "viewId", "surfaceKind", "refreshRevision", "viewColumn")})
slot_records = st.fixed_dictionaries({"kind": st.sampled_from(["url", "app", "URL", ""]), "url": urls}, optional={
    "host_id": st.sampled_from(["h", "", " u "]), "app_id": st.sampled_from(["notes", ""]),
    "restore_url": urls, "title": texts, "load": texts, "tokenId": texts, "stateful": texts,
    "readiness": st.one_of(st.none(), st.fixed_dictionaries({"status": texts})),
    "runTargetRoute": st.one_of(route_records, set_records), "runProfileSurface": surface_records,
    "webviewSurface": surface_records, "devTools": texts, "devToolsTargetId": texts, "created_at": texts})

MESSAGES = ("runTargetRoute ", "runProfileSurface ", "webviewSurface ", "url is required", "URL slot must use",
            "absolute URL slots must", "state URL ", "devTools URL slots", "invalid URL")


@settings(max_examples=400, suppress_health_check=[HealthCheck.too_slow], deadline=None, database=None)
@given(slot_records)
def test_slot_normalisation_is_stable_and_refuses_with_fixed_texts(raw):
    try:
        once = _normalize_slot(raw)
    except ValueError as error:
        assert str(error).startswith(MESSAGES), error
        return
    assert _normalize_slot(once) == once
    if once.get("kind") == "url":
        for key in ("runTargetRoute", "runProfileSurface", "webviewSurface"):
            record = once.get(key) or {}
            primary = record.get("primary", record)
            for field in ("originalUrl", "url"):
                if field in primary:
                    assert primary[field] == once["url"]


@settings(max_examples=300, deadline=None, database=None)
@given(st.lists(st.tuples(st.integers(1, 12), st.text(min_size=0, max_size=3), urls), max_size=10),
       st.sampled_from([URL, "http://127.0.0.1:5173", "http://other/"]))
def test_route_sets_are_stable_and_tied_to_their_window(auxiliary, primary_url):
    value = route_set([route(ticket=OTHER_TICKET, port=port, url=url, label=label)
                       for port, label, url in auxiliary], primary=route(url=primary_url))
    try:
        once = _normalize_run_target_route(value, canonical_url=URL)
    except ValueError as error:
        assert str(error).startswith(MESSAGES), error
        return
    assert once["primary"]["originalUrl"] == URL
    assert len({r["preferredPort"] for r in [once["primary"], *once["additional"]]}) == 1 + len(once["additional"])
    assert _normalize_run_target_route(once, canonical_url=URL) == once
