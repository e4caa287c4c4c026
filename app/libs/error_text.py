"""Errors told to a person as sentences: an operating-system error names what happened and the path
("Not found: /x"), never the errno and the quoted path of Python's own text. Errors raised with a
text of their own keep it."""

import errno
import os

_REASONS = {
    errno.ENOENT: "Not found",
    errno.EACCES: "Permission denied",
    errno.EPERM: "Not permitted",
    errno.ENOTDIR: "Not a folder",
    errno.EISDIR: "Is a folder",
    errno.EEXIST: "Already exists",
    errno.ENOTEMPTY: "Folder not empty",
    errno.ENOSPC: "No space left on the device",
    errno.EROFS: "Read-only file system",
    errno.ENAMETOOLONG: "Name too long",
    errno.ELOOP: "Too many symbolic links",
}


def error_sentence(error: BaseException) -> str:
    if isinstance(error, OSError) and error.errno is not None:
        reason = _REASONS.get(error.errno) or error.strerror or type(error).__name__
        if error.filename is not None:
            return f"{reason}: {os.fsdecode(error.filename)}"
        return reason
    return str(error)


# The most of a value a request gave that an answer or a log line tells back: a request may carry
# megabytes where a name was expected.
ECHO_CHARS = 80


def echoed(value: object) -> str:
    """The text of `value`, shortened to ECHO_CHARS characters, the last an ellipsis, when longer."""
    text = value if isinstance(value, str) else str(value)
    return text if len(text) <= ECHO_CHARS else text[:ECHO_CHARS - 1] + "…"
