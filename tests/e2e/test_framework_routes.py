"""Framework routes against the server process: /api/browse and the run-target list and events."""

import http.client
import json
import os
import urllib.parse

import pytest


def browse(port, **query):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request("GET", "/api/browse?" + urllib.parse.urlencode(query))
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


def test_lists_a_folder_of_the_home_directory(server, workdir):
    home = workdir / "home"
    (home / "docs" / "Sub").mkdir(parents=True)
    (home / "docs" / "b.txt").write_text("b")
    (home / "docs" / ".hidden").write_text("h")
    os.symlink("Sub", home / "docs" / "link")
    status, body = browse(server.port, path=str(home / "docs"), resolve_symlinks="true")
    assert status == 200
    data = json.loads(body)["data"]
    assert list(data) == ["path", "resolved_path", "entries"]
    assert [e["name"] for e in data["entries"]] == ["link", "Sub", "b.txt"]
    link = data["entries"][0]
    assert list(link) == ["name", "type", "path", "is_symlink", "symlink_target", "symlink_target_exists",
                          "symlink_target_type"]
    assert (link["type"], link["is_symlink"], link["symlink_target"]) == ("directory", True, str(home / "docs" / "Sub"))
    assert data["entries"][2]["symlink_target"] is None
    status, body = browse(server.port, path=str(home / "docs"), hidden="true")
    assert ".hidden" in [e["name"] for e in json.loads(body)["data"]["entries"]]


@pytest.mark.parametrize("query, status, message", [
    ({"path": "/etc"}, 400, "Access denied"),
    ({"path": "~/missing"}, 404, "Directory not found"),
    ({"path": "~", "sudo": "true"}, 501, "sudo browse is not implemented in the ZOV filesystem provider."),
])
def test_refusals(server, query, status, message):
    got, body = browse(server.port, **query)
    assert got == status
    assert json.loads(body) == {"ok": False, "error": message}


def test_system_root_reaches_outside_home(server):
    status, body = browse(server.port, path="/", root="system")
    assert status == 200
    assert "etc" in [e["name"] for e in json.loads(body)["data"]["entries"]]



def test_run_target_list_and_event_stream(server):
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    conn.request("GET", "/api/run-targets/routes")
    resp = conn.getresponse()
    assert resp.status == 200 and resp.getheader("Cache-Control") == "no-store"
    assert resp.read() == b'{"ok":true,"data":{"dto":"RunTargetRouteProjection","version":1,"groups":[]}}'
    conn.request("GET", "/api/run-targets/events")
    resp = conn.getresponse()
    assert resp.status == 200
    assert resp.getheader("Content-Type") == "text/event-stream"
    assert resp.getheader("Cache-Control") == "no-store"
    first = b""
    while not first.endswith(b"\n\n"):
        first += resp.read1(4096)
    assert first == (b'event: run_target_routes_snapshot\n'
                     b'data: {"dto":"RunTargetRouteProjection","version":1,"groups":[]}\n\n')
    conn.close()


def tunnel_request(port, origin):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request("GET", "/api/run-targets/" + "0" * 64 + "/tunnel", headers={
            "Connection": "Upgrade", "Upgrade": "websocket", "Sec-WebSocket-Version": "13",
            "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==", "Origin": origin})
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


def test_tunnel_refuses_a_foreign_origin_before_the_ticket(server):
    status, body = tunnel_request(server.port, "http://evil.example")
    assert status == 403 and body == b'{"error":"Cross-origin request refused","ok":false}'
    assert tunnel_request(server.port, f"http://127.0.0.1:{server.port}") == (
        404, b'{"error":"Run target route is missing or expired","ok":false}')
