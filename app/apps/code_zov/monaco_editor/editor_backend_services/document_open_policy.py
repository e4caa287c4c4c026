"""Whether a file may be opened in a browser editor at all: not a binary by its extension, not an
executable without an extension, and not larger than `MAX_EDITOR_DOCUMENT_BYTES`, counting an
unsaved draft instead of the file on disk."""

import os
from collections.abc import Mapping
from typing import Any

__all__ = ["DocumentOpenRejectedError", "MAX_EDITOR_DOCUMENT_BYTES", "validate_editor_document"]

MAX_EDITOR_DOCUMENT_BYTES = 384000

_BINARY_EXTENSIONS = frozenset({
    ".7z", ".a", ".apk", ".avi", ".bin", ".bmp", ".bz2", ".class", ".db", ".deb", ".dex", ".dll", ".dylib", ".eot",
    ".exe", ".flac", ".gif", ".gz", ".ico", ".jar", ".jpeg", ".jpg", ".m4a", ".mkv", ".mov", ".mp3", ".mp4", ".o",
    ".ogg", ".otf", ".out", ".pdf", ".png", ".pyc", ".rar", ".so", ".sqlite", ".sqlite3", ".tar", ".tgz", ".ttf",
    ".wasm", ".webm", ".webp", ".woff", ".woff2", ".xz", ".zip",
})


class DocumentOpenRejectedError(ValueError):
    """The document may not be opened; `reason` says why."""

    def __init__(self, path: str, reason: str) -> None:
        super().__init__(f"editor_document_rejected:{reason}:{path}")
        self.path = path
        self.reason = reason


def _draft_text(cached_document: Mapping[str, Any] | None) -> str | None:
    if not cached_document or not cached_document.get("unsaved"):
        return None
    content = cached_document.get("content")
    return content if isinstance(content, str) else None


def validate_editor_document(abs_path: str, cached_document: Mapping[str, Any] | None) -> None:
    """Raises DocumentOpenRejectedError for a document the editor must not open."""
    # splitext skips leading dots: ".bashrc" has no extension, "a.tar.gz" has ".gz".
    extension = os.path.splitext(os.path.basename(abs_path))[1].lower()
    if extension in _BINARY_EXTENSIONS:
        raise DocumentOpenRejectedError(abs_path, f"binary_extension:{extension}")
    try:
        status = os.stat(abs_path)
    except OSError:
        status = None  # reading it is materialization's concern
    if not extension and status is not None and status.st_mode & 0o111:
        raise DocumentOpenRejectedError(abs_path, "extensionless_executable")
    draft = _draft_text(cached_document)
    if draft is not None:
        # A draft may hold lone surrogates (JSON allows them); they are counted, not refused.
        size = len(draft.encode("utf-8", errors="surrogatepass"))
        if size > MAX_EDITOR_DOCUMENT_BYTES:
            raise DocumentOpenRejectedError(abs_path, f"draft_too_large:{size}:{MAX_EDITOR_DOCUMENT_BYTES}")
        return
    if status is not None and status.st_size > MAX_EDITOR_DOCUMENT_BYTES:
        raise DocumentOpenRejectedError(abs_path, f"file_too_large:{status.st_size}:{MAX_EDITOR_DOCUMENT_BYTES}")
