"""Run-target events through the server process: registrations a worker makes through its pipe reach
/api/run-targets/events as one changed event each, renewals included; a release that removes
nothing, a tunnel and a list publish nothing; the server's stop ends the stream; a client that
stops reading is resynchronised with a snapshot."""

import json
import socket

import websocket

from apps_support import EventStream
from run_target_support import EchoServer, RunTargetApp, register, request

CHANGED = "run_target_routes_changed"


def route_set(owner, shell, primary, additional=()):
    """The projection's group of a registration, from the pipe replies."""
    return {"dto": "RunTargetRouteSet", "version": 1, "ownerId": owner, "shellId": shell,
            "relayGroupId": primary["ticket"], "primary": primary, "additional": list(additional)}


def projection(*groups):
    return {"dto": "RunTargetRouteProjection", "version": 1, "groups": list(groups)}


def test_one_changed_event_per_registration(server_env, workdir):
    echo = EchoServer()
    tunnel_done = workdir / "tunnel-done"
    other = echo.port % 60000 + 1024  # registered only, never connected
    sends = [
        register("first", echo.port), {"await_ids": ["first"]},
        register("renewal", echo.port), {"await_ids": ["renewal"]},
        {"wait_for": str(tunnel_done)},
        request("nothing", "runTarget.route.release", {"ownerId": "nobody"}), {"await_ids": ["nothing"]},
        request("wrong-ticket", "runTarget.route.release", {"ownerId": "o1", "ticket": "0" * 64}),
        {"await_ids": ["wrong-ticket"]},
        request("set", "runTarget.routes.register", {
            "ownerId": "o2", "shellId": "s2", "primaryPort": echo.port, "primaryUrl": f"http://localhost:{echo.port}",
            "additionalPorts": [{"port": other, "label": " api ", "originalUrl": f"http://[::1]:{other}/"}]}),
        {"await_ids": ["set"]},
        request("release", "runTarget.route.release", {"ownerId": "o1", "shellId": "s1"}), {"await_ids": ["release"]},
        request("list", "runTarget.routes.list", {}), {"await_ids": ["list"]},
        register("last", echo.port, owner="o3", shell="s3"),
    ]
    app = RunTargetApp(server_env, workdir, sends)
    stream = EventStream(app.server, path="/api/run-targets/events")
    try:
        assert stream.headers["Cache-Control"] == "no-store"
        assert stream.next() == ("run_target_routes_snapshot", projection())
        app.start()

        first = app.reply("first")
        assert stream.next() == (CHANGED, projection(route_set("o1", "s1", first)))
        renewal = app.reply("renewal")
        assert renewal["ticket"] == first["ticket"] and renewal["expiresAt"] >= first["expiresAt"]
        assert stream.next() == (CHANGED, projection(route_set("o1", "s1", renewal)))

        # A tunnel renews the route without an event.
        ws = websocket.create_connection(app.tunnel_url(first), timeout=60)
        ws.send_binary(b"ping")
        assert ws.recv() == b"ping"
        ws.close()
        tunnel_done.touch()

        assert app.reply("nothing") == {"dto": "RunTargetReleaseResult", "version": 1, "released": False}
        assert app.reply("wrong-ticket")["released"] is False
        routes = app.reply("set")
        assert routes["additional"][0]["label"] == "api"
        assert routes["additional"][0]["originalUrl"] == f"http://[::1]:{other}/"
        # The next event is the route set's: the two releases and the tunnel published nothing.
        kind, seen = stream.next()
        assert kind == CHANGED
        renewed = seen["groups"][0]["primary"]
        assert renewed["ticket"] == first["ticket"] and renewed["expiresAt"] >= renewal["expiresAt"]
        assert seen == projection(route_set("o1", "s1", renewed), routes)

        assert app.reply("release")["released"] is True
        assert stream.next() == (CHANGED, projection(routes))
        assert app.reply("list") == projection(routes)
        last = app.reply("last")
        assert stream.next() == (CHANGED, projection(routes, route_set("o3", "s3", last)))
        assert app.api.data(app.api.get("/api/run-targets/routes")) == projection(routes, route_set("o3", "s3", last))

        # Stopping the server ends the open stream, so the stop does not wait for it.
        _, err = app.server.stop()
        assert stream.events.get(timeout=30) is None
        assert "graceful shutdown timed out" not in err + "\n".join(app.server.lines)
    finally:
        app.stop()
        stream.close()
        echo.close()


def test_a_client_that_stops_reading_gets_a_snapshot_and_ends_on_the_listed_projection(server_env, workdir):
    # 300 registrations, each of an owner of its own with eight more ports: the projections grow to
    # about 1 MB, far more than the socket buffers and the 64 the stream keeps.
    count = 300
    sends = []
    for i in range(count):
        extra = [{"port": 20000 + j, "label": f"port {j} " + "x" * 40,
                  "originalUrl": f"http://localhost:{20000 + j}/" + "p" * 40} for j in range(1, 9)]
        sends.append(request(f"r{i}", "runTarget.routes.register", {
            "ownerId": f"owner-{i:03}", "shellId": "s", "primaryPort": 20000,
            "primaryUrl": "http://127.0.0.1:20000/", "additionalPorts": extra}))
    app = RunTargetApp(server_env, workdir, sends)
    client = socket.create_connection(("127.0.0.1", app.server.port), timeout=60)
    try:
        client.sendall(b"GET /api/run-targets/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        app.start()
        for i in range(count):  # not reading meanwhile
            app.reply(f"r{i}")
        listed = app.api.data(app.api.get("/api/run-targets/routes"))
        assert len(listed["groups"]) == count

        body = ChunkedEvents(client)
        assert body.next() == ("run_target_routes_snapshot", projection())
        # The changes it kept up with, each one group more, then a fresh snapshot.
        before = []
        while (event := body.next())[0] == CHANGED:
            before.append(len(event[1]["groups"]))
        assert before == list(range(1, len(before) + 1)) and len(before) < count
        # Each time it falls behind (again, when the socket's buffers took more while the
        # registrations went on) it gets the projection of that moment, then the newer ones the
        # stream still held; it ends on the listed projection.
        owners = {group["ownerId"] for group in listed["groups"]}
        after = []
        while True:
            kind, seen = event
            if kind != CHANGED:
                assert {group["ownerId"] for group in seen["groups"]} <= owners
                after = []
            else:
                after.append(len(seen["groups"]))
            if kind == CHANGED and seen == listed:
                break
            event = body.next()
        assert len(after) <= 64 and after == sorted(after) and after[-1] == count
        body.close()
    finally:
        client.close()
        app.stop()


class ChunkedEvents:
    """Server-sent events from a chunked HTTP/1.1 response on a plain socket."""

    def __init__(self, sock):
        self.file = sock.makefile("rb")
        status = self.file.readline()
        assert status.startswith(b"HTTP/1.1 200"), status
        headers = {}
        while (line := self.file.readline()) != b"\r\n":
            name, _, value = line.decode().partition(":")
            headers[name.strip().lower()] = value.strip()
        assert headers["transfer-encoding"] == "chunked"
        self.pending = b""

    def close(self):
        self.file.close()

    def next(self):
        while b"\n\n" not in self.pending:
            size = int(self.file.readline().split(b";")[0], 16)
            assert size > 0, "the stream ended"
            self.pending += self.file.read(size)
            assert self.file.readline() == b"\r\n"
        event, _, self.pending = self.pending.partition(b"\n\n")
        if event.startswith(b":"):
            return self.next()
        name, data = event.decode().split("\n")
        return name.removeprefix("event: "), json.loads(data.removeprefix("data: "))
