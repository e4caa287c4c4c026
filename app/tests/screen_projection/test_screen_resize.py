"""Resizing the emulated screen, compared with the browser terminal's emulator living through the
same stream and the same resizes."""

import pytest

from app.libs.terminal_runtime.screen_parser import create_screen
from app.tests.screen_projection.support import Resize, ours, xterm_snapshot

PROMPT = b"0" * 90 + b"$ "
# What bash writes on SIGWINCH to redraw a prompt it had wrapped: up to the prompt's first row,
# erasing both, then the prompt again.
REDRAW = b"\r\x1b[K\r\x1b[A\x1b[K\r" + PROMPT
LINES = b"".join(b"line %02d\r\n" % n for n in range(12))
WRAPPED = b"".join(bytes([97 + n]) * (5 + 7 * n) + b"\r\n" for n in range(6))

CASES = {
    # name: (columns, lines, parts)
    "wider joins a wrapped line": (20, 5, [b"x" * 45 + b"\r\nshort\r\n$ ", Resize(50, 5)]),
    "narrower wraps long lines into the history": (40, 5, [b"a" * 35 + b"\r\nb\r\n$ ", Resize(10, 5)]),
    "narrower then wider gives the lines back": (30, 6, [WRAPPED + b"$ ", Resize(12, 6), Resize(30, 6)]),
    "wider then narrower": (12, 6, [WRAPPED + b"$ ", Resize(33, 6), Resize(9, 6)]),
    "text after the resize wraps at the new width": (20, 5, [b"$ ", Resize(8, 5), b"0123456789abc"]),
    "a prompt redrawn after widening keeps the line above": (
        80, 24, [b"$ echo kept\r\nkept\r\n" + PROMPT, Resize(120, 40), REDRAW + b"stty size\r\n40 120\r\n" + PROMPT]),
    "a prompt redrawn after narrowing": (
        120, 40, [b"kept\r\n" + PROMPT, Resize(80, 24), b"\r\x1b[K" + PROMPT]),
    "the cursor's wrapped line is left to the program": (10, 4, [b"abc\r\n" + b"z" * 25, Resize(20, 4)]),
    "fewer lines, the cursor on the last row": (20, 6, [LINES + b"$ ", Resize(20, 3)]),
    "fewer lines, blank rows below the cursor": (20, 6, [b"one\r\ntwo", Resize(20, 3)]),
    "fewer lines, text below the cursor": (20, 6, [b"one\r\ntwo\r\nthree\x1b[2A", Resize(20, 2)]),
    "more lines come back from the history": (20, 4, [LINES + b"$ ", Resize(20, 9)]),
    "more lines without history": (20, 4, [b"one\r\n$ ", Resize(20, 9)]),
    "more lines, the cursor above the last row": (20, 4, [LINES + b"$ \x1b[2A", Resize(20, 9)]),
    "fewer lines and columns at once": (30, 8, [WRAPPED + b"$ ", Resize(11, 3)]),
    "a pending wrap goes on in its row when wider": (10, 3, [b"0123456789", Resize(15, 3), b"XY"]),
    "a pending wrap when narrower": (10, 3, [b"0123456789", Resize(6, 3), b"XY"]),
    "double-width characters at the new edge": (11, 4, ["あいうえおかきくけこ".encode() + b"\r\n$ ", Resize(7, 4)]),
    "double-width characters joined wider": (7, 6, ["あいうえおかきくけこ".encode() + b"\r\n$ ", Resize(20, 6)]),
    "colours and attributes move with their text": (
        10, 4, [b"\x1b[31mred\x1b[1;44m" + b"B" * 12 + b"\x1b[0m\r\n$ ", Resize(5, 4), Resize(30, 4)]),
    "the region is reset": (20, 6, [b"\x1b[2;4r\x1b[4;1Hin", Resize(20, 5), b"\x1b[5;1H\r\n\r\nafter"]),
    "tab stops go on when wider": (20, 3, [b"\x1b[3g\x1b[5GH\x1bH\r", Resize(40, 3), b"\tA\tB\tC"]),
    "default tab stops when wider": (20, 3, [Resize(40, 3), b"\tA\tB\tC\tD"]),
    "the alternate screen is cut, the primary reflowed": (
        20, 5, [b"z" * 30 + b"\r\n$ \x1b[?1049h\x1b[Halt text here\x1b[5;1Hbottom", Resize(10, 3),
                b"X\x1b[?1049l"]),
    "the cursor saved on the alternate screen": (
        20, 5, [b"p\x1b[?1049h\x1b[4;15H\x1b7", Resize(10, 3), b"\x1b8A"]),
    "a saved cursor follows its row": (20, 4, [WRAPPED + b"\x1b[2;3H\x1b7\x1b[4;1H", Resize(8, 4), b"\x1b8S"]),
    "an explicit line feed ends a wrapped run": (10, 4, [b"x" * 15 + b"\x1b[A\r\n" + b"y" * 4 + b"\r\n$ ", Resize(30, 4)]),
    "a row erased from its start no longer continues": (10, 4, [b"x" * 15 + b"\r\x1b[Kzz\r\n$ ", Resize(30, 4)]),
    "a full history, narrower then wider": (
        40, 5, [b"".join(b"%d " % n + b"y" * (n % 50) + b"\r\n" for n in range(5100)), Resize(25, 5), Resize(60, 4)]),
    "an erased row no longer continues the one above": (10, 4, [b"x" * 15 + b"\x1b[2K\r\n", Resize(30, 4)]),
}


@pytest.mark.parametrize("name", CASES)
def test_a_resize_shows_what_the_browser_terminal_shows(name):
    columns, lines, parts = CASES[name]
    parts = [part.encode() if isinstance(part, str) else part for part in parts]
    got = ours(parts, columns, lines)
    want = xterm_snapshot(parts, columns, lines)
    assert (got.rows, got.cursor, got.alternate) == (want.rows, want.cursor, want.alternate), (
        "\n" + got.describe() + "\n---\n" + want.describe())
    assert got.history == want.history, "\n" + got.describe() + "\n---\n" + want.describe()


def test_a_resize_to_the_same_size_changes_nothing():
    screen, stream = create_screen(10, 3, 100)
    stream.feed(b"x" * 25)
    rows = [list(screen.buffer[y][x] for x in range(10)) for y in range(3)]
    screen.resize(10, 3)
    assert [list(screen.buffer[y][x] for x in range(10)) for y in range(3)] == rows
    assert (screen.cursor.x, screen.cursor.y, screen.wrap_pending) == (5, 2, False)


@pytest.mark.parametrize("columns,lines", [(0, 3), (3, 0), (-1, 5)])
def test_a_resize_to_nothing_is_refused(columns, lines):
    screen, _ = create_screen(10, 3, 100)
    with pytest.raises(ValueError):
        screen.resize(columns, lines)
