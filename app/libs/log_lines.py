"""Whole log lines on standard output or standard error.

Under `python -u` print() writes the text and its newline in two writes, so another thread's line,
or another writer of the same descriptor, can land between them. A line written here goes out in one
write, its newline included, flushed at once; the threads of this process take turns, since the
kernel keeps only writes of up to PIPE_BUF bytes (4 KiB) to a pipe apart.

A trace (a line about one request, edit or event going its ordinary way) is written only when the
log filter the server takes, SPDLOG_LEVEL, lets debug lines of the app's target through: "debug", or
"code_zov=debug" for the app's alone. At the default level only what is worth keeping is written:
a long-running worker must not fill its log with what every save and keystroke does."""

import functools
import os
import sys
import threading

# Reentrant: a signal handler that logs on a thread already writing must not wait for itself.
_turn = threading.RLock()

TRACE_TARGET = "code_zov"
_LEVELS = ("trace", "debug", "info", "warn", "error", "off")


def log_line(text: str, *, stderr: bool = False) -> None:
    stream = sys.stderr if stderr else sys.stdout
    if stream is None:  # as print() does when there is no such stream
        return
    line = f"{text}\n"
    with _turn:
        stream.write(line)
        stream.flush()


def trace_line(text: str, *, stderr: bool = False) -> None:
    if traces_enabled():
        log_line(text, stderr=stderr)


def _filter_level(text: str, target: str) -> int | None:
    """The level the filter gives `target` as the server reads it (the directive naming it, else the
    one naming no target; none: nothing is written), or None when the text is not a filter."""
    level: int | None = None
    named = False
    for item in text.split(","):
        item = item.strip()
        if not item:
            continue
        name, equals, value = item.rpartition("=")
        word = value.strip().lower()
        if word not in _LEVELS or (equals and not name):
            return None
        if name == target:
            level, named = _LEVELS.index(word), True
        elif not equals and not named:
            level = _LEVELS.index(word)
    return _LEVELS.index("off") if level is None else level


@functools.cache
def traces_enabled() -> bool:
    """Read once: the filter is the process's start-up setting (tests clear the cache)."""
    level = _filter_level(os.environ.get("SPDLOG_LEVEL", ""), TRACE_TARGET)
    return level is not None and level <= _LEVELS.index("debug")
