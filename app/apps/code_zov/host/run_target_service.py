"""The app's client of the server's run-target registry (pipe node 2400): registering a shell's
routes, listing and releasing them, each reply checked field by field; and the route snapshot for
the UI, fetched and handed to one emitter under one lock, so a snapshot and a change never cross."""

import asyncio
import urllib.parse
from collections.abc import Awaitable, Callable, Sequence
from typing import Any

from app.apps.code_zov.runner_profiles import RunProfileAdditionalPort
from app.apps.code_zov.worker_services import run_profile_zez_bridge
from app.libs import pipe_runtime

RUN_TARGET_SERVICE_NID = 2400
RUN_TARGET_SERVICE_NAME = "service.runTarget"
RUN_PROFILES_ORIGIN = "code_zov.run_profiles"
REQUEST_TIMEOUT_SECONDS = 5.0
MAX_AUXILIARY_ROUTES = 8
_HEX = frozenset("0123456789abcdef")
_LOOPBACK_HOSTS = ("127.0.0.1", "::1", "localhost")

JsonMap = dict[str, Any]
RunTargetRoutesEmitter = Callable[[JsonMap], Awaitable[Any]]

_run_target_routes_emitter: RunTargetRoutesEmitter | None = None
_run_target_routes_projection_lock = asyncio.Lock()


def _json_object(value: Any) -> JsonMap:
    return {str(key): item for key, item in value.items()} if isinstance(value, dict) else {}


def _text(value: Any) -> str:
    return value.strip() if isinstance(value, str) else ""


def _loopback_url(port: int) -> str:
    return f"http://127.0.0.1:{port}/"


def _tunnel_path(ticket: str) -> str:
    return f"/api/run-targets/{ticket}/tunnel"


async def _call(method: str, params: JsonMap) -> Any:
    return await pipe_runtime.call_async(method, params, target_nid=RUN_TARGET_SERVICE_NID,
                                         target_name=RUN_TARGET_SERVICE_NAME, origin_name=RUN_PROFILES_ORIGIN,
                                         timeout_seconds=REQUEST_TIMEOUT_SECONDS)


def _normalize_original_url(value: str) -> str:
    parts = urllib.parse.urlsplit(value)
    url = f"{parts.scheme.lower()}://{parts.netloc}{parts.path or '/'}"
    if parts.query:
        url += "?" + parts.query
    if parts.fragment:
        url += "#" + parts.fragment
    return url


def _validated_route(value: Any, *, expected_port: int | None = None, expected_url: str | None = None,
                     require_label: bool = False) -> JsonMap:
    route = _json_object(value)
    ticket, tunnel = _text(route.get("ticket")), _text(route.get("tunnelPath"))
    port = route.get("preferredPort")
    if (route.get("dto") != "RunTargetRoute" or route.get("version") != 1 or len(ticket) != 64
            or not _HEX.issuperset(ticket) or tunnel != _tunnel_path(ticket) or not isinstance(port, int)
            or isinstance(port, bool) or not 1 <= port <= 65535):
        raise RuntimeError("Tarnik run-target service returned an invalid route")
    original = _text(route.get("originalUrl"))
    parts = urllib.parse.urlsplit(original)
    url_port = parts.port or 80
    if (parts.scheme.lower() != "http" or parts.username is not None or parts.password is not None
            or (parts.hostname or "").lower() not in _LOOPBACK_HOSTS or url_port != port
            or (expected_port is not None and port != expected_port)
            or (expected_url is not None and original != _normalize_original_url(expected_url))):
        raise RuntimeError("Tarnik run-target service returned an invalid original URL")
    if require_label and not _text(route.get("label")):
        raise RuntimeError("Tarnik run-target service returned an unlabeled auxiliary route")
    return route


def _route_set(owner_id: str, shell_id: str, relay_group_id: str, primary: JsonMap,
               additional: list[JsonMap]) -> JsonMap:
    return {"dto": "RunTargetRouteSet", "version": 1, "ownerId": owner_id, "shellId": shell_id,
            "relayGroupId": relay_group_id, "primary": primary, "additional": additional}


async def register_run_target_route(*, owner_id: str, shell_id: str, port: int,
                                    original_url: str | None = None) -> JsonMap:
    url = original_url if isinstance(original_url, str) and original_url else _loopback_url(port)
    route = _json_object(await _call("runTarget.route.register",
                                     {"ownerId": owner_id, "shellId": shell_id, "port": port, "originalUrl": url}))
    ticket = _text(route.get("ticket"))
    if (route.get("dto") != "RunTargetRoute" or not ticket or _text(route.get("tunnelPath")) != _tunnel_path(ticket)
            or route.get("preferredPort") != port):
        raise RuntimeError("Tarnik run-target service returned an invalid route")
    await _publish_run_target_routes_best_effort()
    return route


