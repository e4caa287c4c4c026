"""The connection token of the test run: every server the tests start takes it, and every client the
tests use carries it, so a test needs no token handling of its own.

`install()` (conftest and the shared socket.io client, sio_client.py, call it, so also the Python
processes the tests start that use them) makes requests, http.client and
websocket-client (and through them python-socketio, both transports) send
`Authorization: Bearer <TOKEN>` to the servers and standalone workers the tests started (`admit`
names their ports; Python processes the tests start inherit them), unless the request names its own
Authorization; so does the first HTTP/1 request written on a socket from `socket.create_connection` to
such a port. Node processes the tests start
load `client_token.cjs` through NODE_OPTIONS and do the same for node's HTTP and fetch; chromium
contexts from `browser/chromium.mjs` send it as well (those two to any address). Standalone workers
take the same value as their own token (`worker_support.worker_env`).

`without_token()` turns all of it off for a block, for the refusals a test checks; a test writing raw
requests on a socket adds the header with `authorized()`."""

import contextlib
import http.client
import os
import re
import secrets
import socket
import urllib.parse
from pathlib import Path

import requests
import websocket

TOKEN = os.environ.setdefault("ZOV_E2E_TOKEN", secrets.token_hex(32))
NO_TOKEN_VAR = "ZOV_E2E_NO_TOKEN"  # set: no client carries the token
PORTS_VAR = "ZOV_E2E_TOKEN_PORTS"  # the admitted ports, for the Python processes the tests start
NODE_HOOK = Path(__file__).resolve().parent / "client_token.cjs"

_ports = {int(port) for port in os.environ.get(PORTS_VAR, "").split(",") if port}
_owners = {}  # port: the process of this one that listens there
_off = 0
_installed = False


def bearer():
    return "Bearer " + TOKEN


def authorized(request):
    """The bytes of an HTTP/1 request (as a raw socket sends them) with the token's header after the
    request line."""
    line_end = request.index(b"\r\n") + 2
    return request[:line_end] + b"Authorization: " + bearer().encode() + b"\r\n" + request[line_end:]


def admit(port, owner=None):
    """Requests to this loopback port carry the token from now on, or as long as `owner` (the
    `Popen` listening there) runs: once it has ended, the port may be another program's. Only the
    ports of those still running are handed on, which also keeps a browser context's cookies (one
    per port, all on the one host, of which chromium keeps some 180) to those it may need."""
    _ports.add(int(port))
    if owner is not None:
        _owners[int(port)] = owner
    for each, running in list(_owners.items()):
        if running.poll() is not None:
            _forget(each)
    _hand_on()


def _forget(port):
    _ports.discard(port)
    del _owners[port]


def _hand_on():
    """The admitted ports, for the processes started from now on."""
    os.environ[PORTS_VAR] = ",".join(str(each) for each in sorted(_ports))


def _admitted(port):
    owner = _owners.get(port)
    if owner is not None and owner.poll() is not None:
        _forget(port)
        _hand_on()
    return port in _ports


@contextlib.contextmanager
def without_token():
    """No client of this process (nor node or chromium started meanwhile) carries the token in the block."""
    global _off
    _off += 1
    os.environ[NO_TOKEN_VAR] = "1"
    try:
        yield
    finally:
        _off -= 1
        if _off == 0:
            os.environ.pop(NO_TOKEN_VAR, None)


def _wanted(host, port):
    return NO_TOKEN_VAR not in os.environ and host in ("127.0.0.1", "localhost") and _admitted(port)


def _wanted_url(url):
    parts = urllib.parse.urlsplit(url)
    try:
        return _wanted(parts.hostname, parts.port)
    except ValueError:
        return False


def _names(headers):
    if headers is None:
        return set()
    if isinstance(headers, dict):
        return {str(name).lower() for name in headers}
    return {str(line).split(":", 1)[0].strip().lower() for line in headers}


def _with_bearer(headers):
    """`headers` (a dict or "Name: value" lines) with the token, unless they name an Authorization."""
    if "authorization" in _names(headers):
        return headers
    if headers is None:
        return {"Authorization": bearer()}
    if isinstance(headers, dict):
        return {**headers, "Authorization": bearer()}
    return [*headers, "Authorization: " + bearer()]


_REQUEST_LINE = re.compile(rb"^[A-Z]+ \S+ HTTP/1\.[01]\r\n")


class _TokenSocket(socket.socket):
    """A raw socket whose first HTTP/1 request gets the token's header, unless it names an Authorization."""

    _first = True

    def _first_request(self, data):
        """The bytes to send instead of the first `data`, or None to send it as it is."""
        if not self._first:
            return None
        self._first = False
        data = bytes(data)
        head = data[:data.find(b"\r\n\r\n") + 4]
        if not _REQUEST_LINE.match(head) or b"\r\nauthorization:" in head.lower():
            return None
        return authorized(data)

    def sendall(self, data, *args):
        changed = self._first_request(data)
        return super().sendall(data if changed is None else changed, *args)

    def send(self, data, *args):
        changed = self._first_request(data)
        if changed is None:
            return super().send(data, *args)
        super().sendall(changed, *args)
        return len(data)


def install():
    global _installed
    if _installed:
        return
    _installed = True
    session_request = requests.Session.request

    def request_with_token(self, method, url, *args, **kwargs):
        # A session's own Authorization, or None given to drop it, wins.
        if _wanted_url(url) and "authorization" not in _names(self.headers):
            kwargs["headers"] = _with_bearer(kwargs.get("headers"))
        return session_request(self, method, url, *args, **kwargs)

    requests.Session.request = request_with_token

    stdlib_request = http.client.HTTPConnection.request

    def connection_request(self, method, url, body=None, headers={}, *, encode_chunked=False):
        # urllib3 (under requests) goes through here too, with what the session decided.
        if type(self).__module__ == "http.client" and _wanted(self.host, self.port):
            headers = _with_bearer(headers)
        return stdlib_request(self, method, url, body, headers, encode_chunked=encode_chunked)

    http.client.HTTPConnection.request = connection_request

    create_connection = websocket.create_connection

    def create_connection_with_token(url, timeout=None, **options):
        if _wanted_url(url):
            options["header"] = _with_bearer(options.get("header"))
        return create_connection(url, timeout, **options)

    websocket.create_connection = create_connection_with_token

    open_socket = socket.create_connection

    def open_socket_with_token(address, *args, **kwargs):
        sock = open_socket(address, *args, **kwargs)
        if not _wanted(address[0], address[1]):
            return sock
        timeout = sock.gettimeout()
        wrapped = _TokenSocket(sock.family, sock.type, sock.proto, fileno=sock.detach())
        wrapped.settimeout(timeout)
        return wrapped

    socket.create_connection = open_socket_with_token

    node_options = os.environ.get("NODE_OPTIONS", "")
    if str(NODE_HOOK) not in node_options:
        os.environ["NODE_OPTIONS"] = f"{node_options} --require {NODE_HOOK}".strip()
