"""The persisted window document and the window operations, on the real preferences store in a
temporary home with app manifests on disk."""

import asyncio
import json
import os
import random
import signal
import subprocess
import textwrap
import threading
import time

import pytest

from app.apps.code_zov.ui_ipc import sidebar_window_state as sws
from app.tests.sidebar_window_state.support import TICKET
from app.tests.worker_core.support import PYTHON, ROOT, home_env

LEGACY = "file_editor_cm6"


def app_slot(app_id, host_id, **extra):
    return {"kind": "app", "app_id": app_id, "host_id": host_id, "url": f"/app/{app_id}", **extra}


def refused(operation, params, message):
    with pytest.raises(ValueError) as caught:
        operation(params)
    assert str(caught.value) == message


# ------------------------------------------------------------------------------------ the document

def test_no_document_reads_empty_and_writes_nothing(home):
    home.app("notes")
    before = home.file_bytes()
    snapshot = sws.get_sidebar_window_state()
    assert (snapshot["version"], snapshot["slots"], [e["id"] for e in snapshot["catalog"]]) == (2, {}, ["notes"])
    assert home.file_bytes() == before


def test_legacy_identity_is_migrated_once_and_the_clean_key_wins(home):
    legacy_host = f"slot:{LEGACY}:t"
    home.store_document({"version": 7, "updatedAt": 9, "slots": {
        legacy_host: {"kind": "app", "app_id": LEGACY, "host_id": legacy_host, "base_url": f"/app/{LEGACY}",
                      "url": f"/app/{LEGACY}?x={LEGACY}_y", "title": "old"},
        "slot:code_zov:t": app_slot("code_zov", "slot:code_zov:t", title="clean"),
        "url:1": {"kind": "url", "hostId": "url:1", "url": "http://h/", "title": f"{LEGACY}"},
        f"url:{LEGACY}x": {"kind": "url", "host_id": f"url:{LEGACY}x", "url": "/p"},
    }})
    first = sws.get_sidebar_window_state()
    stored = home.stored()
    assert stored["slots"] == first["slots"] and stored["version"] == 2
    assert first["slots"]["slot:code_zov:t"]["title"] == "clean"
    assert first["slots"]["url:1"]["title"] == LEGACY
    assert f"url:{LEGACY}x" in first["slots"]
    written = home.file_bytes()
    again = sws.get_sidebar_window_state()
    assert home.file_bytes() == written and again["slots"] == first["slots"]


def test_a_legacy_slot_alone_is_rewritten_everywhere(home):
    host = f"slot:{LEGACY}:t"
    home.store_document({"slots": {host: {"kind": "app", "app_id": LEGACY, "hostId": host,
                                          "base_url": f"/app/{LEGACY}", "url": f"/app/{LEGACY}?a=1"}}})
    slot = sws.get_sidebar_window_state()["slots"]["slot:code_zov:t"]
    assert (slot["app_id"], slot["hostId"], slot["base_url"], slot["url"]) == (
        "code_zov", "slot:code_zov:t", "/app/code_zov", "/app/code_zov?a=1")


def test_older_windows_list_is_read_without_a_write(home):
    home.store_document({"slots": {}, "updated_at": 0, "updatedAt": 42, "windows": [
        {"kind": "url", "host_id": "u", "url": "/a"}, {"kind": "url", "host_id": "u", "url": "/b"}, "junk"]})
    before = home.file_bytes()
    document = sws._load_pref_state()
    assert document["slots"]["u"]["url"] == "/b" and document["updated_at"] == 42
    assert home.file_bytes() == before


def test_a_bad_stored_slot_fails_the_read(home):
    home.store_document({"slots": {"u": {"kind": "url", "host_id": "u", "url": "javascript:x"}}})
    with pytest.raises(ValueError, match="^URL slot must use"):
        sws.get_sidebar_window_state()


def test_upsert_keeps_creation_and_the_stored_only_fields(home):
    state = sws._empty_state()
    with pytest.raises(ValueError, match="^invalid sidebar slot$"):
        sws._upsert_slot(state, {"kind": "app", "app_id": "a", "url": "/app/a"})
    assert state == sws._empty_state()
    sws._upsert_slot(state, app_slot("a", "h", created_at=5, token_id="t", readiness={"status": "ready"}))
    sws._upsert_slot(state, app_slot("a", "h", created_at=99, title="new", stateful=False))
    slot = state["slots"]["h"]
    assert (slot["created_at"], slot["createdAt"], slot["title"], slot["token_id"], slot["readiness"]["status"]) \
        == (5, 5, "new", "t", "ready")


# ---------------------------------------------------------------------------------- operations

