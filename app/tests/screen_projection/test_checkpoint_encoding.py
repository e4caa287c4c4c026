import pytest

from app.libs.terminal_runtime.screen_parser import Char, create_screen
from app.libs.terminal_runtime.screen_projection import (
    _color_codes,
    _encode_line,
    _screen_checkpoint_ansi,
    _style_escape,
    _style_key,
)

PREFIX = "\x1b[4l\x1b[20l\x1b[?7h\x1b[?6l\x1b[r\x1b[?25l\x1b[3J\x1b[2J\x1b[H"
MODE_RESETS = ("\x1b[?1l\x1b[?7l\x1b[?9l\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1004l\x1b[?1005l"
               "\x1b[?1006l\x1b[?1015l\x1b[?2004l")


def _screen(data: bytes, columns: int = 80, lines: int = 24, history: int = 5000):
    screen, stream = create_screen(columns, lines, history)
    stream.feed(data)
    return screen


def test_the_worked_example():
    screen = _screen(b"\x1b[1;31ma\x1b[0mb\x1b[1;2H", 3, 2)
    assert _screen_checkpoint_ansi(screen) == (
        "\x1b[?1049l" + PREFIX + "\x1b[0;1;31ma\x1b[0mb\x1b[0m\r\n\x1b[0m" + MODE_RESETS
        + "\x1b[?7h\x1b[4l\x1b[20l\x1b[r\x1b[?6l\x1b[1;2H\x1b[?25h")


@pytest.mark.parametrize("value,background,codes", [
    (" Red ", False, [31]),
    ("brightbrown", True, [103]),
    ("FF8000", True, [48, 2, 255, 128, 0]),
    ("ff8000", False, [38, 2, 255, 128, 0]),
    ("12345g", False, []),
    ("yellow", False, []),
    ("default", False, []),
    ("", True, []),
    (None, False, []),
])
def test_colour_codes(value, background, codes):
    assert _color_codes(value, background=background) == codes


@pytest.mark.parametrize("cell,escape", [
    (Char(" "), "\x1b[0m"),
    (Char("a", fg="red", bold=True), "\x1b[0;1;31m"),
    (Char("a", fg="ff8000", bg="brightblue", underscore=True), "\x1b[0;4;38;2;255;128;0;104m"),
    (Char("a", bold=True, italics=True, underscore=True, strikethrough=True, reverse=True, blink=True),
     "\x1b[0;1;3;4;5;7;9m"),
])
def test_style_escapes(cell, escape):
    assert _style_escape(_style_key(cell)) == escape


@pytest.mark.parametrize("data,encoded", [
    (b"", ""),
    (b"plain  ", "\x1b[0mplain\x1b[0m"),
    (b"ab\x1b[44m  \x1b[0m   ", "\x1b[0mab\x1b[0;44m  \x1b[0m"),
    (b"a  \x1b[7m \x1b[0m", "\x1b[0ma  \x1b[0;7m \x1b[0m"),
    ("中x".encode(), "\x1b[0m中x\x1b[0m"),
    (b"\x1b[31mr\x1b[32mg\x1b[32mg", "\x1b[0;31mr\x1b[0;32mgg\x1b[0m"),
])
def test_rows(data, encoded):
    screen = _screen(data, 10, 2)
    assert _encode_line(screen.buffer[0], 10, {}) == encoded


def test_a_row_is_cut_at_the_width_asked_for():
    assert _encode_line(_screen(b"abcdef", 10, 2).buffer[0], 3, {}) == "\x1b[0mabc\x1b[0m"


def test_a_fresh_screen_is_23_separators():
    ansi = _screen_checkpoint_ansi(_screen(b""))
    assert ansi.startswith("\x1b[?1049l" + PREFIX + "\r\n" * 23 + "\x1b[0m\x1b[?1l")


@pytest.mark.parametrize("data,placement", [
    (b"\x1b[?6h\x1b[6;11r\x1b[?6h\x1b[3;4H", "\x1b[6;11r\x1b[?6h\x1b[3;4H"),
    (b"\x1b[6;11r\x1b[2;1H\x1b[?6h", "\x1b[6;11r\x1b[?6h\x1b[1;1H"),
    (b"\x1b[?6h\x1b[3;5H", "\x1b[r\x1b[?6h\x1b[3;5H"),
    (b"\x1b[99;99H", "\x1b[r\x1b[?6l\x1b[24;80H"),
])
def test_scroll_region_origin_and_cursor(data, placement):
    assert placement + "\x1b[?25h" in _screen_checkpoint_ansi(_screen(data))


def test_origin_mode_counts_rows_from_the_region():
    screen = _screen(b"\x1b[6;11r\x1b[8;1H")
    screen.mode.add(192)  # origin mode with the cursor left on screen row 7
    assert _screen_checkpoint_ansi(screen).endswith("\x1b[6;11r\x1b[?6h\x1b[3;1H\x1b[?25h")


def test_modes_are_reset_then_set():
    ansi = _screen_checkpoint_ansi(_screen(b"\x1b[?2004h\x1b[?1000h\x1b[4h\x1b[?25l"))
    assert MODE_RESETS + "\x1b[?7h\x1b[?1000h\x1b[?2004h\x1b[4h\x1b[20l" in ansi
    assert ansi.endswith("\x1b[?25l")


def test_the_same_screen_encodes_the_same():
    screen = _screen(b"\x1b[31mred\r\n" * 40)
    assert _screen_checkpoint_ansi(screen) == _screen_checkpoint_ansi(screen)


def test_the_pen_and_character_set_follow_the_screen():
    ansi = _screen_checkpoint_ansi(_screen(b"\x1b[1;32m\x1b)0\x0e"))
    assert ansi.endswith("\x1b[?25h\x1b[0;1;32m\x1b)0\x0e")


def test_a_pending_wrap_is_written_again():
    ansi = _screen_checkpoint_ansi(_screen(b"x" * 9 + b"\x1b[31my", 10, 3))
    assert ansi.endswith("\x1b[1;10H\x1b[0;31my\x1b[?25h\x1b[0;31m")


def test_the_alternate_screen_comes_after_the_primary_one():
    screen = _screen(b"old\r\n" * 30 + b"$ \x1b[33m\x1b[?1049h\x1b[0m\x1b[Hfull screen", 20, 5)
    ansi = _screen_checkpoint_ansi(screen)
    assert ansi.startswith("\x1b[?1049l" + PREFIX + "\x1b[0mold\x1b[0m\r\n")
    primary, alternate = ansi.split("\x1b[?1049h")
    assert primary.count("old") == 30  # the history and the visible rows above "$ "
    assert primary.endswith("\x1b[0m$\x1b[0m\x1b[0m\x1b[5;3H\x1b[0;33m")
    assert alternate.startswith("\x1b[0m\x1b[H\x1b[0mfull screen\x1b[0m")
