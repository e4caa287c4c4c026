"""Putting files back to their committed content, directly or through a preview the service checks
again when it is applied, and push, pull and clone as cancellable jobs of the service."""

from collections.abc import Mapping
from typing import Any

from app.apps.code_zov.worker_services.git_service.calls import _call_git_provider
from app.apps.code_zov.worker_services.git_service.coercion import (
    _checked_operation,
    _flag,
    _normalized_path,
    _optional_int,
    _optional_str,
    _reply_of,
    _required_string,
    _version,
)
from app.apps.code_zov.worker_services.git_service.mutations import _coerce_mutation
from app.apps.code_zov.worker_services.git_service.records import (
    GitJobCancelResult,
    GitJobStarted,
    GitRestorePreview,
    Root,
)

_PREVIEW_TYPES = (("path", str), ("commit", str), ("state", str), ("staged", bool), ("delete", bool))


def preview_restore(project_root: Root, path: str, commit: str) -> GitRestorePreview:
    reply = _call_git_provider("git.restore.preview", project_root, {"paths": [path], "rev": commit})
    if not isinstance(reply, Mapping):
        raise ValueError("Invalid restore preview")
    if not all(type(reply.get(key)) is kind for key, kind in _PREVIEW_TYPES):
        raise ValueError("Invalid restore preview fields")
    return GitRestorePreview(path=reply["path"], commit=reply["commit"], state=reply["state"],
                             staged=reply["staged"], delete=reply["delete"])


def restore_path(project_root: Root, path: str, commit: str = "HEAD") -> None:
    relative = _normalized_path(path)
    if not relative:
        raise RuntimeError("service.git git.restore requires path")
    if (commit.strip() or "HEAD") != "HEAD":
        raise RuntimeError("service.git git.restore does not support source refs yet")
    reply = _call_git_provider("git.restore", project_root, {"paths": [relative]})
    _coerce_mutation(reply, expected_operation="restore")


def apply_guarded_restore(project_root: Root, preview: GitRestorePreview, *, unstage: bool = False) -> None:
    operation = "unstage" if unstage else "restore"
    params = {"paths": [preview["path"]], "rev": preview["commit"], "expectedRestoreState": preview["state"]}
    _coerce_mutation(_call_git_provider(f"git.{operation}", project_root, params), expected_operation=operation)


def start_push_job(project_root: Root, *, remote: str, branch: str | None, force: bool, op_id: str) -> GitJobStarted:
    return _start_exchange("push", project_root, remote, branch, op_id, unsupported="force" if force else None)


def start_pull_job(project_root: Root, *, remote: str, branch: str | None, rebase: bool, op_id: str) -> GitJobStarted:
    return _start_exchange("pull", project_root, remote, branch, op_id, unsupported="rebase" if rebase else None)


def _start_exchange(operation: str, project_root: Root, remote: str, branch: str | None, op_id: str, *,
                    unsupported: str | None) -> GitJobStarted:
    if unsupported is not None:
        raise RuntimeError(f"service.git git.{operation}.start does not support {unsupported} yet")
    params = {"remote": remote}
    if branch:
        params["branch"] = branch
    return _start_job(operation, project_root, params, op_id)


def start_clone_job(project_root: Root, *, url: str, destination: str, branch: str | None, depth: int | None,
                    op_id: str) -> GitJobStarted:
    params: dict[str, Any] = {"url": url, "destination": destination}
    if branch:
        params["branch"] = branch
    if depth is not None and depth > 0:
        params["depth"] = depth
    return _start_job("clone", project_root, params, op_id)


def _start_job(operation: str, project_root: Root, params: dict[str, Any], op_id: str) -> GitJobStarted:
    reply = _call_git_provider(f"git.{operation}.start", project_root, params, op_id=op_id)
    return _coerce_job_started(reply, expected_operation=operation)


def _coerce_job_started(value: Any, *, expected_operation: str) -> GitJobStarted:
    reply = _reply_of(value, "GitJobStarted", "service.git returned unexpected GitJobStarted DTO")
    _checked_operation(reply, "GitJobStarted", expected_operation)
    version = _version(reply)
    job_id = _required_string(reply.get("jobId"), "service.git returned invalid jobId")
    op_id = _required_string(reply.get("opId"), "service.git returned invalid opId")
    job_type = _required_string(reply.get("type"), "service.git returned invalid job type")
    root = _required_string(reply.get("root"), "service.git returned invalid job root")
    generation = _optional_int(reply.get("projectGeneration"))
    status = _required_string(reply.get("status"), "service.git returned invalid job status")
    message = _required_string(reply.get("message"), "service.git returned invalid job message")
    return GitJobStarted(dto="GitJobStarted", version=version, jobId=job_id, opId=op_id, type=job_type,
                         operation=expected_operation, root=root, projectGeneration=generation, status=status,
                         message=message)


def cancel_git_job(project_root: Root, *, job_id: str, reason: str | None = None) -> GitJobCancelResult:
    key = job_id.strip()
    if not key:
        raise RuntimeError("service.git git.job.cancel requires job id")
    params = {"opId": key}
    if reason:
        params["reason"] = reason
    return _coerce_job_cancel_result(_call_git_provider("git.job.cancel", project_root, params))


def _coerce_job_cancel_result(value: Any) -> GitJobCancelResult:
    reply = _reply_of(value, "GitJobCancelResult", "service.git returned unexpected GitJobCancelResult DTO")
    version = _version(reply)
    job_id = _optional_str(reply.get("jobId")) or ""
    op_id = _optional_str(reply.get("opId")) or ""
    ok = _flag(reply, "ok")
    return GitJobCancelResult(
        dto="GitJobCancelResult", version=version, jobId=job_id, opId=op_id, ok=ok,
        status=_required_string(reply.get("status"), "service.git returned invalid cancel status"),
    )
