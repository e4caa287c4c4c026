"""The app's client of the server's run-target service (pipe node 2400)."""

from typing import Any

from app.libs import pipe_runtime

RUN_TARGET_NID = 2400
RUN_TARGET_NAME = "service.runTarget"
RUN_PROFILES_ORIGIN = "code_zov.run_profiles"
RELEASE_TIMEOUT_SECONDS = 5.0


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