def test_url_windows(home):
    first = sws.create_sidebar_window({"kind": " URL ", "restoreUrl": "HTTP://h:1", "title": "T"})
    host = first["window"]["host_id"]
    assert host.startswith("url:") and len(host) == 20
    assert first["state"]["slots"][host]["url"] == "http://h:1/"
    assert sws.create_sidebar_window({"kind": "url", "url": "/x"})["window"]["host_id"] != host
    created = first["state"]["slots"][host]["created_at"]
    time.sleep(0.002)
    again = sws.create_sidebar_window({"kind": "url", "url": "/y", "host_id": host, "run_target_route": ""})
    stored = again["state"]["slots"][host]
    assert (stored["url"], stored["title"], stored["created_at"]) == ("/y", "URL", created)
    assert again["window"]["created_at"] > created and "run_target_route" not in stored
    assert list(again) == ["ok", "window", "slot", "state"]


def test_url_window_with_a_route_and_refusals(home):
    url = "http://127.0.0.1:5173/"
    route = {"ticket": TICKET, "tunnelPath": f"/api/run-targets/{TICKET}/tunnel", "preferredPort": 5173,
             "originalUrl": url}
    window = sws.create_sidebar_window({"kind": "url", "url": url, "runTargetRoute": route})["window"]
    assert window["run_target_route"]["ticket"] == TICKET
    before = home.file_bytes()
    for params, message in (
            ({"kind": "url"}, "url is required"),
            ({"kind": "url", "url": url, "runTargetRoute": {**route, "originalUrl": "http://x/"}},
             "runTargetRoute originalUrl must match the Sidebar URL"),
            ({"kind": "url", "url": "/x", "devTools": True}, "devTools URL slots require devToolsTargetId"),
            ({}, "unknown app: (missing)"),
            ({"app_id": "ghost"}, "unknown app: ghost")):
        refused(sws.create_sidebar_window, params, message)
    assert home.file_bytes() == before


def test_app_windows(home):
    home.app("plain", name="Plain")
    home.stateful_app("notes", console_worker_prefix="nw")
    one = sws.create_sidebar_window({"app_id": "plain"})
    two = sws.create_sidebar_window({"lane": {"appId": "plain"}, "title": "Mine"})
    assert one["window"]["host_id"] == two["window"]["host_id"] == "slot:plain:base"
    assert two["state"]["slots"]["slot:plain:base"]["title"] == "Mine"
    assert (one["window"]["load"], one["window"]["state_kind"], one["window"]["stateful"]) == ("lazy", "base_url",
                                                                                                False)
    a = sws.create_sidebar_window({"app_id": "notes"})["window"]
    b = sws.create_sidebar_window({"app_id": "notes"})["window"]
    assert a["host_id"] != b["host_id"] and a["console_worker_id"].startswith("nw:")
    assert a["readiness"]["status"] == "starting" and a["readiness"]["phase"] == "created"
    assert f"zov_host_id={a['host_id']}".replace(":", "%3A") in a["url"]
    c = sws.create_sidebar_window({"app_id": "notes", "instance_id": "i1"})
    d = sws.create_sidebar_window({"app_id": "notes", "instance_id": "i1"})
    assert c["window"]["host_id"] == d["window"]["host_id"] == "slot:notes:nw:i1"
    assert len(d["state"]["slots"]) == 4
    refused(sws.create_sidebar_window, {"app_id": "plain", "url": "/app/other"}, "state URL path must be /app/plain")


def test_open_reuses_the_apps_window(home):
    home.stateful_app("notes")
    home.app("off", sidebar_state={"enabled": False})
    home.app("empty", sidebar_state={})
    first = sws.open_sidebar_window_url({"app_id": "notes", "url": "/app/notes?page=1"})
    host = first["window"]["host_id"]
    assert host == "slot:notes:notes"
    second = sws.open_sidebar_window_url({"app_id": "notes", "url": "/app/notes?page=2"})
    stored = second["state"]["slots"][host]
    assert stored["url"] == first["state"]["slots"][host]["url"]
    assert "page=2" in stored["restore_url"] and stored["created_at"] == first["state"]["slots"][host]["created_at"]
    sws.update_sidebar_window_readiness({"host_id": host, "status": "serving"})
    kept = sws.open_sidebar_window_url({"app_id": "notes"})["state"]["slots"][host]
    assert kept["readiness"]["status"] == "ready"
    reset = sws.open_sidebar_window_url({"app_id": "notes", "readiness": None})["state"]["slots"][host]
    assert reset["readiness"]["status"] == "starting"
    assert sws.open_sidebar_window_url({"app_id": "empty"})["window"]["host_id"] == "slot:empty:empty"
    refused(sws.open_sidebar_window_url, {"app_id": "off"}, "app does not declare sidebar_state: off")
    refused(sws.open_sidebar_window_url, {}, "app does not declare sidebar_state: (missing)")


