"""A file's bytes as an editor's text: UTF-8, each sequence that does not decode shown as U+FFFD.
Such a text is not the file's bytes, so whether the decoding was exact goes with it, and a file
that is not UTF-8 text is never written from a text (a save of it would change every byte that
did not decode)."""

import codecs
import os

from app.apps.code_zov.regular_files import open_regular_file

__all__ = ["NotUtf8TextError", "decode_document", "descriptor_is_utf8", "holds_other_bytes"]


class NotUtf8TextError(ValueError):
    """The file at `path` is not UTF-8 text, and a text is not written over it."""

    def __init__(self, path: str) -> None:
        super().__init__(f"{path} is not UTF-8 text; writing the text shown would change its bytes")
        self.path = path


def decode_document(data: bytes) -> tuple[str, bool]:
    """The text of `data`, and whether it decoded exactly (its UTF-8 encoding is `data` again)."""
    try:
        return data.decode("utf-8"), True
    except UnicodeDecodeError:
        return data.decode("utf-8", errors="replace"), False


def descriptor_is_utf8(fd: int) -> bool:
    """Whether the rest of the file open as `fd` is UTF-8 text, read a piece at a time."""
    decoder = codecs.getincrementaldecoder("utf-8")()
    try:
        while chunk := os.read(fd, 1 << 16):
            decoder.decode(chunk)
        decoder.decode(b"", final=True)
    except UnicodeDecodeError:
        return False
    return True


def holds_other_bytes(path: str | os.PathLike, *, dir_fd: int | None = None) -> bool:
    """Whether a regular file at `path` (relative to the folder open as `dir_fd`, a link there not
    followed) holds bytes that are not UTF-8 text; nothing there, or no regular file: false."""
    try:
        fd, _ = open_regular_file(path, dir_fd=dir_fd, follow_symlinks=dir_fd is None)
    except OSError:
        return False
    try:
        return not descriptor_is_utf8(fd)
    finally:
        os.close(fd)
