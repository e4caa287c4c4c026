"""The run-target client against crafted replies: a `call_async` that records each request and
answers what the test gives it, on a real loop; snapshots handed to recording emitters."""

import asyncio

import pytest

from app.apps.code_zov.host import run_target_service as service
from app.apps.code_zov.runner_profiles import RunProfileAdditionalPort
from app.libs import pipe_runtime

T1, T2, T3 = "a" * 64, "b" * 64, "c" * 64


def route(ticket=T1, port=3000, url=None, **extra):
    return {"dto": "RunTargetRoute", "version": 1, "ticket": ticket, "tunnelPath": f"/api/run-targets/{ticket}/tunnel",
            "preferredPort": port, "originalUrl": url or f"http://127.0.0.1:{port}/", **extra}


def route_set(primary=None, additional=(), relay=T1, owner="o", shell="s"):
    return {"dto": "RunTargetRouteSet", "version": 1, "ownerId": owner, "shellId": shell, "relayGroupId": relay,
            "primary": primary or route(), "additional": list(additional)}


def listing(*groups):
    return {"dto": "RunTargetRouteProjection", "version": 1, "groups": list(groups)}


class Pipe:
    def __init__(self, monkeypatch, *replies):
        self.replies = list(replies)
        self.requests = []
        monkeypatch.setattr(pipe_runtime, "call_async", self.call_async)

    async def call_async(self, method, params, **options):
        self.requests.append((method, params, options))
        reply = self.replies.pop(0)
        if isinstance(reply, BaseException):
            raise reply
        return reply


@pytest.fixture(autouse=True)
def no_emitter(monkeypatch):
    # an asyncio lock that once waited belongs to that test's loop
    monkeypatch.setattr(service, "_run_target_routes_projection_lock", asyncio.Lock())
    monkeypatch.setattr(service, "_run_target_routes_emitter", None)  # the UI namespace's own comes back after


def test_register_one_route(domain, monkeypatch):
    upper = "A" * 64
    pipe = Pipe(monkeypatch, route(upper))
    assert domain.run(service.register_run_target_route(owner_id="o", shell_id="s", port=3000))["ticket"] == upper
    assert pipe.requests == [("runTarget.route.register",
                              {"ownerId": "o", "shellId": "s", "port": 3000, "originalUrl": "http://127.0.0.1:3000/"},
                              {"target_nid": 2400, "target_name": "service.runTarget",
                               "origin_name": "code_zov.run_profiles", "timeout_seconds": 5.0})]
    for bad in (route(port=3001), {**route(), "tunnelPath": "/x"}, [], {**route(), "dto": "x"}):
        Pipe(monkeypatch, bad)
        with pytest.raises(RuntimeError, match="^Tarnik run-target service returned an invalid route$"):
            domain.run(service.register_run_target_route(owner_id="o", shell_id="s", port=3000))


HMR = RunProfileAdditionalPort(port=24678, label="Vite / HMR")
API = RunProfileAdditionalPort(port=5000, label="api")


@pytest.mark.parametrize("reply, message", [
    (route_set(additional=[route(T2, 24678, label="Vite / HMR"), route(T3, 5000, label="api")]), None),
    (route_set(additional=[route(T3, 5000, label="api"), route(T2, 24678, label="Vite / HMR")]),
     "returned an invalid original URL"),
    (route_set(additional=[route(T2, 24678, label="Vite / HMR")]), "returned incomplete auxiliary routes"),
    (route_set(additional=[route(T2, 24678, label="HMR"), route(T3, 5000, label="api")]),
     "returned a mismatched route label"),
    (route_set(relay=T2, additional=[route(T2, 24678, label="Vite / HMR"), route(T3, 5000, label="api")]),
     "returned an invalid relay group"),
    (route_set(owner="other"), "returned mismatched route ownership"),
    ({**route_set(), "version": 2}, "returned an invalid route set"),
    (route_set(primary=route("A" * 64)), "returned an invalid route"),
    (route_set(primary=route(url="http://localhost:3000/")), "returned an invalid original URL"),
])
def test_register_a_route_set(domain, monkeypatch, reply, message):
    pipe = Pipe(monkeypatch, reply)
    call = service.register_run_target_routes(owner_id="o", shell_id="s", primary_port=3000,
                                              primary_url="http://127.0.0.1:3000", additional_ports=[HMR, API])
    if message is None:
        built = domain.run(call)
        assert list(built) == ["dto", "version", "ownerId", "shellId", "relayGroupId", "primary", "additional"]
        assert [r["preferredPort"] for r in built["additional"]] == [24678, 5000]
        assert pipe.requests[0][1]["additionalPorts"] == [
            {"port": 24678, "label": "Vite / HMR", "originalUrl": "http://127.0.0.1:24678/"},
            {"port": 5000, "label": "api", "originalUrl": "http://127.0.0.1:5000/"}]
    else:
        with pytest.raises(RuntimeError, match=f"^Tarnik run-target service {message}$"):
            domain.run(call)


