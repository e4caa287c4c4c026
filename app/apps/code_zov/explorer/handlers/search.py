"""Requests of the page's search, replace and go to file: thin calls of the server's search service
and text edits on the client's project, whose failures carry the service's own error code. A file
search may start in one of the project's folders; every other path is the service's to confine.
File search answers carry the paths found; a content search's matches carry a preview of their line
(a minified line is megabytes, once per match on it), which is all the page shows, and reach the page
as rows (search_rows). Text edits are refused on a file that holds unsaved edits in any window (the
worker keeps every window's drafts): writing under them would set the disk against text the person
has not saved."""

from collections.abc import Mapping
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from app.apps.code_zov.explorer.requests import JsonObject, register_explorer_request, text_param
from app.apps.code_zov.explorer.services import search_service_client
from app.apps.code_zov.explorer.services.search_job_relay import SearchJobRelay
from app.apps.code_zov.explorer.services.search_rows import page_files
from app.apps.code_zov.stores import get_history_store
from app.libs.resolved_roots import resolve_path, resolved_root

UNSAVED_DRAFT_CODE = "explorer.unsavedDraft"


class UnsavedDraftError(RuntimeError):
    """A text edit of a file that holds unsaved edits in a window; the code reaches the page."""

    code = UNSAVED_DRAFT_CODE


@dataclass(frozen=True)
class ExplorerSearchHandlerContext:
    project_root: Path
    search_jobs: SearchJobRelay


def _service_params(params: Mapping[str, Any], *dropped: str) -> JsonObject:
    # The root is always the project's (or a folder of it): the page cannot name another.
    return {key: value for key, value in params.items() if key not in ("root", *dropped)}


def _content_params(params: Mapping[str, Any]) -> JsonObject:
    return {**_service_params(params), "linePreview": True}


def _search_root(project_root: Path, params: Mapping[str, Any]) -> Path:
    """The project, or the project folder `path` names (links resolved, never outside it)."""
    rel = params.get("path", ".")
    if not isinstance(rel, str) or not rel or "\0" in rel:
        raise ValueError("invalid params: path must be a non-empty string")
    root = project_root.resolve(strict=False)
    folder = (root / rel).resolve(strict=False)
    if not folder.is_relative_to(root):
        raise ValueError(f"invalid params: path is outside the project: {rel}")
    return folder


def _listing(result: Mapping[str, Any]) -> JsonObject:
    """A file search's answer as the page takes it: the relative paths of the files and of the folders
    found (a project's list of files is 100,000 paths; each item's other fields it derives or needs not)."""
    items = result.get("items") or []
    return {"root": result.get("root"), "query": result.get("query"), "count": result.get("count"),
            "truncated": result.get("truncated") is True,
            "files": [item["relativePath"] for item in items if item.get("kind") == "file"],
            "folders": [item["relativePath"] for item in items if item.get("kind") == "dir"]}


async def search_files(context: ExplorerSearchHandlerContext, params: JsonObject) -> JsonObject:
    return _listing(await search_service_client.search_files(_search_root(context.project_root, params),
                                                             _service_params(params, "path")))


async def search_content(context: ExplorerSearchHandlerContext, params: JsonObject) -> JsonObject:
    result = await search_service_client.search_content(context.project_root, _content_params(params))
    return {**result, "files": page_files(result)}


async def start_search(context: ExplorerSearchHandlerContext, params: JsonObject) -> JsonObject:
    return await context.search_jobs.start(context.project_root, _content_params(params))


async def cancel_search(context: ExplorerSearchHandlerContext, params: JsonObject) -> JsonObject:
    return await context.search_jobs.cancel(text_param(params, "jobId"))


async def prepare_replace(context: ExplorerSearchHandlerContext, params: JsonObject) -> JsonObject:
    return await search_service_client.text_edits("fs.textEdits.prepareReplace", context.project_root,
                                                  _service_params(params))


def _refuse_unsaved(project_root: Path, rel: Any) -> None:
    # The service confines the path; one it refuses has no draft here either.
    if not isinstance(rel, str) or not rel or "\0" in rel:
        return
    root = resolved_root(project_root)
    draft = get_history_store().get_cached_document(root, resolve_path(Path(root) / rel))
    if draft is not None and draft.get("unsaved"):
        raise UnsavedDraftError(f"{rel} has unsaved edits in a window")


async def apply_text_edits(context: ExplorerSearchHandlerContext, params: JsonObject) -> JsonObject:
    _refuse_unsaved(context.project_root, params.get("path"))
    return await search_service_client.text_edits("fs.textEdits.apply", context.project_root,
                                                  _service_params(params))


for _method, _message_type, _handler in (
        ("explorer.search.files", "search_files", search_files),
        ("explorer.search.content", "search_content", search_content),
        ("explorer.search.start", "search_start", start_search),
        ("explorer.search.cancel", "search_cancel", cancel_search),
        ("explorer.textEdits.prepareReplace", "text_edits_prepare_replace", prepare_replace),
        ("explorer.textEdits.apply", "text_edits_apply", apply_text_edits)):
    register_explorer_request(_method, _message_type, ExplorerSearchHandlerContext, _handler)
