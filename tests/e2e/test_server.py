"""zov-server as a process: command line, health, routing, the guard, and the stop."""

import hashlib
import hmac
import http.client
import json
import os
import platform
import re
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import SERVER_BIN, base_env, ipv6_loopback_available, start_server

VERSION_LINE = "zov-server 0.1.0\n"


def run_cli(args, env, cwd):
    return subprocess.run([str(SERVER_BIN), *args], env=env, cwd=cwd, capture_output=True, text=True, timeout=30)


def request(port, method, path, headers=None, body=None, host="127.0.0.1"):
    conn = http.client.HTTPConnection(host, port, timeout=10)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, dict(resp.getheaders()), resp.read()
    finally:
        conn.close()


def test_version_prints_one_line(server_env, workdir):
    out = run_cli(["--version"], server_env, workdir / "project")
    assert (out.returncode, out.stdout, out.stderr) == (0, VERSION_LINE, "")


def test_build_info_exact_bytes(server_env, workdir):
    out = run_cli(["--build-info"], server_env, workdir / "project")
    arch = platform.machine()
    expected = ('{"schemaVersion":1,"name":"zov-server","version":"0.1.0","target":{"architecture":"%s",'
                '"operatingSystem":"linux"},"features":["velmor-framework-native"]}\n' % arch)
    assert (out.returncode, out.stdout, out.stderr) == (0, expected, "")


