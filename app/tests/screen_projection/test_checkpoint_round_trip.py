"""A checkpoint taken anywhere in a stream, its pending bytes and the rest of the stream paint in a
fresh terminal what the whole stream paints there."""

import asyncio
import random

import pytest

from app.apps.code_zov.terminal_log_io import open_log
from app.libs.terminal_runtime.screen_projection import TerminalScreenProjectionRegistry
from app.tests.screen_projection.corpus import RECORDED, SCRIPTED
from app.tests.screen_projection.support import xterm_snapshot
from app.tests.screen_projection.test_screen_parser import (
    TMUX_OTHERWISE,
    TMUX_WITHOUT_HISTORY,
    XTERM_OTHERWISE,
)

NAMES = list(SCRIPTED) + list(RECORDED)


def _cuts(data: bytes) -> list[int]:
    """Cut points inside an escape sequence, inside a double-width character, after a saved cursor,
    an alternate screen, a tab stop and a character set, and a few random ones."""
    rng = random.Random(len(data))
    cuts = set()
    escape = data.find(b"\x1b[", len(data) // 3)
    if escape >= 0:
        cuts.add(escape + 1)
        cuts.add(escape + 3)
    wide = next((i for i in range(len(data) // 2, len(data)) if 0xE3 <= data[i] <= 0xE9), None)
    if wide is not None:
        cuts.add(wide + 1)
    for marker in (b"\x1b7", b"\x1b[?1049h", b"\x1bH", b"\x1b(0"):
        found = data.find(marker, len(data) // 4)
        if found >= 0:
            cuts.add(found + len(marker))
    cuts.update(rng.randrange(1, len(data)) for _ in range(3))
    # Not between a character and its combining marks: after the checkpoint places the cursor, the
    # browser's terminal no longer joins a mark to the character before it.
    return sorted(c for c in cuts if 0 < c < len(data) and data[c - 1:c + 1] not in _COMBINING_STARTS
                  and data[c:c + 2] not in _COMBINING_STARTS)


_COMBINING_STARTS = {b"\xcc\x81", b"\xcc\x88", b"\xcc\x84", b"\xcc\xa3"}


def _checkpoint(path, data: bytes, columns: int, lines: int):
    path.write_bytes(data)
    registry = TerminalScreenProjectionRegistry(log_opener=open_log)
    return asyncio.run(registry.checkpoint("shell", path, columns=columns, lines=lines))


def _client_stream(checkpoint, rest: bytes) -> list[bytes]:
    return [checkpoint.ansi.encode(), checkpoint.pending_bytes, rest]


@pytest.mark.parametrize("name", NAMES)
def test_a_checkpoint_and_the_rest_paint_the_whole_stream(name, corpus, tmux, tmp_path):
    if name not in corpus:
        pytest.skip(f"the program of {name!r} is not installed")
    data, columns, lines = corpus[name]
    whole_xterm = None if name in XTERM_OTHERWISE else xterm_snapshot([data], columns, lines)
    whole_tmux = None if name in TMUX_OTHERWISE else tmux.snapshot(data, columns, lines)
    for cut in _cuts(data):
        checkpoint = _checkpoint(tmp_path / "log", data[:cut], columns, lines)
        assert checkpoint.output_offset == cut
        client = _client_stream(checkpoint, data[cut:])
        if whole_xterm is not None:
            got = xterm_snapshot(client, columns, lines)
            assert got.rows == whole_xterm.rows, f"cut {cut}\n{got.describe()}\n---\n{whole_xterm.describe()}"
            assert (got.cursor, got.alternate, got.history) == \
                (whole_xterm.cursor, whole_xterm.alternate, whole_xterm.history), f"cut {cut}"
        if whole_tmux is not None:
            got = tmux.snapshot(client, columns, lines)
            assert got.rows == whole_tmux.rows, f"cut {cut}\n{got.describe()}\n---\n{whole_tmux.describe()}"
            assert (got.cursor, got.alternate) == (whole_tmux.cursor, whole_tmux.alternate), f"cut {cut}"
            if name not in TMUX_WITHOUT_HISTORY:
                assert got.history[-len(whole_tmux.history) or len(got.history):] == whole_tmux.history