def test_activate_close_and_app_close(home):
    home.stateful_app("notes")
    home.app("plain")
    hosts = [sws.create_sidebar_window({"app_id": "notes"})["window"]["host_id"] for _ in range(3)]
    other = sws.create_sidebar_window({"app_id": "plain"})["window"]["host_id"]
    url = sws.create_sidebar_window({"kind": "url", "url": "/x"})["window"]["host_id"]
    before = home.file_bytes()
    assert sws.activate_sidebar_window({"hostId": hosts[1]})["host_id"] == hosts[1]
    assert home.file_bytes() == before
    for operation in (sws.activate_sidebar_window, sws.close_sidebar_window, sws.close_sidebar_app_windows,
                      sws.update_sidebar_window_readiness):
        refused(operation, {"host_id": "  "}, "host_id is required")
    refused(sws.activate_sidebar_window, {"host_id": "ghost"}, "unknown sidebar window: ghost")
    refused(sws.close_sidebar_app_windows, {"host_id": url}, f"unknown app dock slot: {url}")
    stamp = home.stored()["updated_at"]
    time.sleep(0.002)
    assert sws.close_sidebar_window({"host_id": "ghost"})["closed"] == "ghost"
    assert home.stored()["updated_at"] > stamp
    closed = sws.close_sidebar_app_windows({"host_id": hosts[1]})
    assert closed["closed"] == hosts and closed["app_id"] == "notes"
    assert set(closed["state"]["slots"]) == {other, url}


def test_readiness_updates(home):
    home.stateful_app("notes")
    window = sws.create_sidebar_window({"app_id": "notes", "token_id": "t0"})["window"]
    host = window["host_id"]
    url_host = sws.create_sidebar_window({"kind": "url", "url": "/x"})["window"]["host_id"]
    result = sws.update_sidebar_window_readiness({"host_id": host, "readiness": {"status": "loading"},
                                                  "console_worker_id": " cw ", "url": "/app/notes?doc=a",
                                                  "token_id": "   "})
    stored = result["state"]["slots"][host]
    assert (stored["readiness"]["status"], stored["console_worker_id"], stored["readiness"]["console_worker_id"]) \
        == ("starting", "cw", "cw")
    assert (stored["url"], stored["restore_url"], stored["query_state"], stored["token_id"]) == (
        window["url"], "/app/notes?doc=a", {"doc": "a"}, "")
    assert stored["created_at"] == window["created_at"]
    before = home.file_bytes()
    refused(sws.update_sidebar_window_readiness, {"host_id": host, "url": "/elsewhere"},
            "state URL path must be /app/notes")
    refused(sws.update_sidebar_window_readiness, {"host_id": host, "url": "  "}, "url is required")
    refused(sws.update_sidebar_window_readiness, {"host_id": "ghost"}, "unknown sidebar window: ghost")
    assert home.file_bytes() == before
    assert sws.update_sidebar_window_readiness({"host_id": host, "status": "weird"})["window"]["readiness"][
        "status"] == "error"
    plain = sws.update_sidebar_window_readiness({"host_id": url_host, "status": "ready"})["window"]
    assert "readiness" not in plain and "token_id" not in plain


# ------------------------------------------------------------------------------- reconciliation

def webview(host_id, project="/p", url="http://127.0.0.1:9/", **extra):
    return {"kind": "url", "url": url, "webviewSurface": {
        "dto": "ExtensionWebviewSurface", "version": 1, "surfaceId": "s", "hostId": host_id, "workspaceId": "w",
        "projectPath": project, "extensionId": "e", "viewId": "v", "url": url, **extra}}


def test_reconcile(home):
    refused(lambda params: sws.reconcile_extension_webview_slots(params, {}), "  ", "project_root is required")
    other = sws.create_sidebar_window({"kind": "url", "url": "/x"})["window"]["host_id"]
    sws.reconcile_extension_webview_slots("/q", {"wq": webview("wq", "/q")})
    first = sws.reconcile_extension_webview_slots("/p", {"w1": webview("w1"), "w2": webview("w2"), " ": {}})
    assert first["changed"] and first["removed"] == []
    assert set(first["state"]["slots"]) == {other, "wq", "w1", "w2"}
    stamp = first["state"]["slots"]["w1"]["updatedAt"]
    before = home.file_bytes()
    same = sws.reconcile_extension_webview_slots("/p", {"w1": webview("w1"), "w2": webview("w2")})
    assert (same["changed"], same["removed"]) == (False, []) and home.file_bytes() == before
    time.sleep(0.002)
    changed = sws.reconcile_extension_webview_slots("/p", {"w1": webview("w1", viewColumn=2)})
    slot = changed["state"]["slots"]["w1"]
    assert changed["removed"] == ["w2"] and slot["updatedAt"] > stamp
    assert slot["createdAt"] == first["state"]["slots"]["w1"]["createdAt"]
    before = home.file_bytes()
    refused(lambda desired: sws.reconcile_extension_webview_slots("/p", desired), {"w9": webview("wX")},
            "extension webview slot identity is invalid")
    assert home.file_bytes() == before
    assert sws.reconcile_extension_webview_slots("/p/", {}, upsert=False)["removed"] == []
    gone = sws.reconcile_extension_webview_slots("/p", {})
    assert gone["removed"] == ["w1"] and set(gone["state"]["slots"]) == {other, "wq"}
    with pytest.raises(TypeError):
        sws.reconcile_extension_webview_slots("/p", {1: {}})


