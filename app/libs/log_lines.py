"""Whole log lines on standard output or standard error.

Under `python -u` print() writes the text and its newline in two writes, so another thread's line,
or another writer of the same descriptor, can land between them. A line written here goes out in one
write, its newline included, flushed at once; the threads of this process take turns, since the
kernel keeps only writes of up to PIPE_BUF bytes (4 KiB) to a pipe apart."""

import sys
import threading

# Reentrant: a signal handler that logs on a thread already writing must not wait for itself.
_turn = threading.RLock()


def log_line(text: str, *, stderr: bool = False) -> None:
    stream = sys.stderr if stderr else sys.stdout
    if stream is None:  # as print() does when there is no such stream
        return
    line = f"{text}\n"
    with _turn:
        stream.write(line)
        stream.flush()