@pytest.mark.parametrize("args", [
    ["--version", "--build-info"],
    ["--version", "extra"],
    ["-V"],
    ["--VERSION"],
    ["--Build-Info"],
    ["serve"],
])
def test_other_command_lines_start_the_server(args, server_env, workdir):
    proc = subprocess.Popen([str(SERVER_BIN), *args], env=server_env, cwd=workdir / "project",
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        for line in proc.stdout:
            if "starting ZOV framework server" in line:
                break
        else:
            pytest.fail("server did not start: " + proc.stderr.read())
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.communicate(timeout=15)
    assert proc.returncode == 0


@pytest.mark.parametrize("env, expected", [
    ({"ZOV_SERVER_PORT": "abc"},
     "Error: ZOV_SERVER_PORT must be a valid u16 port\n\nCaused by:\n    invalid digit found in string\n"),
    ({"ZOV_SERVER_PORT": "65536"},
     "Error: ZOV_SERVER_PORT must be a valid u16 port\n\nCaused by:\n    number too large to fit in target type\n"),
    ({"ZOV_SERVER_BIND_HOSTS": "[]"}, "Error: ZOV_SERVER_BIND_HOSTS must contain at least one address\n"),
    ({"ZOV_SERVER_NETWORK_POLICY": '{"sourceNetworks":["10.0.0.1"]}'},
     "Error: invalid source network in ZOV_SERVER_NETWORK_POLICY: 10.0.0.1\n"),
])
def test_startup_failure_is_reported_with_status_1(env, expected, server_env, workdir):
    server_env.update(env)
    out = run_cli([], server_env, workdir / "project")
    assert (out.returncode, out.stderr) == (1, expected)


def test_startup_failure_first_line_names_the_bad_host(server_env, workdir):
    server_env["ZOV_SERVER_HOST"] = "localhost"
    out = run_cli([], server_env, workdir / "project")
    assert out.returncode == 1
    assert out.stderr.startswith("Error: invalid bind address in ZOV_SERVER_BIND_HOSTS: localhost\n\nCaused by:\n    ")


def open_files_limits(pid):
    for line in Path(f"/proc/{pid}/limits").read_text().splitlines():
        if line.startswith("Max open files"):
            return [int(n) for n in line.split()[3:5]]
    raise AssertionError("no open files limit")


def test_the_descriptor_soft_limit_is_raised_to_the_hard_limit(server_env, workdir):
    srv = start_server(server_env, workdir / "project", wrapper=("prlimit", "--nofile=256:4096", "--"))
    try:
        assert open_files_limits(srv.proc.pid) == [4096, 4096]
    finally:
        srv.stop()


def test_health_body(server, workdir):
    status, headers, body = request(server.port, "GET", "/api/health")
    assert status == 200
    assert headers["Content-Type"] == "application/json"
    doc = json.loads(body, object_pairs_hook=list)
    keys = [k for k, _ in doc]
    assert keys == ["status", "app", "version", "instanceId", "host", "bindHosts", "frameworkUrl", "port",
                    "project_root"]
    values = dict(doc)
    assert values["status"] == "ok" and values["app"] == "zov" and values["version"] == "0.1.0"
    assert len(values["instanceId"]) == 32 and set(values["instanceId"]) <= set("0123456789abcdef")
    assert values["host"] == "127.0.0.1" and values["bindHosts"] == ["127.0.0.1"]
    assert values["port"] == server.port
    assert values["frameworkUrl"] == f"http://127.0.0.1:{server.port}"
    assert values["project_root"] == str(workdir / "project")
    # Compact: no spaces between members.
    assert b", " not in body and b": " not in body


def test_instance_ids_differ_between_runs(server_env, workdir):
    ids = []
    for _ in range(2):
        srv = start_server(server_env, workdir / "project")
        ids.append(json.loads(request(srv.port, "GET", "/api/health")[2])["instanceId"])
        assert srv.stop()[0] == 0
    assert ids[0] != ids[1]


@pytest.mark.skipif(not ipv6_loopback_available(), reason="no IPv6 loopback")
def test_ipv6_bind_gives_bracketed_framework_url(server_env, workdir):
    server_env["ZOV_SERVER_BIND_HOSTS"] = '["127.0.0.1", "::1", "127.0.0.1"]'
    server_env["ZOV_SERVER_INTERNAL_HOST"] = "::1"
    srv = start_server(server_env, workdir / "project")
    try:
        body = json.loads(request(srv.port, "GET", "/api/health")[2])
        assert body["bindHosts"] == ["127.0.0.1", "::1"]
        assert body["frameworkUrl"] == f"http://[::1]:{srv.port}"
        # Port 0: both listeners share the one port the first one got.
        assert request(srv.port, "GET", "/api/health", host="::1")[0] == 200
    finally:
        assert srv.stop()[0] == 0


@pytest.mark.skipif(not ipv6_loopback_available(), reason="no IPv6 loopback")
def test_dual_stack_wildcards_share_one_port(server_env, workdir):
    server_env["ZOV_SERVER_BIND_HOSTS"] = '["0.0.0.0", "::"]'
    srv = start_server(server_env, workdir / "project")
    try:
        body = json.loads(request(srv.port, "GET", "/api/health")[2])
        assert body["bindHosts"] == ["0.0.0.0", "::"] and body["port"] == srv.port
        assert body["frameworkUrl"] == f"http://127.0.0.1:{srv.port}"
        # The IPv6 wildcard listener is IPv6-only, so both bind the same port and each serves its family.
        assert request(srv.port, "GET", "/api/health", host="::1")[0] == 200
    finally:
        assert srv.stop()[0] == 0


@pytest.mark.skipif(not ipv6_loopback_available(), reason="no IPv6 loopback")
def test_localhost_is_held_on_both_loopback_families_on_the_servers_port(server_env, workdir):
    """Bound to 127.0.0.1, the server also holds ::1 on its port: a browser sent to localhost tries ::1
    first, and another user listening there would answer in its place."""
    srv = start_server(server_env, workdir / "project")
    try:
        assert request(srv.port, "GET", "/api/health", host="::1")[0] == 200
        started = next(line for line in srv.lines if "starting ZOV framework server" in line)
        assert f'bind_addresses=["127.0.0.1:{srv.port}","[::1]:{srv.port}"]' in started, started
        assert json.loads(request(srv.port, "GET", "/api/health")[2])["bindHosts"] == ["127.0.0.1"]
    finally:
        assert srv.stop()[0] == 0


@pytest.mark.skipif(not ipv6_loopback_available(), reason="no IPv6 loopback")
def test_a_port_another_program_holds_on_ipv6_loopback_is_refused(server_env, workdir):
    """A page opened at localhost would go to the other program (::1 first) with the token's cookie, and
    it could relay the proof of a nonce that the server answers at 127.0.0.1: no start."""
    # A port the system gives on ::1 may be another test's on 127.0.0.1: then another is taken.
    for _ in range(10):
        with socket.socket(socket.AF_INET6) as other:
            other.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            other.bind(("::1", 0))
            other.listen()
            port = other.getsockname()[1]
            with pytest.raises(AssertionError) as refused:
                start_server(dict(server_env, ZOV_SERVER_PORT=str(port)), workdir / "project")
        said = str(refused.value)
        if f"failed to bind 127.0.0.1:{port}" not in said:
            break
    assert f"another program holds [::1]:{port}, which localhost also names" in said, said
    assert "Stop that program, or start the server on another port" in said and "Address already in use" in said
    # Nothing of it stays held.
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", port))


NO_IPV6 = "ip link set lo up && sysctl -qw net.ipv6.conf.lo.disable_ipv6=1 && exec \"$@\""


@pytest.mark.skipif(os.geteuid() != 0, reason="a network namespace of its own needs root")
def test_without_ipv6_the_server_starts_and_gives_previews_at_their_address(server_env):
    """In a network namespace whose loopback has no IPv6, no program can hold ::1: the server starts on
    127.0.0.1, says why localhost is not for it, and gives a page at localhost its previews at 127.0.0.1."""
    inside = subprocess.run(["unshare", "-n", "sh", "-c", NO_IPV6, "sh", "/usr/bin/python3",
                             str(Path(__file__).with_name("without_ipv6.py"))],
                            env=dict(server_env, ZOV_SERVER_BIN=str(SERVER_BIN)), capture_output=True, text=True,
                            timeout=120)
    assert inside.returncode == 0, inside.stderr
    seen = json.loads(inside.stdout.splitlines()[-1])
    [warning] = seen["warnings"]
    assert f"address=[::1]:{seen['port']}" in warning and "Cannot assign requested address" in warning, warning
    assert re.fullmatch(r"http://127\.0\.0\.1:\d+", seen["origin"]), seen


HUB_STARTED = re.compile(r"started Velmor native ZEZ bridge host .*upstream_base_url=\"?(http://[0-9.:]+)")


def hub_shell_output(srv, workdir, script):
    """Starts `sh -c script` through the velmor hub of `srv` and returns what it printed."""
    hub = next(HUB_STARTED.search(l).group(1) for l in srv.lines if HUB_STARTED.search(l))
    fingerprint = hashlib.sha256(str((workdir / "project").resolve()).encode()).hexdigest()[:16]
    secret = (workdir / "home" / ".cache" / "framework_shells" / "runtimes" / fingerprint / "secret").read_text()
    token = hmac.new(secret.encode(), b"zez", hashlib.sha256).hexdigest()
    conn = http.client.HTTPConnection(hub.removeprefix("http://"), timeout=10)
    try:
        conn.request("POST", "/api/framework_shells",
                     body=json.dumps({"command": ["sh", "-c", script], "backend": "proc"}),
                     headers={"Content-Type": "application/json", "x-framework-key": token})
        resp = conn.getresponse()
        reply = json.loads(resp.read())
    finally:
        conn.close()
    assert resp.status == 200, reply
    log = Path(reply["data"]["stdout_log"])
    deadline = time.monotonic() + 10
    while not (log.exists() and log.read_text().endswith("\n.\n")):
        assert time.monotonic() < deadline, "the shell printed nothing"
        time.sleep(0.05)
    return log.read_text().removesuffix(".\n"), hub


def test_children_see_the_bound_port(server_env, workdir):
    # Port 0 (the fixture's), and framework URLs inherited from the server's own environment.
    server_env["ZV_FRAMEWORK_URL"] = "http://inherited.example:1"
    server_env["FRAMEWORK_SHELLS_ZEZ_SOCKETIO_URL"] = "http://inherited.example:2"
    srv = start_server(server_env, workdir / "project")
    try:
        out, hub = hub_shell_output(
            srv, workdir, 'printf "%s\\n%s\\n.\\n" "$FRAMEWORK_SHELLS_ZEZ_SOCKETIO_URL" "$ZV_FRAMEWORK_URL"')
    finally:
        assert srv.stop()[0] == 0
    socketio_url, framework_url = out.splitlines()
    assert srv.port != 0
    assert socketio_url == f"http://127.0.0.1:{srv.port}"
    # The hub hands the shells it starts its own URL.
    assert framework_url == hub


@pytest.mark.parametrize("method, path, status", [
    ("GET", "/nowhere", 404),
    ("GET", "/api/health/", 404),
    ("POST", "/api/health", 405),
    ("PUT", "/api/state", 405),
    ("DELETE", "/api/bookmarks", 405),
])
def test_routing_statuses(server, method, path, status):
    got, _, body = request(server.port, method, path, headers={"Content-Length": "0"})
    assert got == status
    assert body == b""


def test_head_health_has_headers_and_no_body(server):
    get_status, get_headers, get_body = request(server.port, "GET", "/api/health")
    status, headers, body = request(server.port, "HEAD", "/api/health")
    assert status == 200 and body == b""
    assert headers["Content-Length"] == str(len(get_body))


HOST_REFUSED = b'{"error":"Host not allowed","ok":false}'
ORIGIN_REFUSED = b'{"error":"Cross-origin request refused","ok":false}'


@pytest.mark.parametrize("host, allowed", [
    ("127.0.0.1", True),
    ("127.0.0.1:9", True),
    ("localhost", True),
    ("LocalHost:8080", True),
    ("[::1]:80", True),
    ("10.1.2.3", True),
    ("evil.example", False),
    ("localhost.evil.example", False),
    ("127.0.0.1.nip.io", False),
    ("dev.example:3000", True),  # listed in ZOV_SERVER_ALLOWED_HOSTS
    ("[evil.example]", False),
])
def test_host_header_rule(host, allowed, server_env, workdir):
    server_env["ZOV_SERVER_ALLOWED_HOSTS"] = "Dev.Example, other.example"
    srv = start_server(server_env, workdir / "project")
    try:
        status, _, body = request(srv.port, "GET", "/api/health", headers={"Host": host})
        if allowed:
            assert status == 200
        else:
            assert (status, body) == (403, HOST_REFUSED)
    finally:
        srv.stop()


def origin_cases(port):
    upgrade = {"Connection": "Upgrade", "Upgrade": "websocket"}
    return [
        ("POST", f"http://127.0.0.1:{port}", {}, True),
        ("POST", f"http://localhost:{port}", {}, True),
        ("POST", f"http://[::1]:{port}", {}, True),
        ("POST", "http://evil.example", {}, False),
        ("POST", f"http://evil.example:{port}", {}, False),
        ("POST", "http://127.0.0.1:1", {}, False),
        ("POST", f"https://127.0.0.1:{port}", {}, False),
        ("POST", "null", {}, False),
        # A page served from another address on the same port is not this server.
        ("POST", f"http://203.0.113.5:{port}", {}, False),
        ("GET", f"http://203.0.113.5:{port}", upgrade, False),
        # Same origin: the request names the server by an address and the page came from there.
        ("POST", f"http://10.1.2.3:{port}", {"Host": f"10.1.2.3:{port}"}, True),
        ("POST", f"http://10.1.2.3:{port}", {"Host": f"10.1.2.4:{port}"}, False),
        ("DELETE", "http://evil.example", {}, False),
        ("GET", "http://evil.example", {}, True),
        ("GET", "http://evil.example", upgrade, False),
        ("GET", f"http://127.0.0.1:{port}", upgrade, True),
    ]


def test_origin_rule(server):
    for method, origin, extra, allowed in origin_cases(server.port):
        headers = {"Origin": origin, "Content-Length": "0", **extra}
        status, _, body = request(server.port, method, "/api/state", headers=headers)
        if allowed:
            assert status != 403, (method, origin, extra)
        else:
            assert (status, body) == (403, ORIGIN_REFUSED), (method, origin, extra)


def raw_exchange(port, data):
    """Sends `data` as it is and reads the answer until the server closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(data)
        chunks = []
        while chunk := sock.recv(65536):
            chunks.append(chunk)
    return b"".join(chunks)


@pytest.mark.parametrize("head", [
    b"GET /api/health HTTP/1.1\r\nConnection: close\r\n\r\n",
    b"GET /api/health HTTP/1.0\r\n\r\n",
    b"POST /api/state HTTP/1.1\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
])
def test_request_without_host_is_refused(server, head):
    answer = raw_exchange(server.port, head)
    assert answer.split(b"\r\n", 1)[0].endswith(b" 403 Forbidden"), answer
    assert answer.endswith(b"\r\n\r\n" + HOST_REFUSED)
    server.stop()
    assert any("blocked framework request for a host name the server does not serve" in l for l in server.lines)


def test_a_log_longer_than_a_pipe_holds_leaves_the_server_answering(server):
    # Every refusal logs a line: together far more than an unread pipe buffer holds (64 KiB).
    refused = b"GET /api/health HTTP/1.1\r\nConnection: close\r\n\r\n"
    for _ in range(1000):
        assert raw_exchange(server.port, refused).endswith(b"\r\n\r\n" + HOST_REFUSED)
    assert request(server.port, "GET", "/api/health")[0] == 200
    server.stop()
    logged = [l for l in server.lines if "blocked framework request for a host name the server does not serve" in l]
    assert len(logged) == 1000
    assert sum(len(l) + 1 for l in logged) > 65536


LOG_LINE = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (trace  |debug  |info   |warning|error  ) [\w:]+: \S")
DROPPED_LINE = re.compile(r" warning zov_core: (\d+) log lines dropped: the console was not being read$")
REQUEST_LINE = re.compile(r" zov_server: (started|finished) processing request ")


def pipelined_health(port, count):
    """Sends `count` health requests on one connection without waiting; the number of 200 answers."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        heads = b"".join(b"GET /api/health?n=%d HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % i for i in range(count - 1))
        heads += b"GET /api/health?n=%d HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" % (count - 1)
        sender = threading.Thread(target=sock.sendall, args=(heads,), daemon=True)
        sender.start()
        chunks = []
        while chunk := sock.recv(1 << 20):
            chunks.append(chunk)
        sender.join()
    return b"".join(chunks).count(b"HTTP/1.1 200 ")


