"""Payloads that move an editor's view or show it a comparison: jump to a line, the git baseline of
a file and the diff of its draft against the disk. The builders read through the callbacks they are
given and emit nothing."""

import hashlib
import importlib
import time
from collections.abc import Callable, Mapping
from typing import Any

from app.apps.code_zov import draft_diff_helper

JsonMap = dict[str, Any]
ActiveProjectFn = Callable[[], str | None]
NormalizeAbsPathFn = Callable[[str], str | None]
IsUnderProjectFn = Callable[[str, str], bool]
ReadDiskTextFn = Callable[[str], str]
GetCachedDocumentFn = Callable[[str, str], dict[str, Any] | None]
ComputeDraftDiffFn = Callable[[str, str, str], JsonMap]
RecordFileActivityFn = Callable[..., None]

compute_draft_diff: ComputeDraftDiffFn = draft_diff_helper.compute_draft_diff


def _empty_summary() -> JsonMap:
    return {"added": 0, "deleted": 0, "tracked": False}


def _coerce_positive_int(value: Any, *, default: int | None = None) -> int | None:
    if isinstance(value, int):
        return int(value) if value > 0 else default
    if isinstance(value, str) and value and value.isdecimal():
        number = int(value)
        return number if number > 0 else default
    return default


def _coerce_optional_bool(value: Any) -> bool | None:
    return value if value is True or value is False else None


def _require_bool(value: Any, what: str) -> bool:
    if not isinstance(value, bool):
        raise TypeError(f"{what} must be a truth value, not {type(value).__name__}")
    return value


def _active_project_or_raise(active_project: ActiveProjectFn) -> str:
    project = active_project()
    if project is not None and not isinstance(project, str):
        raise TypeError(f"the active project must be text, not {type(project).__name__}")
    if not project:
        raise ValueError("no_active_project")
    return project


def _path_text(params: Mapping[str, Any]) -> str:
    raw = params.get("path")
    return str(raw) if raw else ""


def _resolve_required_path(params: Mapping[str, Any], *, project: str, normalize_abs_path: NormalizeAbsPathFn,
                           is_under_project: IsUnderProjectFn) -> str:
    abs_path = normalize_abs_path(_path_text(params))
    if not abs_path:
        raise ValueError("missing_path")
    if not _require_bool(is_under_project(project, abs_path), "the containment answer"):
        raise PermissionError("outside_project")
    return abs_path


def build_editor_jump_to_line_payload(params: Mapping[str, Any], *, source_client: str,
                                      active_project: ActiveProjectFn, normalize_abs_path: NormalizeAbsPathFn,
                                      is_under_project: IsUnderProjectFn,
                                      record_file_activity: RecordFileActivityFn) -> JsonMap:
    line = _coerce_positive_int(params.get("line"))
    if line is None:
        raise ValueError("missing_line")
    column = _coerce_positive_int(params.get("column"), default=1) or 1
    scroll_y = params.get("scroll_y") or params.get("scrollY")
    focus = _coerce_optional_bool(params.get("focus"))
    scroll_to_top = _coerce_optional_bool(params["scroll_to_top"] if "scroll_to_top" in params
                                          else params.get("scrollToTop"))
    abs_path: str | None = None
    try:
        project = active_project()
        raw = _path_text(params)
        candidate = normalize_abs_path(raw) if raw else None
        if isinstance(project, str) and project and isinstance(candidate, str) and candidate \
                and is_under_project(project, candidate) is True:
            record_file_activity(project, candidate, scroll_line=float(line))
            abs_path = candidate
    except Exception:
        abs_path = None
    payload: JsonMap = {"line": line, "column": column, "scroll_y": scroll_y if isinstance(scroll_y, str) else None,
                        "focus": focus, "scroll_to_top": scroll_to_top, "source_client": source_client}
    if abs_path:
        payload["path"] = abs_path
    return payload


def build_editor_git_baselines_payload(params: Mapping[str, Any], *, source_client: str,
                                       active_project: ActiveProjectFn, normalize_abs_path: NormalizeAbsPathFn,
                                       is_under_project: IsUnderProjectFn, read_disk_text: ReadDiskTextFn) -> JsonMap:
    project = _active_project_or_raise(active_project)
    abs_path = _resolve_required_path(params, project=project, normalize_abs_path=normalize_abs_path,
                                      is_under_project=is_under_project)
    # Looked up on every call, so the comparison module may be replaced or loaded late.
    selected_baseline = importlib.import_module("app.apps.code_zov.comparison_backend").selected_baseline
    baseline = selected_baseline(project, abs_path, read_disk_text)
    if not isinstance(baseline, Mapping):
        raise TypeError(f"a baseline must be a mapping, not {type(baseline).__name__}")
    payload = dict(baseline)
    payload["source_client"] = source_client
    return payload


def build_editor_draft_diff_payload(params: Mapping[str, Any], *, source_client: str,
                                    active_project: ActiveProjectFn, normalize_abs_path: NormalizeAbsPathFn,
                                    is_under_project: IsUnderProjectFn, read_disk_text: ReadDiskTextFn,
                                    get_cached_document: GetCachedDocumentFn) -> JsonMap:
    started = time.time()
    raw_id = params.get("requestId") or params.get("request_id")
    request_id = raw_id if isinstance(raw_id, str) and raw_id else None
    project = _active_project_or_raise(active_project)
    abs_path = _resolve_required_path(params, project=project, normalize_abs_path=normalize_abs_path,
                                      is_under_project=is_under_project)

    def ms() -> int:
        return int((time.time() - started) * 1000)

    try:
        disk_text = read_disk_text(abs_path)
        if not isinstance(disk_text, str):
            raise TypeError(f"the disk text must be text, not {type(disk_text).__name__}")
        disk_sha256 = hashlib.sha256(disk_text.encode("utf-8", "surrogatepass")).hexdigest()
        cached = get_cached_document(project, abs_path)
        if cached is not None and not isinstance(cached, Mapping):
            raise TypeError(f"a draft record must be a mapping, not {type(cached).__name__}")
        if not cached or not cached.get("unsaved"):
            return {"path": abs_path, "hunks": [], "summary": _empty_summary(), "disk_sha256": disk_sha256,
                    "content_sha256": cached.get("content_sha256") if cached else None, "requestId": request_id,
                    "ms": ms(), "source_client": source_client}
        content = cached.get("content")
        diff = compute_draft_diff(abs_path, content if isinstance(content, str) else "", disk_text)
        if not isinstance(diff, Mapping):
            raise TypeError(f"a diff must be a mapping, not {type(diff).__name__}")
        hunks = diff.get("hunks")
        summary = diff.get("summary", _empty_summary())
        if not isinstance(summary, Mapping):
            raise TypeError(f"a diff summary must be a mapping, not {type(summary).__name__}")
        return {"path": abs_path, "hunks": hunks if isinstance(hunks, list) else [], "summary": summary,
                "error": diff.get("error"), "disk_sha256": disk_sha256,
                "content_sha256": cached.get("content_sha256"), "requestId": request_id, "ms": ms(),
                "source_client": source_client}
    except Exception as error:
        return {"path": abs_path, "hunks": [], "summary": _empty_summary(), "error": str(error),
                "requestId": request_id, "ms": ms(), "source_client": source_client}