# ------------------------------------------------------------------- failures and bounds

def test_a_failed_read_fails_every_change_and_writes_nothing(home):
    sws.create_sidebar_window({"kind": "url", "url": "/x", "host_id": "u"})
    (home.preferences_path.parent / "intelligence.json").write_text("{broken", encoding="utf-8")
    before = home.file_bytes()
    for operation, params in ((sws.create_sidebar_window, {"kind": "url", "url": "/y"}),
                              (sws.close_sidebar_window, {"host_id": "u"}),
                              (sws.update_sidebar_window_readiness, {"host_id": "u"}),
                              (lambda p: sws.reconcile_extension_webview_slots("/p", p), {})):
        with pytest.raises(ValueError):
            operation(params)
    assert home.file_bytes() == before
    assert sws.get_sidebar_window_state()["slots"] == {}
    refused(sws.activate_sidebar_window, {"host_id": "u"}, "unknown sidebar window: u")


def test_window_count_and_size_bounds(home):
    slots = {f"u{n}": {"kind": "url", "host_id": f"u{n}", "url": f"/p{n}"} for n in range(sws.MAX_SIDEBAR_WINDOWS)}
    home.store_document({"slots": slots})
    refused(sws.create_sidebar_window, {"kind": "url", "url": "/new"}, "too many sidebar windows")
    assert sws.create_sidebar_window({"kind": "url", "url": "/again", "host_id": "u7"})["window"]["url"] == "/again"
    big = {"kind": "url", "url": "/big", "host_id": "u1", "title": "x" * sws.MAX_SIDEBAR_WINDOW_BYTES}
    refused(sws.create_sidebar_window, big, "sidebar window is too large")
    slots["u513"] = {"kind": "url", "host_id": "u513", "url": "/p", "title": "x" * 70000}
    home.store_document({"slots": slots})
    assert len(sws.get_sidebar_window_state()["slots"]) == sws.MAX_SIDEBAR_WINDOWS + 1
    assert sws.close_sidebar_window({"host_id": "u513"})["closed"] == "u513"


def test_reconcile_on_a_thread_loses_no_create_on_the_loop(home):
    async def creates():
        hosts = []
        for n in range(40):
            hosts.append(sws.create_sidebar_window({"kind": "url", "url": f"/c{n}"})["window"]["host_id"])
            await asyncio.sleep(0)
        return hosts

    def reconciles():
        for n in range(40):
            sws.reconcile_extension_webview_slots("/p", {f"w{n}": webview(f"w{n}")}, prune=False)

    worker = threading.Thread(target=reconciles)
    worker.start()
    hosts = asyncio.run(creates())
    worker.join()
    stored = home.stored()["slots"]
    assert set(hosts) <= set(stored) and {f"w{n}" for n in range(40)} <= set(stored)


# ---------------------------------------------------------------------- crash consistency

CHILD = """
import sys
from app.apps.code_zov.ui_ipc import sidebar_window_state as sws
sws.create_sidebar_window({"kind": "url", "url": "/seed", "host_id": "seed"})
print("go", flush=True)
n = 0
while True:
    host = sws.create_sidebar_window({"kind": "url", "url": f"/w{n}", "title": "t" * (n % 500)})["window"]["host_id"]
    if n % 3:
        sws.close_sidebar_window({"host_id": host})
    n += 1
"""


def test_killed_writers_leave_a_readable_document(tmp_path):
    env = dict(os.environ, PYTHONPATH=str(ROOT), **home_env(tmp_path))
    preferences = tmp_path / "config" / "code_zov" / "preferences.json"
    rng = random.Random(4711)
    for _ in range(50):
        child = subprocess.Popen([PYTHON, "-c", textwrap.dedent(CHILD)], env=env, cwd=ROOT, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, text=True)
        assert child.stdout.readline().strip() == "go"
        time.sleep(rng.uniform(0, 0.05))
        child.send_signal(signal.SIGKILL)
        child.wait()
        data = json.loads(preferences.read_text(encoding="utf-8"))
        assert data["editor"]["theme"] and "agentShortcuts" in data["ui"] and "projects" in data
        slots = data["ui"]["sidebarWindowState"]["slots"]
        assert "seed" in slots
        for host, slot in slots.items():
            assert sws._normalize_slot(slot) == slot and slot["host_id"] == host