def wait_for_line(server, pattern):
    deadline = time.monotonic() + 30
    looked = 0
    while time.monotonic() < deadline:
        lines = server.lines[looked:]
        if any(re.search(pattern, line) for line in lines):
            return
        looked += len(lines)
        time.sleep(0.05)
    raise AssertionError(f"no log line matching {pattern!r}")


def test_a_console_nobody_reads_costs_log_lines_not_answers(server_env, workdir):
    # Two debug lines per request: far more than the pipe and the log's own buffer hold.
    server_env["SPDLOG_LEVEL"] = "zov_server=debug"
    srv = start_server(server_env, workdir / "project")
    count = 40000
    try:
        with srv.stdout_unread():
            assert pipelined_health(srv.port, count) == count
            assert request(srv.port, "GET", "/api/health")[0] == 200
        wait_for_line(srv, DROPPED_LINE)
        assert request(srv.port, "GET", "/api/health?n=after")[0] == 200
        wait_for_line(srv, r'uri="/api/health\?n=after"')
    finally:
        code, err = srv.stop()
    assert code == 0, err
    # Every line is a whole log line, but the URL the server prints for the person who started it.
    lines = [line for line in srv.lines if line != f"Open {srv.printed_url} in a browser"]
    torn = [line for line in lines if not LOG_LINE.match(line)]
    assert not torn, torn[:5]
    notices = [i for i, line in enumerate(lines) if DROPPED_LINE.search(line)]
    assert notices
    after = next(i for i, line in enumerate(lines) if 'uri="/api/health?n=after"' in line)
    assert notices[-1] < after
    # The flood's requests in order; every request line not written is counted by a notice: the
    # flood's and the health request's, two lines each.
    flood = [int(m.group(1)) for m in (re.search(r'uri="/api/health\?n=(\d+)"', l) for l in lines) if m]
    assert flood == sorted(set(flood)) and 0 < len(flood) < count
    written = sum(1 for line in lines[:after] if REQUEST_LINE.search(line))
    dropped = sum(int(DROPPED_LINE.search(lines[i]).group(1)) for i in notices)
    assert dropped == 2 * (count + 1) - written


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_signal_stops_with_status_0(sig, server):
    started = time.monotonic()
    code, err = server.stop(sig)
    assert code == 0, err
    assert time.monotonic() - started < 10
    assert sum("ZOV framework server shutdown signal received" in l for l in server.lines) == 1
    assert any("Velmor native ZEZ shutdown tree completed" in l for l in server.lines)


