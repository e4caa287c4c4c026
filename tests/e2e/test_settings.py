"""/api/settings and /api/android/config against the server process."""

import http.client
import json

import pytest


def call(port, method, path, body=None, raw=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    try:
        data = raw if raw is not None else (None if body is None else json.dumps(body))
        headers = {"Content-Type": "application/json"} if data is not None else {"Content-Length": "0"}
        conn.request(method, path, body=data, headers=headers)
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


@pytest.fixture
def settings_file(workdir):
    return workdir / "home" / ".config" / "zov" / "framework" / "settings.json"


def android(port):
    return json.loads(call(port, "GET", "/api/android/config")[1])


def test_save_replaces_the_whole_object(server, settings_file):
    port = server.port
    assert call(port, "GET", "/api/settings") == (200, b'{"ok":true,"data":{}}')
    assert android(port) == {"ok": True, "data": {"persistent_network_notification": False}}
    assert not settings_file.exists()
    status, body = call(port, "POST", "/api/settings", raw='{"b": 1, "a": {"z": 1, "y": 2}}')
    assert (status, body) == (200, b'{"ok":true,"data":{"a":{"y":2,"z":1},"b":1}}')
    assert settings_file.read_text() == json.dumps({"a": {"y": 2, "z": 1}, "b": 1}, indent=2, sort_keys=True)
    assert call(port, "POST", "/api/settings", {"persistent_network_notification": "true"})[0] == 200
    assert android(port)["data"]["persistent_network_notification"] is False
    assert call(port, "POST", "/api/settings", {"persistent_network_notification": True})[0] == 200
    assert android(port)["data"]["persistent_network_notification"] is True
    assert call(port, "POST", "/api/settings", [1])[0] == 422
    assert call(port, "POST", "/api/settings", {}) == (200, b'{"ok":true,"data":{}}')
    assert settings_file.read_text() == "{}"


def test_a_broken_file_reads_empty_and_is_kept_aside(server, settings_file):
    settings_file.parent.mkdir(parents=True)
    settings_file.write_text('{"persistent_network_notification": true')
    assert call(server.port, "GET", "/api/settings") == (200, b'{"ok":true,"data":{}}')
    assert android(server.port)["data"]["persistent_network_notification"] is False
    assert call(server.port, "POST", "/api/settings", {"k": 1})[0] == 200
    assert json.loads(settings_file.read_text()) == {"k": 1}
    aside = [p for p in settings_file.parent.iterdir() if p.name.startswith("settings.json.unreadable-")]
    assert [p.read_text() for p in aside] == ['{"persistent_network_notification": true']
