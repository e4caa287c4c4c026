"""/api/state against the server process: reads, writes, merges, deletes and the file it keeps."""

import concurrent.futures
import http.client
import json
import os
import stat
import urllib.parse

import pytest


def call(port, method, path, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    try:
        headers = {"Content-Type": "application/json"} if body is not None else {"Content-Length": "0"}
        conn.request(method, path, body=None if body is None else json.dumps(body), headers=headers)
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


def keys(*names, **extra):
    return "/api/state?" + urllib.parse.urlencode([("key", n) for n in names] + list(extra.items()))


@pytest.fixture
def store_file(workdir):
    return workdir / "home" / ".local" / "share" / "zov" / "framework" / "state_store.json"


def expected_bytes(obj):
    return json.dumps(obj, indent=2, sort_keys=True, ensure_ascii=False).encode()


def test_reads_writes_merges_and_deletes(server, store_file):
    port = server.port
    assert call(port, "GET", keys("a", "a")) == (200, b'{"ok":true,"data":{"a":null}}')
    assert not store_file.exists()
    assert call(port, "POST", "/api/state", {"key": "a", "value": {"a": 1, "b": {"x": 1}}})[0] == 200
    status, body = call(port, "POST", "/api/state", {"key": "a", "merge": True, "value": {"b": {"y": 2}, "c": None}})
    assert (status, json.loads(body)["data"]) == (200, {"a": 1, "b": {"y": 2}, "c": None})
    assert call(port, "POST", "/api/state", {"key": " a"})[0] == 200
    assert call(port, "POST", "/api/state", {"key": "Zé", "value": [1, "ü"]})[0] == 200
    assert call(port, "POST", "/api/state", {"key": "n", "value": 5})[0] == 200
    status, body = call(port, "POST", "/api/state", {"key": "n", "merge": True, "value": {"m": 1}})
    assert json.loads(body)["data"] == {"m": 1}
    stored = {"a": {"a": 1, "b": {"y": 2}, "c": None}, " a": None, "Zé": [1, "ü"], "n": {"m": 1}}
    assert store_file.read_bytes() == expected_bytes(stored)
    assert stat.S_IMODE(store_file.stat().st_mode) == 0o600
    status, body = call(port, "GET", keys(" a", "missing"))
    assert json.loads(body)["data"] == {" a": None, "missing": None}
    assert call(port, "DELETE", keys("n", "n", "nothing")) == (200, b'{"ok":true,"data":{"removed":1}}')
    del stored["n"]
    assert store_file.read_bytes() == expected_bytes(stored)


@pytest.mark.parametrize("method, path, body, status, message", [
    ("GET", "/api/state", None, 400, 'query parameter "key" is required'),
    ("GET", "/api/state?other=1&key=%20", None, 400, 'query parameter "key" is required'),
    ("DELETE", "/api/state", None, 400, 'query parameter "key" is required'),
    ("POST", "/api/state", {"key": "  "}, 400, '"key" must be a non-empty string'),
])
def test_refusals(server, store_file, method, path, body, status, message):
    assert call(server.port, method, path, body) == (status, json.dumps({"error": message, "ok": False},
                                                                       separators=(",", ":")).encode())
    assert not store_file.exists()


def test_delete_of_absent_keys_writes_an_empty_object(server, store_file):
    assert call(server.port, "DELETE", keys("x")) == (200, b'{"ok":true,"data":{"removed":0}}')
    assert store_file.read_bytes() == b"{}"


@pytest.mark.parametrize("content", [b"{broken", b"[1, 2]", b'{"a": "\xff"}'])
def test_an_unreadable_file_reads_empty_and_is_kept_aside(server, store_file, content):
    store_file.parent.mkdir(parents=True, exist_ok=True)
    store_file.write_bytes(content)
    assert call(server.port, "GET", keys("a")) == (200, b'{"ok":true,"data":{"a":null}}')
    assert call(server.port, "POST", "/api/state", {"key": "k", "value": 1})[0] == 200
    assert store_file.read_bytes() == expected_bytes({"k": 1})
    aside = [p for p in store_file.parent.iterdir() if p.name.startswith("state_store.json.unreadable-")]
    assert [p.read_bytes() for p in aside] == [content]


def test_an_unreadable_file_is_not_written_over(server, store_file):
    if os.geteuid() == 0:
        pytest.skip("root reads every file")
    store_file.parent.mkdir(parents=True, exist_ok=True)
    store_file.write_bytes(b'{"a": 1}')
    store_file.chmod(0)
    status, body = call(server.port, "POST", "/api/state", {"key": "k", "value": 1})
    assert status == 500 and json.loads(body)["error"].startswith("Failed to persist state: ")
    store_file.chmod(0o600)
    assert store_file.read_bytes() == b'{"a": 1}'
    assert sorted(p.name for p in store_file.parent.iterdir()) == ["state_store.json"]


def test_parallel_writers_lose_nothing(server, store_file):
    with concurrent.futures.ThreadPoolExecutor(32) as pool:
        statuses = list(pool.map(lambda i: call(server.port, "POST", "/api/state", {"key": f"k{i}", "value": i})[0],
                                 range(32)))
    assert statuses == [200] * 32
    assert json.loads(store_file.read_bytes()) == {f"k{i}": i for i in range(32)}

