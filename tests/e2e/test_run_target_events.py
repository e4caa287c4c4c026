"""Run-target events through the server process: registrations a worker makes through its pipe reach
/api/run-targets/events as one changed event each, renewals included; a release that removes
nothing, a tunnel and a list publish nothing; the server's stop ends the stream."""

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
