"""The one request path to the server's git service, its diagnostic line and job operation ids.

Every request that can change a repository marks its root's snapshot dirty once it returned or
failed: a change whose reply timed out may still land."""

import uuid
from collections.abc import Mapping
from typing import Any

from app.apps.code_zov.worker_services.git_service.records import Root
from app.apps.code_zov.worker_services.git_service.snapshot_cache import _mark_key, _snapshot_cache_key
from app.libs import pipe_runtime
from app.libs.log_lines import trace_line

GIT_SERVICE_NID = 2200
GIT_SERVICE_NAME = "service.git"
GIT_ORIGIN_NAME = "code_zov.git"
LOG_PREFIX = "[worker_git_service] "

_CHANGING_METHODS = frozenset({
    "git.branchCheckout", "git.branchCreate", "git.remoteAdd", "git.fetch", "git.stage", "git.unstage",
    "git.commit", "git.resetHard", "git.init", "git.push", "git.pull", "git.restore",
})


def _git_log(message: str) -> None:
    """One trace line on standard error (see log_lines). A line that cannot be written is lost: the
    request it tells of has been sent or answered either way."""
    try:
        trace_line(LOG_PREFIX + message, stderr=True)
    except (OSError, ValueError):
        pass


def new_git_job_op_id(job_type: str) -> str:
    prefix = job_type.strip().replace(".", "_") or "git_job"
    return f"{prefix}-{uuid.uuid4().hex[:12]}"


def _call_git_provider(method: str, project_root: Root, params: Mapping[str, Any], *,
                       op_id: str | None = None, timeout_seconds: float | None = None) -> Any:
    root = _snapshot_cache_key(project_root)
    request: dict[str, Any] = {"root": root}
    request.update(params)
    _git_log(f"{method}.pipe start root={root}")
    try:
        reply = pipe_runtime.call(method, request, target_nid=GIT_SERVICE_NID, target_name=GIT_SERVICE_NAME,
                                  workspace_root=root, origin_name=GIT_ORIGIN_NAME, op_id=op_id,
                                  timeout_seconds=timeout_seconds)
    finally:
        if method in _CHANGING_METHODS:
            _mark_key(root)
    _git_log(f"{method}.pipe ok root={root}")
    return reply