@pytest.mark.parametrize("additional", [None, [], "x"])
def test_a_set_without_auxiliaries(domain, monkeypatch, additional):
    reply = route_set()
    reply["additional"] = additional
    Pipe(monkeypatch, reply)
    assert domain.run(service.register_run_target_routes(owner_id="o", shell_id="s", primary_port=3000,
                                                         primary_url="http://127.0.0.1:3000/",
                                                         additional_ports=[]))["additional"] == []


@pytest.mark.parametrize("primary, ok", [
    (route(port=80, url="http://127.0.0.1/"), True), (route(port=81, url="http://127.0.0.1/"), False),
    (route(url="http://[::1]:3000/"), True), (route(url="http://u@127.0.0.1:3000/"), False),
    (route(url="https://127.0.0.1:3000/"), False), (route(url="HTTP://LOCALHOST:3000"), True),
    (route(url="http://example.com:3000/"), False)])
def test_listing_urls(domain, monkeypatch, primary, ok):
    Pipe(monkeypatch, listing(route_set(primary=primary, relay=primary["ticket"])))
    if ok:
        assert domain.run(service.list_run_target_routes())["groups"][0]["primary"] == primary
    else:
        with pytest.raises(RuntimeError, match="^Tarnik run-target service returned an invalid original URL$"):
            domain.run(service.list_run_target_routes())


def auxiliaries(count, label="x"):
    return [route(f"{n + 2:064x}", 4000 + n, label=label) for n in range(count)]


@pytest.mark.parametrize("reply, message", [
    (listing(route_set(additional=auxiliaries(8))), None),
    (listing(route_set(additional=auxiliaries(9))), "returned invalid auxiliary routes"),
    (listing(route_set(additional=auxiliaries(1, label=" "))), "returned an unlabeled auxiliary route"),
    (listing(route_set(relay=T2)), "returned invalid route ownership"),
    (listing(route_set(shell=" ")), "returned invalid route ownership"),
    (listing(route_set(primary=route("A" * 64), relay="A" * 64)), "returned an invalid route"),
    ({"dto": "RunTargetRouteProjection", "version": 1, "groups": {}}, "returned invalid route groups"),
    ({"dto": "RunTargetRouteProjection", "version": 2, "groups": []}, "returned an invalid route projection"),
])
def test_listing(domain, monkeypatch, reply, message):
    Pipe(monkeypatch, reply)
    if message is None:
        built = domain.run(service.list_run_target_routes())
        assert list(built) == ["dto", "version", "groups"] and len(built["groups"][0]["additional"]) == 8
    else:
        with pytest.raises(RuntimeError, match=f"^Tarnik run-target service {message}$"):
            domain.run(service.list_run_target_routes())


@pytest.mark.parametrize("reply, released", [({"released": True}, True), ({"released": 1}, False),
                                             ({"released": "true"}, False), ("x", False)])
def test_release(domain, monkeypatch, reply, released):
    pipe = Pipe(monkeypatch, reply, listing())
    snapshots = []

    async def emitter(projection):
        snapshots.append(projection)

    service.set_run_target_routes_emitter(emitter)
    assert domain.run(service.release_run_target_route(owner_id="o", shell_id="", ticket="")) is released
    assert pipe.requests[0][1] == {"ownerId": "o"} and snapshots == [listing()]


def test_publications_without_and_with_a_raising_emitter(domain, monkeypatch):
    Pipe(monkeypatch, {"released": True})
    assert domain.run(service.release_run_target_route(owner_id="o", shell_id="s", ticket=T1)) is True

    async def raising(projection):
        raise RuntimeError("gone")

    service.set_run_target_routes_emitter(raising)
    pipe = Pipe(monkeypatch, {"released": False}, listing())
    assert domain.run(service.release_run_target_route(owner_id="o", shell_id="s", ticket=T1)) is False
    assert pipe.requests[0][1] == {"ownerId": "o", "shellId": "s", "ticket": T1}


def test_two_publications_in_order(domain, monkeypatch):
    first, second = listing(route_set()), listing()
    Pipe(monkeypatch, first, second)
    seen = []

    async def emitter(projection):
        seen.append(projection)
        await asyncio.sleep(0.01)
        seen.append("done")

    service.set_run_target_routes_emitter(emitter)

    async def both():
        await asyncio.gather(service._publish_run_target_routes_best_effort(),
                             service._publish_run_target_routes_best_effort())

    domain.run(both())
    assert seen == [listing(route_set()), "done", listing(), "done"]
