"""The explorer's client of the server's search service (node 2300, "service.search") and of its text
edits (node 2100, "service.fs"): each call passes the page's params on with the project as the root,
and the service's own error (its code and message) reaches the caller as it came."""

from collections.abc import Mapping
from pathlib import Path
from typing import Any

from app.libs import pipe_runtime

JsonObject = dict[str, Any]

SEARCH_SERVICE_NID = 2300
SEARCH_SERVICE_NAME = "service.search"
FS_SERVICE_NID = 2100
FS_SERVICE_NAME = "service.fs"
_ORIGIN = "code_zov.explorer.search"
# An inline search walks the whole tree; a large one takes longer than the pipe's default wait.
INLINE_SEARCH_TIMEOUT_SECONDS = 300.0
# The records of the text-edit methods have no optional field: the contract's name and version are
# filled in for the page.
_TEXT_EDIT_RECORDS = {"fs.textEdits.prepareReplace": "PrepareReplaceRequest", "fs.textEdits.apply": "DiskEditsRequest"}


def _with_root(params: Mapping[str, Any], root: Path) -> JsonObject:
    return {**params, "root": str(root)}


async def _search(method: str, params: JsonObject, root: Path, **options: Any) -> Any:
    return await pipe_runtime.call_async(method, params, target_nid=SEARCH_SERVICE_NID,
                                         target_name=SEARCH_SERVICE_NAME, workspace_root=str(root),
                                         origin_name=_ORIGIN, **options)


async def search_files(root: Path, params: Mapping[str, Any]) -> Any:
    """`search.files.get` under `root` (the project or one of its folders)."""
    return await _search("search.files.get", _with_root(params, root), root,
                         timeout_seconds=INLINE_SEARCH_TIMEOUT_SECONDS)


async def search_content(root: Path, params: Mapping[str, Any]) -> Any:
    return await _search("search.content.get", _with_root(params, root), root,
                         timeout_seconds=INLINE_SEARCH_TIMEOUT_SECONDS)


async def start_content_search(root: Path, params: Mapping[str, Any], op_id: str) -> Any:
    """`search.content.start`; the job's notifications carry `op_id`."""
    return await _search("search.content.start", _with_root(params, root), root, op_id=op_id)


async def cancel_search_job(job_id: str, reason: str) -> Any:
    return await pipe_runtime.call_async("search.job.cancel", {"jobId": job_id, "reason": reason},
                                         target_nid=SEARCH_SERVICE_NID, target_name=SEARCH_SERVICE_NAME,
                                         origin_name=_ORIGIN)


async def text_edits(method: str, root: Path, params: Mapping[str, Any]) -> Any:
    """`fs.textEdits.prepareReplace` or `fs.textEdits.apply` on a file of `root`."""
    record = {"dto": _TEXT_EDIT_RECORDS[method], "version": 1, **_with_root(params, root)}
    return await pipe_runtime.call_async(method, record, target_nid=FS_SERVICE_NID, target_name=FS_SERVICE_NAME,
                                         workspace_root=str(root), origin_name=_ORIGIN)