async def register_run_target_routes(*, owner_id: str, shell_id: str, primary_port: int, primary_url: str,
                                     additional_ports: Sequence[RunProfileAdditionalPort]) -> JsonMap:
    requested = [{"port": extra.port, "label": extra.label, "originalUrl": _loopback_url(extra.port)}
                 for extra in additional_ports]
    reply = _json_object(await _call("runTarget.routes.register", {
        "ownerId": owner_id, "shellId": shell_id, "primaryPort": primary_port, "primaryUrl": primary_url,
        "additionalPorts": requested}))
    if reply.get("dto") != "RunTargetRouteSet" or reply.get("version") != 1:
        raise RuntimeError("Tarnik run-target service returned an invalid route set")
    if _text(reply.get("ownerId")) != owner_id or _text(reply.get("shellId")) != shell_id:
        raise RuntimeError("Tarnik run-target service returned mismatched route ownership")
    primary = _validated_route(reply.get("primary"), expected_port=primary_port, expected_url=primary_url)
    returned = reply.get("additional") if isinstance(reply.get("additional"), list) else []
    if len(returned) != len(requested):
        raise RuntimeError("Tarnik run-target service returned incomplete auxiliary routes")
    additional = []
    for wanted, value in zip(requested, returned):
        route = _validated_route(value, expected_port=wanted["port"], expected_url=wanted["originalUrl"])
        if _text(route.get("label")) != wanted["label"]:
            raise RuntimeError("Tarnik run-target service returned a mismatched route label")
        additional.append(route)
    built = _route_set(owner_id, shell_id, _text(reply.get("relayGroupId")), primary, additional)
    if built["relayGroupId"] != _text(primary.get("ticket")):
        raise RuntimeError("Tarnik run-target service returned an invalid relay group")
    await _publish_run_target_routes_best_effort()
    return built


async def list_run_target_routes() -> JsonMap:
    reply = _json_object(await _call("runTarget.routes.list", {}))
    if reply.get("dto") != "RunTargetRouteProjection" or reply.get("version") != 1:
        raise RuntimeError("Tarnik run-target service returned an invalid route projection")
    if not isinstance(reply.get("groups"), list):
        raise RuntimeError("Tarnik run-target service returned invalid route groups")
    groups = []
    for value in reply["groups"]:
        group = _json_object(value)
        owner_id, shell_id = _text(group.get("ownerId")), _text(group.get("shellId"))
        primary = _validated_route(group.get("primary"))
        relay_group_id = _text(group.get("relayGroupId"))
        if not owner_id or not shell_id or relay_group_id != _text(primary.get("ticket")):
            raise RuntimeError("Tarnik run-target service returned invalid route ownership")
        additional = group.get("additional")
        if not isinstance(additional, list) or len(additional) > MAX_AUXILIARY_ROUTES:
            raise RuntimeError("Tarnik run-target service returned invalid auxiliary routes")
        routes = [_validated_route(route, require_label=True) for route in additional]
        groups.append(_route_set(owner_id, shell_id, relay_group_id, primary, routes))
    return {"dto": "RunTargetRouteProjection", "version": 1, "groups": groups}


async def release_run_target_route(*, owner_id: str, shell_id: str | None = None, ticket: str | None = None) -> bool:
    """Releases the routes the owner registered; pipe errors and time-outs reach the caller."""
    params: JsonMap = {"ownerId": owner_id}
    if isinstance(shell_id, str) and shell_id:
        params["shellId"] = shell_id
    if isinstance(ticket, str) and ticket:
        params["ticket"] = ticket
    released = _json_object(await _call("runTarget.route.release", params)).get("released") is True
    await _publish_run_target_routes_best_effort()
    return released


def set_run_target_routes_emitter(emitter: RunTargetRoutesEmitter | None) -> None:
    global _run_target_routes_emitter
    _run_target_routes_emitter = emitter


async def emit_run_target_routes_snapshot(emitter: RunTargetRoutesEmitter) -> None:
    async with _run_target_routes_projection_lock:
        await emitter(await list_run_target_routes())


async def _publish_run_target_routes_best_effort() -> None:
    """Announces the current routes through the installed emitter; best effort."""
    emitter = _run_target_routes_emitter
    if emitter is None:
        return
    try:
        await emit_run_target_routes_snapshot(emitter)
    except Exception:
        pass


run_profile_zez_bridge.set_run_target_route_releaser(release_run_target_route)
