"""Documents that lie outside the active project (an absolute path elsewhere, or a link in the project
that points out of it): read once and shown read-only to the client that asked, in a view that says
where the file lives. Nothing here writes: saves stay confined to the project. It registers itself
with the editor's open service below it when it loads."""

import asyncio
import hashlib
import os
from collections.abc import Awaitable, Callable
from typing import Any

from app.apps.code_zov.monaco_editor.editor_backend_services import open_service
from app.apps.code_zov.monaco_editor.editor_backend_services.document_open_policy import (
    MAX_EDITOR_DOCUMENT_BYTES, DocumentOpenRejectedError, validate_editor_document)
from app.apps.code_zov.regular_files import NotRegularFileError, read_regular_file

JsonObject = dict[str, Any]
DocumentNotifier = Callable[..., Awaitable[None]]  # (document, *, client_instance_id)

# Kernel views, not documents: their "files" describe live processes (environments included).
_PSEUDO_FILE_SYSTEMS = ("/proc", "/sys")

# The UI notices above show the document; they register their sender when they load.
_opened_notifier: DocumentNotifier | None = None


def set_external_document_opened_notifier(notifier: DocumentNotifier | None) -> None:
    global _opened_notifier
    _opened_notifier = notifier


def read_external_document(path: str) -> JsonObject:
    """The document at `path` as the read-only view shows it. Refuses what the editor would refuse
    (binary, too large) and anything that is not a regular file, with a sentence a person can read."""
    if any(path == top or path.startswith(top + "/") for top in _PSEUDO_FILE_SYSTEMS):
        raise ValueError(f"{path} is not a document")
    validate_editor_document(path, None)
    try:
        data = read_regular_file(path)
    except FileNotFoundError:
        raise FileNotFoundError(f"{path} does not exist") from None
    except NotRegularFileError:
        raise ValueError(f"{path} is not a regular file") from None
    except PermissionError:
        raise PermissionError(f"{path} cannot be read: permission denied") from None
    if len(data) > MAX_EDITOR_DOCUMENT_BYTES:  # grew between the policy's look and the read
        raise DocumentOpenRejectedError(path, f"file_too_large:{len(data)}:{MAX_EDITOR_DOCUMENT_BYTES}")
    content = data.decode("utf-8", errors="replace")
    return {"path": path, "name": os.path.basename(path) or path, "directory": os.path.dirname(path),
            "content": content, "sha256": hashlib.sha256(content.encode("utf-8")).hexdigest(),
            "size": len(data), "readOnly": True}


async def open_external_document(*, path: str, project: str, client_id: str, request_id: str,
                                 source_context: JsonObject | None, requester_app_id: str | None) -> JsonObject:
    """Shows the document to every window of `client_id`; completes once the notification is
    handed to the socket layer."""
    document = await asyncio.to_thread(read_external_document, path)
    document.update(project=project, requestId=request_id, requesterAppId=requester_app_id)
    if _opened_notifier is None:
        raise RuntimeError("the UI IPC is not loaded")
    await _opened_notifier(document, client_instance_id=client_id)
    return document


async def _open(**request: Any) -> JsonObject:
    # Looked up when called, so that the function in place is the one used.
    return await open_external_document(**request)


open_service.set_external_document_opener(_open)
