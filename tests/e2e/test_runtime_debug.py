"""Runtime debugging through the running server: off by default, on behind the token file's token."""

import json
import os
import stat

import pytest

from conftest import start_server
from test_server import request

DISABLED = b'{"error":{"code":"runtimeDebug.disabled"},"ok":false}'
UNAUTHORIZED = b'{"error":{"code":"runtimeDebug.unauthorized"},"ok":false}'


def test_routes_are_off_unless_enabled(server):
    for method, path in [("GET", "/api/runtime-debug/workers"), ("POST", "/api/runtime-debug/status"),
                         ("POST", "/api/runtime-debug/eval")]:
        status, headers, body = request(server.port, method, path,
                                        headers={"Authorization": "Bearer x", "Content-Length": "0"})
        assert (status, body) == (404, DISABLED)
        assert "cache-control" not in {name.lower() for name in headers}


@pytest.mark.parametrize("value", [" TRUE ", "On"])
def test_enabled_server_writes_a_private_token_file_and_checks_it(value, server_env, workdir):
    runtime = workdir / "run" / "time"
    server_env.update({"ZOV_RUNTIME_DEBUG": value, "ZOV_RUNTIME_HOME": str(runtime)})
    server = start_server(server_env, workdir / "project")
    try:
        assert stat.S_IMODE(os.stat(runtime.parent).st_mode) == 0o700
        assert stat.S_IMODE(os.stat(runtime).st_mode) == 0o700
        path = runtime / f"runtime-debug-{server.port}.json"
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
        text = path.read_text()
        connection = json.loads(text)
        assert list(connection) == ["frameworkUrl", "token"]
        assert connection["frameworkUrl"] == f"http://127.0.0.1:{server.port}"
        token = connection["token"]
        assert len(token) == 64 and set(token) <= set("0123456789abcdef")
        assert text == json.dumps(connection, separators=(",", ":"))

        # A trailing space is optional white space that the HTTP parser drops; the unit tests cover it.
        for auth in [None, "bearer " + token, "Bearer  " + token, "Bearer " + "0" * 64]:
            headers = {"Authorization": auth} if auth else {}
            status, _, body = request(server.port, "GET", "/api/runtime-debug/workers", headers=headers)
            assert (status, body) == (401, UNAUTHORIZED), auth

        good = {"Authorization": "Bearer " + token}
        status, headers, body = request(server.port, "GET", "/api/runtime-debug/workers", headers=good)
        assert (status, body) == (200, b'{"data":[],"ok":true}')
        assert {name.lower(): value for name, value in headers.items()}["cache-control"] == "no-store"
        target = {"appId": "a", "shellId": "s", "instanceId": "i"}
        status, _, body = request(server.port, "POST", "/api/runtime-debug/status",
                                  headers={**good, "Content-Type": "application/json"},
                                  body=json.dumps({"target": target, "timeoutSeconds": 1}))
        assert (status, body) == (409, b'{"error":{"code":"runtimeDebug.unavailable"},"ok":false}')
        status, _, _ = request(server.port, "POST", "/api/runtime-debug/workers", headers={"Content-Length": "0"})
        assert status == 405
    finally:
        server.stop()


def test_a_shared_runtime_directory_stops_the_start(server_env, workdir):
    runtime = workdir / "runtime"
    runtime.mkdir(mode=0o750)
    os.chmod(runtime, 0o750)
    server_env.update({"ZOV_RUNTIME_DEBUG": "1", "ZOV_RUNTIME_HOME": str(runtime)})
    with pytest.raises(AssertionError, match="runtime debug requires an owned private runtime directory"):
        start_server(server_env, workdir / "project")


def test_request_bodies_that_are_not_debug_requests_are_refused_in_plain_text(server_env, workdir):
    runtime = workdir / "runtime"
    server_env.update({"ZOV_RUNTIME_DEBUG": "1", "ZOV_RUNTIME_HOME": str(runtime)})
    server = start_server(server_env, workdir / "project")
    try:
        token = json.loads((runtime / f"runtime-debug-{server.port}.json").read_text())["token"]
        target = '{"appId":"a","shellId":"s","instanceId":"i"}'
        deserialize = "Failed to deserialize the JSON body into the target type: "
        cases = [
            ('{"target":%s,"timeoutSeconds":1,"extra":1}' % target, "application/json", 422,
             deserialize + "unknown field `extra`, expected one of `target`, `timeoutSeconds`, `code` at line 1 column 81"),
            ('{"target":%s,"timeoutSeconds":-1}' % target, "application/json", 422,
             deserialize + "timeoutSeconds: invalid value: integer `-1`, expected u64 at line 1 column 74"),
            ('{"target":%s,"timeoutSeconds":1,"timeoutSeconds":1}' % target, "application/json", 422,
             deserialize + "duplicate field `timeoutSeconds` at line 1 column 90"),
            ('{"target":%s,"timeoutSeconds":1,}' % target, "application/json", 400,
             "Failed to parse the request body as JSON: trailing comma at line 1 column 75"),
            ('{"target":%s,"timeoutSeconds":1}' % target, "text/plain", 415, None),
            # The array form is a request like the object form: it reaches the registry.
            ('[["a","s","i"],1,null]', "application/json", 409, '{"error":{"code":"runtimeDebug.unavailable"},"ok":false}'),
        ]
        for body, content_type, status, text in cases:
            got_status, headers, got = request(server.port, "POST", "/api/runtime-debug/status", body=body,
                                               headers={"Authorization": "Bearer " + token, "Content-Type": content_type})
            assert got_status == status, (body, got)
            if text is not None:
                assert got.decode() == text, body
            assert {name.lower(): value for name, value in headers.items()}["cache-control"] == "no-store"
    finally:
        server.stop()
