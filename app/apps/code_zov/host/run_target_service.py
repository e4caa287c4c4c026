"""The app's client of the server's run-target service (pipe node 2400), and the run-target routes as
the UI sees them: the server's route projection, fetched and handed to one registered emitter under
one lock, so a snapshot and a change never cross."""

import asyncio
from collections.abc import Awaitable, Callable
from typing import Any

from app.libs import pipe_runtime

RUN_TARGET_NID = 2400
RUN_TARGET_NAME = "service.runTarget"
RUN_PROFILES_ORIGIN = "code_zov.run_profiles"
RELEASE_TIMEOUT_SECONDS = 5.0
RUN_TARGET_ROUTES_LIST_METHOD = "runTarget.routes.list"
RUN_TARGET_ROUTE_PROJECTION_DTO = "RunTargetRouteProjection"

RouteEmitter = Callable[[dict[str, Any]], Awaitable[Any]]

_routes_emitter: RouteEmitter | None = None
_projection_lock = asyncio.Lock()


async def release_run_target_route(*, owner_id: str, shell_id: str | None = None, ticket: str | None = None) -> bool:
    """Releases the routes the owner registered; pipe errors and time-outs reach the caller."""
    params: dict[str, Any] = {"ownerId": owner_id}
    if shell_id:
        params["shellId"] = shell_id
    if ticket:
        params["ticket"] = ticket
    reply = await pipe_runtime.call_async("runTarget.route.release", params, target_nid=RUN_TARGET_NID,
                                          target_name=RUN_TARGET_NAME, origin_name=RUN_PROFILES_ORIGIN,
                                          timeout_seconds=RELEASE_TIMEOUT_SECONDS)
    return isinstance(reply, dict) and reply.get("released") is True


def set_run_target_routes_emitter(emitter: RouteEmitter | None) -> None:
    global _routes_emitter
    _routes_emitter = emitter


def _validated_projection(value: Any) -> dict[str, Any]:
    if not isinstance(value, dict):
        raise ValueError("run-target route projection must be a JSON object")
    if value.get("dto") != RUN_TARGET_ROUTE_PROJECTION_DTO or value.get("version") != 1:
        raise ValueError("run-target route projection has an unknown dto or version")
    if not isinstance(value.get("groups"), list):
        raise ValueError("run-target route projection has no groups array")
    return value


async def emit_run_target_routes_snapshot(emitter: RouteEmitter) -> None:
    async with _projection_lock:
        projection = _validated_projection(await pipe_runtime.call_async(RUN_TARGET_ROUTES_LIST_METHOD, {}))
        await emitter(projection)


async def publish_run_target_routes() -> None:
    """Announces the current routes through the registered emitter; best effort."""
    emitter = _routes_emitter
    if emitter is None:
        return
    try:
        await emit_run_target_routes_snapshot(emitter)
    except Exception:
        pass
