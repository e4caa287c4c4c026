"""The text an editor receives when it opens a file: the unsaved draft the history store keeps for
it, or the file as it is on disk, with its state and the SHA-256 hashes it will save against. The
open policy runs first, so a refused document is never read. A disk copy says whether its bytes
decoded exactly; its base is the hash of those bytes, which a save's check of the disk compares."""

import asyncio
import hashlib
from collections.abc import Mapping
from typing import Any, NotRequired, TypedDict

from app.apps.code_zov.document_text import decode_document
from app.apps.code_zov.monaco_editor.editor_backend_services.document_open_policy import validate_editor_document
from app.apps.code_zov.regular_files import read_regular_file

__all__ = ["MaterializedDocumentPayload", "materialize_document_payload", "materialize_document_payload_async"]


class MaterializedDocumentPayload(TypedDict):
    has_draft: bool
    content: str
    state: str  # "mid_session" for a stored draft, "clean" for the disk copy
    unsaved: bool
    reason: str  # "restore" or "disk"
    base_sha256: NotRequired[str]
    content_sha256: NotRequired[str]
    decoded_exactly: NotRequired[bool]  # a disk copy read: false when some bytes are not UTF-8 text


def _from_draft(cached_document: Mapping[str, Any]) -> MaterializedDocumentPayload:
    content = cached_document.get("content", "")
    payload: MaterializedDocumentPayload = {
        "has_draft": True,
        "content": content if isinstance(content, str) else "",
        "state": "mid_session",
        "unsaved": True,
        "reason": "restore",
    }
    # The draft's own hashes, as stored: never recomputed.
    for key in ("base_sha256", "content_sha256"):
        value = cached_document.get(key)
        if isinstance(value, str):
            payload[key] = value
    return payload


def materialize_document_payload(abs_path: str, cached_document: Mapping[str, Any] | None, *,
                                 strict_disk_errors: bool = False) -> MaterializedDocumentPayload:
    """The draft when `cached_document` holds unsaved changes, else the disk copy; a disk copy
    that cannot be read (anything but a regular file included) is empty unless
    `strict_disk_errors`. Raises DocumentOpenRejectedError for a refused document."""
    validate_editor_document(abs_path, cached_document)
    if cached_document and cached_document.get("unsaved"):
        return _from_draft(cached_document)
    try:
        # Not blocking: a FIFO or device at the path must not hold the app's loop.
        data = read_regular_file(abs_path)
        read = True
    except Exception:
        if strict_disk_errors:
            raise
        data, read = b"", False
    text, exact = decode_document(data)
    # The same hash twice for UTF-8 text; for other bytes the base stays that of the bytes on disk.
    payload: MaterializedDocumentPayload = {
        "has_draft": False, "content": text, "base_sha256": hashlib.sha256(data).hexdigest(),
        "content_sha256": hashlib.sha256(text.encode("utf-8")).hexdigest(), "state": "clean", "unsaved": False,
        "reason": "disk"}
    # Nothing read says nothing of the file's bytes: a tab that knows them not to be text keeps knowing it.
    if read:
        payload["decoded_exactly"] = exact
    return payload


async def materialize_document_payload_async(abs_path: str, cached_document: Mapping[str, Any] | None, *,
                                             strict_disk_errors: bool = False) -> MaterializedDocumentPayload:
    """The same, on a thread of the loop's default pool, in the calling task's context."""
    return await asyncio.to_thread(materialize_document_payload, abs_path, cached_document,
                                   strict_disk_errors=strict_disk_errors)
