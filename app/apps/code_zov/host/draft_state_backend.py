"""The editor's stored drafts of the active project as the sidebar apps see them: a list without
contents, one draft with its content, and a draft thrown away. A peer names paths, never the
project: every path is taken inside the active project, links resolved."""

import os
from typing import Any

from app.apps.code_zov.host import draft_backend
from app.apps.code_zov.stores import get_history_store

_SUMMARY_KEYS = ("unsaved", "content_length", "content_sha256", "base_sha256", "document_revision", "updated_at")
_PROJECT_KEYS = ("project", "projectRoot", "project_root")


def _confined(params: dict[str, Any]) -> dict[str, Any]:
    return {key: value for key, value in params.items() if key not in _PROJECT_KEYS}


def _summary(project: str, draft: dict[str, Any]) -> dict[str, Any] | None:
    path = draft.get("file_path")
    if not isinstance(path, str) or not path:
        return None
    try:
        abs_path = draft_backend.project_file_path({"path": path}, project)
    except (ValueError, PermissionError):
        return None
    return {"path": abs_path, "rel": os.path.relpath(abs_path, project),
            **{key: draft.get(key) for key in _SUMMARY_KEYS}}


async def handle_sidebar_drafts_list_request(params: dict[str, Any], *, source_name: str) -> dict[str, Any]:
    project = draft_backend.active_project({})
    summaries = [_summary(project, draft) for draft in get_history_store().list_project_drafts(project)]
    drafts = sorted((entry for entry in summaries if entry is not None), key=lambda entry: entry["rel"])
    if params.get("unsaved_only") is True or params.get("unsavedOnly") is True:
        drafts = [entry for entry in drafts if entry["unsaved"] is True]
    return {"ok": True, "project": project, "drafts": drafts}


async def handle_sidebar_draft_state_get_request(params: dict[str, Any], *, source_name: str) -> dict[str, Any]:
    project = draft_backend.active_project({})
    abs_path = draft_backend.project_file_path(_confined(params), project)
    history = get_history_store()
    draft = history.get_cached_document(project, abs_path)
    state: dict[str, Any] = {"ok": True, "project": project, "path": abs_path,
                             "rel": os.path.relpath(abs_path, project), "has_draft": draft is not None,
                             "unsaved": bool(draft and draft.get("unsaved")),
                             "document_revision": history.get_document_revision(project, abs_path)}
    if draft is not None:
        content = draft.get("content")
        state["content"] = content if isinstance(content, str) else ""
        state["base_sha256"] = draft.get("base_sha256")
        state["updated_at"] = draft.get("updated_at")
    return state


async def handle_sidebar_draft_clear_request(params: dict[str, Any], *, source_name: str) -> dict[str, Any]:
    return await draft_backend.handle_host_draft_discard_request(_confined(params), source_name=source_name)