def test_stop_deadline_with_a_request_in_flight(server):
    # Headers promise a body that never comes: the request stays open past the 10 s limit.
    sock = socket.create_connection(("127.0.0.1", server.port))
    try:
        sock.sendall(b"POST /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\npartial")
        time.sleep(0.3)
        started = time.monotonic()
        code, err = server.stop(timeout=30)
        assert code == 0, err
        assert 9 < time.monotonic() - started < 20
        assert any("HTTP server graceful shutdown timed out" in l for l in server.lines)
    finally:
        sock.close()


def test_port_in_use_on_second_bind_address(server_env, workdir):
    blocker = socket.socket()
    blocker.bind(("127.0.0.2", 0))
    blocker.listen()
    port = blocker.getsockname()[1]
    try:
        server_env["ZOV_SERVER_PORT"] = str(port)
        server_env["ZOV_SERVER_BIND_HOSTS"] = '["127.0.0.1", "127.0.0.2"]'
        out = run_cli([], server_env, workdir / "project")
    finally:
        blocker.close()
    assert out.returncode == 1
    assert out.stderr == (f"Error: failed to bind 127.0.0.2:{port}\n\nCaused by:\n"
                          "    Address already in use (os error 98)\n")
    assert "started Velmor native ZEZ bridge host" not in out.stdout
