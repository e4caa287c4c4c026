"""/api/bookmarks against the server process: seeding, adding, replacing and the file it keeps."""

import concurrent.futures
import http.client
import json

import pytest

from conftest import start_server


def call(port, method, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    try:
        headers = {"Content-Type": "application/json"} if body is not None else {"Content-Length": "0"}
        conn.request(method, "/api/bookmarks", body=None if body is None else json.dumps(body), headers=headers)
        resp = conn.getresponse()
        return resp.status, json.loads(resp.read())
    finally:
        conn.close()


def error(text):
    return 200, {"error": text, "ok": False}


@pytest.fixture
def bookmarks_file(workdir):
    return workdir / "home" / ".local" / "share" / "zov" / "framework" / "bookmarks.json"


@pytest.fixture
def seeded(server_env, workdir):
    static = workdir / "project" / "app" / "static"
    static.mkdir(parents=True)
    (static / "bookmarks.json").write_text(json.dumps([{"name": "Home", "path": "$PREFIX/home", "icon": "h"}]))

    def start(prefix):
        if prefix is not None:
            server_env["PREFIX"] = prefix
        else:
            server_env.pop("PREFIX", None)
        return start_server(server_env, workdir / "project")
    return start


@pytest.mark.parametrize("prefix, path", [("/usr/local", "/usr/local/home"), (None, "$PREFIX/home")])
def test_first_list_seeds_from_the_defaults(seeded, bookmarks_file, prefix, path):
    srv = seeded(prefix)
    try:
        assert call(srv.port, "GET") == (200, {"ok": True, "data": [{"name": "Home", "path": path, "icon": "h"}]})
        assert bookmarks_file.read_text() == json.dumps([{"name": "Home", "path": path, "icon": "h"}], indent=2)
    finally:
        srv.stop()


def test_add_replace_and_their_refusals(server, bookmarks_file):
    port = server.port
    for body in [{"name": "", "path": "/x"}, {"name": "x"}, {"name": None, "path": "/x"}]:
        assert call(port, "POST", body) == error("Name and path are required")
    assert not bookmarks_file.exists()
    assert call(port, "GET") == (200, {"ok": True, "data": []})
    assert call(port, "POST", {"name": "   ", "path": "/a"})[1]["data"] == [{"name": "   ", "path": "/a"}]
    assert len(call(port, "POST", {"name": "   ", "path": "/a"})[1]["data"]) == 2
    assert call(port, "PUT", {"name": "x"}) == error("A JSON array of bookmarks is required")
    status, body = call(port, "PUT", [{"name": "x"}])
    assert body["ok"] is False and body["error"].startswith("Failed to update bookmarks: ")
    assert len(json.loads(bookmarks_file.read_text())) == 2
    listed = [{"name": "b", "path": "/b", "icon": {"k": 1}}, {"name": "a", "path": "/a"}]
    assert call(port, "PUT", listed) == (200, {"ok": True, "data": listed})
    assert call(port, "POST", {"name": "c", "path": "/c"})[1]["data"] == listed + [{"name": "c", "path": "/c"}]
    assert list(json.loads(bookmarks_file.read_text())[0]) == ["name", "path", "icon"]
    assert call(port, "PUT", []) == (200, {"ok": True, "data": []})
    assert call(port, "GET") == (200, {"ok": True, "data": []})


def test_a_broken_file_lists_empty_and_is_kept_aside(server, bookmarks_file):
    bookmarks_file.parent.mkdir(parents=True)
    bookmarks_file.write_text('[{"name": "no path"}]')
    assert call(server.port, "GET") == (200, {"ok": True, "data": []})
    assert call(server.port, "POST", {"name": "n", "path": "/n"})[1]["data"] == [{"name": "n", "path": "/n"}]
    aside = [p for p in bookmarks_file.parent.iterdir() if p.name.startswith("bookmarks.json.unreadable-")]
    assert [p.read_text() for p in aside] == ['[{"name": "no path"}]']


def test_a_folder_in_place_of_the_file_is_an_error(server, bookmarks_file):
    bookmarks_file.mkdir(parents=True)
    status, body = call(server.port, "GET")
    assert status == 200 and body["ok"] is False and body["error"].startswith("Failed to read bookmarks: ")


def test_parallel_adds_lose_nothing(server, bookmarks_file):
    with concurrent.futures.ThreadPoolExecutor(32) as pool:
        list(pool.map(lambda i: call(server.port, "POST", {"name": f"b{i}", "path": f"/{i}"}), range(32)))
    assert sorted(b["name"] for b in json.loads(bookmarks_file.read_text())) == sorted(f"b{i}" for i in range(32))
