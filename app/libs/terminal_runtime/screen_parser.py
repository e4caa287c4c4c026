"""Our VT100/ANSI terminal emulator: a screen with bounded scrollback and a byte stream that feeds
it. `create_screen(columns, lines, history)` returns both.

The stream decodes UTF-8 incrementally (invalid bytes become U+FFFD) and parses controls with the
VT500 state machine: C0 controls also inside escape sequences, C1 controls as code points, ESC
sequences, CSI sequences, and control strings (OSC, DCS, SOS, PM, APC), whose content is skipped. It
never raises on any input; a control string or CSI sequence longer than `MAX_SEQUENCE_CHARS` is
abandoned and the parser returns to ground. Device reports are ignored: the browser's terminal
answers them.

The screen keeps rows as lists of shared immutable `Char` cells. A double-width character takes two
cells, the right one with empty `data`; combining marks join the cell before the cursor; no cell
holds a control character. Blank cells made by erasing, inserting and scrolling carry the current
background colour, as xterm's. Rows scrolled off the top of the primary screen by line feeds go to
the history without their trailing default blanks; the alternate screen (private modes 47, 1047,
1049) is a separate buffer that adds nothing to the history. Rows remember whether autowrap ran
on into them, so that `Screen.resize` joins and wraps them again at a new width. Where terminals
differ, the screen does what the browser's terminal (xterm.js) does, since that is what users see.
"""

import bisect
import codecs
import re
import unicodedata
from collections import deque
from collections.abc import Iterator, Mapping, Sequence
from typing import NamedTuple

MAX_SEQUENCE_CHARS = 65536
"""The longest control string or CSI sequence the parser follows before returning to ground."""
MAX_CELL_CHARS = 32
"""A cell keeps at most this many characters: its own and the combining marks joined to it."""
_MAX_COUNT = 1 << 16
_PEN_CACHE_LIMIT = 4096


class Char(NamedTuple):
    """One cell: what it shows and its style."""

    data: str
    fg: str = "default"
    bg: str = "default"
    bold: bool = False
    italics: bool = False
    underscore: bool = False
    strikethrough: bool = False
    reverse: bool = False
    blink: bool = False


class Cursor(NamedTuple):
    x: int
    y: int
    hidden: bool


class Margins(NamedTuple):
    top: int
    bottom: int


BLANK = Char(" ")
_DEFAULT_PEN = BLANK[1:]
_EMPTY: tuple[Char, ...] = ()


def _private(n: int) -> int:
    return n << 5


MODE_INSERT = 4
MODE_NEWLINE = 20
MODE_ORIGIN = _private(6)
MODE_AUTOWRAP = _private(7)
MODE_CURSOR_VISIBLE = _private(25)
_ALTERNATE_MODES = frozenset((_private(47), _private(1047), _private(1049)))
_DEFAULT_MODES = (MODE_AUTOWRAP, MODE_CURSOR_VISIBLE)

_NAMES = ("black", "red", "green", "brown", "blue", "magenta", "cyan", "white")
_PALETTE16 = _NAMES + tuple("bright" + name for name in _NAMES)
_CUBE = (0, 95, 135, 175, 215, 255)

# DEC special graphics: the line-drawing set designated with "0".
_LINE_DRAWING = str.maketrans(
    dict(zip("_`abcdefghijklmnopqrstuvwxyz{|}~", " ◆▒␉␌␍␊°±␤␋┘┐┌└┼⎺⎻─⎼⎽├┤┴┬│≤≥π≠£·"))
)
_CHARSETS = {"0": _LINE_DRAWING}


def _indexed_colour(n: int) -> str | None:
    if n < 0 or n > 255:
        return None
    if n < 16:
        return _PALETTE16[n]
    if n < 232:
        n -= 16
        r, g, b = _CUBE[n // 36], _CUBE[n // 6 % 6], _CUBE[n % 6]
    else:
        r = g = b = 8 + 10 * (n - 232)
    return f"{r:02x}{g:02x}{b:02x}"


_WIDTHS: dict[str, int] = {}


def _width(ch: str) -> int:
    width = _WIDTHS.get(ch)
    if width is None:
        category = unicodedata.category(ch)
        if category in ("Mn", "Me") or (category == "Cf" and ch != "\u00ad"):
            width = 0
        elif unicodedata.east_asian_width(ch) in ("W", "F"):
            width = 2
        else:
            width = 1
        if len(_WIDTHS) < 65536:
            _WIDTHS[ch] = width
    return width


class _PenCells(dict):
    """The cells of one drawing style by character, made on first use."""

    __slots__ = ("pen",)

    def __init__(self, pen: tuple) -> None:
        super().__init__()
        self.pen = pen

    def __missing__(self, ch: str) -> Char:
        cell = Char(ch, *self.pen)
        if len(self) < _PEN_CACHE_LIMIT:
            self[ch] = cell
        return cell


class _Line(list):
    """A row's cells; `wrapped` when text ran on into it from the row above, so that a resize
    joins the two again. Made by list's own constructor: a row is made at every scroll."""

    wrapped = False


def _line(cells: Sequence[Char], wrapped: bool) -> _Line:
    line = _Line(cells)
    if wrapped:
        line.wrapped = True
    return line


class _Row:
    """A row as the screen-model interface reads it: any column answers, a blank past its cells."""

    __slots__ = ("_cells",)

    def __init__(self, cells: Sequence[Char]) -> None:
        self._cells = cells

    def __getitem__(self, column: int) -> Char:
        if 0 <= column < len(self._cells):
            return self._cells[column]
        return BLANK

    def cells(self, columns: int) -> Sequence[Char]:
        return self._cells[:columns]


class _Buffer(Mapping[int, _Row]):
    """The visible rows of the shown screen, or with `primary` those of the primary screen."""

    __slots__ = ("_screen", "_primary")

    def __init__(self, screen: "Screen", primary: bool) -> None:
        self._screen = screen
        self._primary = primary

    def __getitem__(self, row: int) -> _Row:
        if not isinstance(row, int) or not 0 <= row < self._screen.lines:
            raise KeyError(row)
        rows = self._screen._primary if self._primary else self._screen._rows
        return _Row(rows[row])

    def __iter__(self) -> Iterator[int]:
        return iter(range(self._screen.lines))

    def __len__(self) -> int:
        return self._screen.lines


class _HistoryTop(Sequence[_Row]):
    __slots__ = ("_rows",)

    def __init__(self, rows: deque) -> None:
        self._rows = rows

    def __len__(self) -> int:
        return len(self._rows)

    def __getitem__(self, index):  # type: ignore[override]
        if isinstance(index, slice):
            return [_Row(self._rows[i]) for i in range(*index.indices(len(self._rows)))]
        return _Row(self._rows[index])

    def __iter__(self) -> Iterator[_Row]:
        return (_Row(cells) for cells in self._rows)


class History:
    __slots__ = ("_rows",)

    def __init__(self, rows: deque) -> None:
        self._rows = rows

    @property
    def top(self) -> _HistoryTop:
        """Rows scrolled off the top, oldest first."""
        return _HistoryTop(self._rows)


class _Saved(NamedTuple):
    x: int
    y: int
    pen: tuple
    charsets: tuple[str, str]
    shift: int
    origin: bool


class SavedCursor(NamedTuple):
    x: int
    y: int
    pen: Char
    charsets: tuple[str, str]
    shift: int
    origin: bool


class Screen:
    """The emulated screen. Read through `mode`, `margins`, `columns`, `lines`, `history`, `buffer`
    and `cursor`; also `primary`, `primary_cursor` and `primary_pen` (the primary screen's rows,
    cursor and drawing style, also while the alternate screen is shown), `saved_cursor` (what ESC 8
    restores), `tab_stops` (columns) and `default_tab_stops` (every eighth column), `pen` (a blank cell in the current drawing style), `charsets` (the G0 and
    G1 designations, "B" for ASCII, "0" for line drawing), `shift` (0 for G0, 1 for G1) and
    `wrap_pending` (the last column was just written: the next character wraps)."""

    def __init__(self, columns: int, lines: int, history: int) -> None:
        if columns < 1 or lines < 1 or history < 0:
            raise ValueError("invalid terminal screen size")
        self.columns = columns
        self.lines = lines
        self._history: deque[tuple[Char, ...]] = deque(maxlen=history)
        self._history_wrapped: deque[bool] = deque(maxlen=history)
        self.history = History(self._history)
        self.buffer = _Buffer(self, primary=False)
        self.primary = _Buffer(self, primary=True)
        self._pens: dict[tuple, _PenCells] = {}
        self._reset()

    # -- state ----------------------------------------------------------------------------------

    def _reset(self) -> None:
        self._primary = self._blank_grid(BLANK)
        self._rows = self._primary
        self._alternate_on = False
        self.mode: set[int] = set(_DEFAULT_MODES)
        self._margins: Margins | None = None
        self.x = 0
        self.y = 0
        self.wrap_pending = False
        self._tabs = list(range(8, self.columns, 8))  # sorted
        self._set_pen(_DEFAULT_PEN)
        self._charsets = ["B", "B"]
        self.shift = 0
        self._translation = None
        # A saved cursor per screen, as in the browser's terminal; entering the alternate screen
        # with 1049 saves into the primary screen's.
        self._saved: dict[bool, _Saved | None] = {False: None, True: None}
        self._last_graphic = ""

    def _blank_grid(self, blank: Char) -> list[_Line]:
        return [_Line([blank] * self.columns) for _ in range(self.lines)]

    @property
    def margins(self) -> Margins | None:
        return self._margins

    @property
    def cursor(self) -> Cursor:
        return Cursor(self.x, self.y, MODE_CURSOR_VISIBLE not in self.mode)

    @property
    def primary_cursor(self) -> Cursor:
        """Where the cursor is when the primary screen is shown again."""
        saved = self._saved[False] if _private(1049) in self.mode else None
        if saved is None:
            return self.cursor
        return Cursor(saved.x, saved.y, MODE_CURSOR_VISIBLE not in self.mode)

    @property
    def primary_pen(self) -> Char:
        """The drawing style when the primary screen is shown again."""
        saved = self._saved[False] if _private(1049) in self.mode else None
        return self.pen if saved is None else Char(" ", *saved.pen)

    @property
    def saved_cursor(self) -> "SavedCursor | None":
        """What ESC 8 restores on the screen shown; None when nothing was saved there."""
        saved = self._saved[self._alternate_on]
        if saved is None:
            return None
        return SavedCursor(saved.x, saved.y, Char(" ", *saved.pen), saved.charsets, saved.shift, saved.origin)

    @property
    def tab_stops(self) -> list[int]:
        return list(self._tabs)

    @property
    def default_tab_stops(self) -> bool:
        return self._tabs == list(range(8, self.columns, 8))

    @property
    def pen(self) -> Char:
        return Char(" ", *self._pen)

    @property
    def charsets(self) -> tuple[str, str]:
        return (self._charsets[0], self._charsets[1])

    def _set_pen(self, pen: tuple) -> None:
        self._pen = pen
        cells = self._pens.get(pen)
        if cells is None:
            if len(self._pens) >= _PEN_CACHE_LIMIT:
                self._pens.clear()
            cells = self._pens[pen] = _PenCells(pen)
            if pen == _DEFAULT_PEN:
                cells[" "] = BLANK
        self._cells = cells
        bg = pen[1]
        if bg == "default":
            self._blank = BLANK
        else:
            self._blank = Char(" ", "default", bg)

    def _region(self) -> tuple[int, int]:
        margins = self._margins
        if margins is None:
            return 0, self.lines - 1
        return margins.top, margins.bottom

    def _update_translation(self) -> None:
        self._translation = _CHARSETS.get(self._charsets[self.shift])

    # -- text -----------------------------------------------------------------------------------

    def draw(self, text: str) -> None:
        """Writes a run of printable characters at the cursor."""
        if self._translation is not None:
            text = text.translate(self._translation)
        self._last_graphic = text[-1]
        if text.isascii():
            self._put_run(text)
            return
        start = 0
        for i, ch in enumerate(text):
            width = _width(ch)
            if width != 1:
                if i > start:
                    self._put_run(text[start:i])
                if width == 2:
                    self._put_wide(ch)
                else:
                    self._combine(ch)
                start = i + 1
        if start < len(text):
            self._put_run(text[start:])

    def draw_lines(self, lines: list[str]) -> None:
        """Lines of printable ASCII, each followed by CR LF: as drawing each, a carriage return and
        a line feed, but once the cursor scrolls at the bottom of the whole screen, the rows that
        only pass through on their way to the history are made once, and rows that would leave
        the history again within the run are never made (a flood of short lines is all scrolling)."""
        # Insert mode makes no difference on a fresh row.
        whole_rows = self._margins is None and self._translation is None and max(map(len, lines)) <= self.columns
        for done, text in enumerate(lines, 1):
            if text:
                self.draw(text)
            self.carriage_return()
            scrolls = self.y == self.lines - 1
            self.linefeed()
            if scrolls and whole_rows and done < len(lines):
                self._scroll_lines(lines[done:])
                return

    def _scroll_lines(self, texts: list[str]) -> None:
        """The rest of `draw_lines` with the cursor at the start of a fresh row at the bottom."""
        rows = self._rows
        above = self.lines - 1
        kept = 0 if self._alternate_on else (self._history.maxlen or 0)
        # The run's rows and the screen's rows above the cursor pass through the screen in turn; the
        # first `first` of them would leave the history again before the run ends.
        first = len(texts) - min(len(texts), kept)
        old = rows[min(first, above):above]
        new = texts[max(0, first - above):]
        leaving = len(old) + len(new) - above
        for row in old[:leaving]:
            self._keep(row)
        cells = self._cells
        blank = self._blank
        gone = max(0, leaving - len(old))
        if gone:
            if blank is BLANK:
                # Trailing default blanks are cut from kept rows; spaces are default blanks too
                # under the default pen.
                spaces = cells[" "] is BLANK
                self._history.extend(tuple(map(cells.__getitem__, text.rstrip(" ") if spaces else text)) or _EMPTY
                                     for text in new[:gone])
            else:
                self._history.extend(tuple(self._text_row(text)) for text in new[:gone])
            self._history_wrapped.extend([False] * gone)
        rows[:] = old[leaving:] + [self._text_row(text) for text in new[gone:]] + [self._blank_row()]
        last = next((text for text in reversed(texts) if text), "")
        if last:
            self._last_graphic = last[-1]

    def lines_that_replace_everything(self) -> int | None:
        """How many lines of plain text, from wherever the cursor stands, leave nothing on the screen
        or in its history that was there before them: up to a screen's worth to reach the bottom, a
        line drawn over what was there, then a screen and the history of scrolling. None inside a
        scroll region, whose rows outside it stay."""
        if self._margins is not None:
            return None
        return 2 * self.lines + (0 if self._alternate_on else (self._history.maxlen or 0))

    def _text_row(self, text: str) -> _Line:
        return _Line([*map(self._cells.__getitem__, text), *[self._blank] * (self.columns - len(text))])

    def _wrap(self) -> None:
        self.wrap_pending = False
        self.x = 0
        self.index()
        self._rows[self.y].wrapped = True

    def _put_run(self, text: str) -> None:
        columns = self.columns
        autowrap = MODE_AUTOWRAP in self.mode
        insert = MODE_INSERT in self.mode
        cells = self._cells
        start = 0
        length = len(text)
        while start < length:
            if self.wrap_pending:
                self._wrap()
            x = self.x
            stop = start + columns - x
            if stop < length and not autowrap:
                # Without wrapping the rest of the run overwrites the last column: its last one stays.
                chunk = text[start:stop - 1] + text[-1]
                start = length
            else:
                chunk = text[start:stop]
                start = stop
            new = list(map(cells.__getitem__, chunk))
            row = self._rows[self.y]
            end = x + len(new)
            if insert:
                self._split_wide(row, x, x)
                row[x:x] = new
                self._cut_row(row)
            else:
                self._split_wide(row, x, end)
                row[x:end] = new
            if end >= columns:
                self.x = columns - 1
                self.wrap_pending = autowrap
            else:
                self.x = end

    def _put_wide(self, ch: str) -> None:
        columns = self.columns
        if columns < 2:
            return
        autowrap = MODE_AUTOWRAP in self.mode
        if self.wrap_pending:
            self._wrap()
        if self.x == columns - 1:
            if not autowrap:
                return
            self._wrap()
        x = self.x
        cell = self._cells[ch]
        half = self._cells[""]
        row = self._rows[self.y]
        if MODE_INSERT in self.mode:
            self._split_wide(row, x, x)
            row[x:x] = (cell, half)
            self._cut_row(row)
        else:
            self._split_wide(row, x, x + 2)
            row[x] = cell
            row[x + 1] = half
        if x + 2 >= columns:
            self.x = columns - 1
            self.wrap_pending = autowrap
        else:
            self.x = x + 2

    def _combine(self, ch: str) -> None:
        x = self.x if self.wrap_pending else self.x - 1
        row = self._rows[self.y]
        if x > 0 and row[x].data == "":
            x -= 1
        if x < 0:
            return
        cell = row[x]
        if cell.data and len(cell.data) < MAX_CELL_CHARS:
            row[x] = cell._replace(data=cell.data + ch)

    def _split_wide(self, row: list[Char], start: int, end: int) -> None:
        """Before cells [start, end) change: a double-width character cut in half by that range
        leaves a blank in its other half."""
        if 0 < start < self.columns and row[start].data == "":
            row[start - 1] = row[start - 1]._replace(data=" ")
        if end < self.columns and row[end].data == "" and end > start:
            row[end] = row[end]._replace(data=" ")

    def _cut_row(self, row: list[Char]) -> None:
        """Drops what an insertion pushed past the right edge, and a left half losing its right."""
        columns = self.columns
        if len(row) > columns:
            if row[columns].data == "":
                row[columns - 1] = row[columns - 1]._replace(data=" ")
            del row[columns:]

    def repeat(self, count: int) -> None:
        if self._last_graphic:
            self.draw(self._last_graphic * min(count, self.columns * self.lines))

    # -- cursor motion --------------------------------------------------------------------------

    def _goto(self, x: int, y: int) -> None:
        self.x = min(max(x, 0), self.columns - 1)
        self.y = min(max(y, 0), self.lines - 1)
        self.wrap_pending = False

    def cursor_position(self, row: int, column: int) -> None:
        """Moves to 1-based `row` and `column`, rows counted in the region under origin mode."""
        if MODE_ORIGIN in self.mode:
            top, bottom = self._region()
            self._goto(column - 1, min(top + max(row, 1) - 1, bottom))
        else:
            self._goto(column - 1, row - 1)

    def cursor_column(self, column: int) -> None:
        self._goto(column - 1, self.y)

    def cursor_row(self, row: int) -> None:
        self.cursor_position(row, self.x + 1)

    def cursor_up(self, count: int) -> None:
        top, _ = self._region()
        floor = top if self.y >= top else 0
        self._goto(self.x, max(self.y - count, floor))

    def cursor_down(self, count: int) -> None:
        _, bottom = self._region()
        ceiling = bottom if self.y <= bottom else self.lines - 1
        self._goto(self.x, min(self.y + count, ceiling))

    def cursor_forward(self, count: int) -> None:
        self._goto(self.x + count, self.y)

    def cursor_back(self, count: int) -> None:
        self._goto(self.x - count, self.y)

    def carriage_return(self) -> None:
        self.x = 0
        self.wrap_pending = False

    def backspace(self) -> None:
        self.wrap_pending = False
        if self.x > 0:
            self.x -= 1

    def tab(self, count: int = 1) -> None:
        if self.wrap_pending:
            return  # as in the browser's terminal: the next character still wraps
        tabs = self._tabs
        i = bisect.bisect_right(tabs, self.x) + min(count, self.columns) - 1
        self.x = tabs[i] if i < len(tabs) else self.columns - 1
        self.wrap_pending = False

    def back_tab(self, count: int) -> None:
        tabs = self._tabs
        i = bisect.bisect_left(tabs, self.x) - min(count, self.columns)
        self._goto(tabs[i] if i >= 0 else 0, self.y)

    def set_tab_stop(self) -> None:
        i = bisect.bisect_left(self._tabs, self.x)
        if i == len(self._tabs) or self._tabs[i] != self.x:
            self._tabs.insert(i, self.x)

    def clear_tab_stops(self, how: int) -> None:
        if how == 0:
            if self.x in self._tabs:
                self._tabs.remove(self.x)
        elif how == 3:
            self._tabs.clear()

    def save_cursor(self) -> None:
        self._saved[self._alternate_on] = self._snapshot()

    def restore_cursor(self) -> None:
        self._restore(self._saved[self._alternate_on])

    def _snapshot(self) -> _Saved:
        return _Saved(self.x, self.y, self._pen, self.charsets, self.shift,
                      MODE_ORIGIN in self.mode)

    def _restore(self, saved: _Saved | None) -> None:
        if saved is None:
            saved = _Saved(0, 0, _DEFAULT_PEN, ("B", "B"), 0, False)
        # A cursor saved with a pending wrap comes back on the last column without it, as in the
        # browser's terminal.
        self._goto(saved.x, saved.y)
        self._set_pen(saved.pen)
        self._charsets = list(saved.charsets)
        self.shift = saved.shift
        self._update_translation()
        if saved.origin:
            self.mode.add(MODE_ORIGIN)
        else:
            self.mode.discard(MODE_ORIGIN)

    # -- scrolling ------------------------------------------------------------------------------

    def index(self) -> None:
        # A line feed ends a pending wrap, as in the browser's terminal: the cursor stays on the
        # last column of the next row.
        self.wrap_pending = False
        top, bottom = self._region()
        if self.y == bottom:
            self._scroll_up(top, bottom, 1)
        elif self.y < self.lines - 1:
            self.y += 1

    def reverse_index(self) -> None:
        self.wrap_pending = False
        top, bottom = self._region()
        if self.y == top:
            self._scroll_down(top, bottom, 1)
        elif self.y > 0:
            self.y -= 1

    def linefeed(self) -> None:
        y = self.y
        self.index()
        if self.y != y:
            # A row reached by an explicit line feed no longer continues the one above.
            self._rows[self.y].wrapped = False
        if MODE_NEWLINE in self.mode:
            self.carriage_return()

    def _blank_row(self) -> _Line:
        return _Line([self._blank] * self.columns)

    def _scroll_up(self, top: int, bottom: int, count: int, keep: bool = True) -> None:
        count = min(count, bottom - top + 1)
        rows = self._rows
        # Rows leaving the top of the screen are kept, also from a region that starts there, as
        # the browser's terminal keeps them.
        if keep and top == 0 and not self._alternate_on:
            for row in rows[:count]:
                self._keep(row)
        del rows[top:top + count]
        rows[bottom - count + 1:bottom - count + 1] = [self._blank_row() for _ in range(count)]

    def _scroll_down(self, top: int, bottom: int, count: int) -> None:
        count = min(count, bottom - top + 1)
        rows = self._rows
        del rows[bottom - count + 1:bottom + 1]
        rows[top:top] = [self._blank_row() for _ in range(count)]

    def _keep(self, row: _Line) -> None:
        if self._history.maxlen == 0:
            return
        self._history_wrapped.append(row.wrapped)
        length = _content_length(row)
        self._history.append(tuple(row[:length]) if length else _EMPTY)

    def scroll_up(self, count: int) -> None:
        # As in the browser's terminal, rows scrolled off by SU are not kept.
        top, bottom = self._region()
        self._scroll_up(top, bottom, count, keep=False)

    def scroll_down(self, count: int) -> None:
        top, bottom = self._region()
        self._scroll_down(top, bottom, count)

    def insert_lines(self, count: int) -> None:
        top, bottom = self._region()
        if top <= self.y <= bottom:
            self._scroll_down(self.y, bottom, count)
            self.carriage_return()

    def delete_lines(self, count: int) -> None:
        top, bottom = self._region()
        if top <= self.y <= bottom:
            self._scroll_up(self.y, bottom, count, keep=False)
            self.carriage_return()

    def alignment_test(self) -> None:
        """DECALN: the screen filled with "E", no region, the cursor home."""
        cell = Char("E", "default", self._pen[1])
        self._rows[:] = [_Line([cell] * self.columns) for _ in range(self.lines)]
        self._margins = None
        self._goto(0, 0)

    def set_margins(self, top: int, bottom: int) -> None:
        """DECSTBM with 1-based rows, 0 for a default."""
        top = max(top, 1) - 1
        bottom = (bottom or self.lines) - 1
        bottom = min(bottom, self.lines - 1)
        if top >= bottom:
            return
        self._margins = None if (top == 0 and bottom == self.lines - 1) else Margins(top, bottom)
        self.cursor_position(1, 1)

    # -- erasing and editing --------------------------------------------------------------------

    def erase_in_line(self, how: int) -> None:
        row = self._rows[self.y]
        x = self.x
        if how == 0:
            if self.wrap_pending:
                return  # the cursor stands past the last column: nothing lies to its right
            if x == 0:
                row.wrapped = False
            self._split_wide(row, x, self.columns)
            row[x:] = [self._blank] * (self.columns - x)
        elif how == 1:
            self._split_wide(row, 0, x + 1)
            row[:x + 1] = [self._blank] * (x + 1)
        elif how == 2:
            self._rows[self.y] = self._blank_row()

    def erase_in_display(self, how: int) -> None:
        if how == 0:
            self.erase_in_line(0)
            for y in range(self.y + 1, self.lines):
                self._rows[y] = self._blank_row()
        elif how == 1:
            self.erase_in_line(1)
            self._rows[self.y].wrapped = False
            if self.x + 1 >= self.columns and self.y + 1 < self.lines:
                self._rows[self.y + 1].wrapped = False
            for y in range(self.y):
                self._rows[y] = self._blank_row()
        elif how == 2:
            for y in range(self.lines):
                self._rows[y] = self._blank_row()
        elif how == 3:
            self._history.clear()
            self._history_wrapped.clear()

    def erase_characters(self, count: int) -> None:
        self.wrap_pending = False
        row = self._rows[self.y]
        x = self.x
        end = min(x + count, self.columns)
        self._split_wide(row, x, end)
        row[x:end] = [self._blank] * (end - x)

    def insert_characters(self, count: int) -> None:
        row = self._rows[self.y]
        x = self.x
        count = min(count, self.columns - x)
        self._split_wide(row, x, x)
        row[x:x] = [self._blank] * count
        self._cut_row(row)
        self.wrap_pending = False

    def delete_characters(self, count: int) -> None:
        row = self._rows[self.y]
        x = self.x
        count = min(count, self.columns - x)
        self._split_wide(row, x, x + count)
        del row[x:x + count]
        row.extend([self._blank] * count)
        self.wrap_pending = False

    # -- modes and attributes -------------------------------------------------------------------

    def set_modes(self, modes: list[int], private: bool, on: bool) -> None:
        for n in modes:
            if not private:
                if n in (MODE_INSERT, MODE_NEWLINE):
                    (self.mode.add if on else self.mode.discard)(n)
                continue
            value = _private(n)
            if value in _ALTERNATE_MODES:
                self._switch_alternate(value, on)
                continue
            if on:
                self.mode.add(value)
            else:
                self.mode.discard(value)
            if value == MODE_ORIGIN:
                self.cursor_position(1, 1)
            elif value == MODE_AUTOWRAP and not on:
                self.wrap_pending = False

    def _switch_alternate(self, value: int, on: bool) -> None:
        if on:
            if self._alternate_on:
                self.mode.add(value)
                return
            if value == _private(1049):
                self._saved[False] = self._snapshot()
            self._saved[True] = None
            self.mode.add(value)
            self._alternate_on = True
            self._rows = self._blank_grid(self._blank)
            self.wrap_pending = False
        else:
            if not self._alternate_on:
                return
            self.mode.difference_update(_ALTERNATE_MODES)
            self._alternate_on = False
            self._rows = self._primary
            if value == _private(1049):
                self._restore(self._saved[False])
            self.wrap_pending = False

    def designate(self, slot: int, charset: str) -> None:
        self._charsets[slot] = charset if charset in _CHARSETS else "B"
        self._update_translation()

    def shift_to(self, slot: int) -> None:
        self.shift = slot
        self._update_translation()

    def select_graphic_rendition(self, params: list[list[int | None]]) -> None:
        fg, bg, bold, italics, underscore, strikethrough, reverse, blink = self._pen
        i = 0
        count = len(params)
        while i < count:
            sub = params[i]
            code = sub[0] or 0
            i += 1
            if code == 0:
                fg, bg, bold, italics, underscore, strikethrough, reverse, blink = _DEFAULT_PEN
            elif code == 1:
                bold = True
            elif code == 3:
                italics = True
            elif code == 4:
                underscore = len(sub) < 2 or sub[1] != 0
            elif code in (5, 6):
                blink = True
            elif code == 7:
                reverse = True
            elif code == 9:
                strikethrough = True
            elif code == 21:
                underscore = True
            elif code == 22:
                bold = False
            elif code == 23:
                italics = False
            elif code == 24:
                underscore = False
            elif code == 25:
                blink = False
            elif code == 27:
                reverse = False
            elif code == 29:
                strikethrough = False
            elif 30 <= code <= 37:
                fg = _NAMES[code - 30]
            elif 40 <= code <= 47:
                bg = _NAMES[code - 40]
            elif 90 <= code <= 97:
                fg = _PALETTE16[code - 82]
            elif 100 <= code <= 107:
                bg = _PALETTE16[code - 92]
            elif code == 39:
                fg = "default"
            elif code == 49:
                bg = "default"
            elif code in (38, 48):
                if len(sub) > 1:
                    colour = _extended_colour(sub[1:], colon=True)
                else:
                    colour, used = _extended_colour_params(params, i)
                    i += used
                if colour is not None:
                    if code == 38:
                        fg = colour
                    else:
                        bg = colour
        self._set_pen((fg, bg, bold, italics, underscore, strikethrough, reverse, blink))

    # -- size -----------------------------------------------------------------------------------

    def resize(self, columns: int, lines: int) -> None:
        """Takes a new window size as the browser's terminal does: on the primary screen the rows
        that autowrap continued are joined and wrapped again at the new width, except those holding
        the cursor, which the program redraws itself; rows move between the screen and the history
        at the top; the region is reset. The alternate screen is cut or padded."""
        if columns < 1 or lines < 1:
            raise ValueError("invalid terminal screen size")
        if columns == self.columns and lines == self.lines:
            return
        old = _Size(self.columns, self.lines)
        new = _Size(columns, lines)
        # A pending wrap is a column past the last one there, so a wider screen goes on in this row.
        x = self.x + (1 if self.wrap_pending else 0)
        saved = self._saved[False]
        waiting = self._alternate_on and _private(1049) in self.mode and saved is not None
        # History rows that no run continues and that fit the new width come back as they are:
        # only the rows a reflow changes are padded into cells.
        following = list(self._history_wrapped)[1:]
        following.append(bool(self._primary) and self._primary[0].wrapped)
        kept = [_Kept(cells) if not wrapped and not next_wrapped and len(cells) <= columns
                else _line(cells + (BLANK,) * (old.columns - len(cells)), wrapped)
                for cells, wrapped, next_wrapped in zip(self._history, self._history_wrapped, following)]
        primary = _resized(_BufferState(kept + self._primary, len(kept),
                                         *((saved.x, saved.y) if waiting else (x, self.y)),
                                         len(kept) + saved.y if saved is not None else 0),
                           old, new, self._history.maxlen or 0, reflow=bool(self._history.maxlen))
        self.columns = columns
        self.lines = lines
        self._history.clear()
        self._history_wrapped.clear()
        history, history_wrapped = self._history, self._history_wrapped
        for row in primary.rows[:primary.base]:
            if type(row) is _Kept:
                history_wrapped.append(False)
                history.append(row.cells)
            else:
                self._keep(_fitted(row, columns))
        self._primary = [_fitted(_unkept(row, columns), columns) for row in primary.rows[primary.base:]]
        if self._alternate_on:
            alternate = _resized(_BufferState(list(self._rows), 0, x, self.y, 0), old, new, 0, reflow=False)
            self._rows = [_fitted(row, columns) for row in alternate.rows]
            self.x, self.y = alternate.x, alternate.y
            if waiting:
                self._saved[False] = saved._replace(x=primary.x, y=primary.y)
            alternate_saved = self._saved[True]
            if alternate_saved is not None:
                self._saved[True] = alternate_saved._replace(
                    x=min(alternate_saved.x, columns - 1), y=min(alternate_saved.y, lines - 1))
        else:
            self._rows = self._primary
            self.x, self.y = primary.x, primary.y
        if saved is not None and not waiting:
            self._saved[False] = saved._replace(
                x=min(saved.x, columns - 1), y=min(max(primary.saved_y - primary.base, 0), lines - 1))
        self.wrap_pending = False
        self._margins = None
        stops = [stop for stop in self._tabs if stop < columns]
        if columns > old.columns:
            # As the browser's terminal: default stops go on from the last stop there is.
            stops += range((stops[-1] if stops else 0) + 8, columns, 8)
        self._tabs = stops

    def reset(self) -> None:
        """RIS: everything returns to its initial state, the history too (as the browser's
        terminal does)."""
        self._history.clear()
        self._history_wrapped.clear()
        self._reset()


# -- resizing -------------------------------------------------------------------------------------
# The browser terminal's resize, on one list of rows: the history (`base` rows) then the screen.


class _Size(NamedTuple):
    columns: int
    lines: int


class _BufferState(NamedTuple):
    """`y` counts from the screen's top, `saved_y` (the row of a saved cursor) from the first row."""

    rows: "list[_Line | _Kept]"  # history rows a resize leaves alone stay `_Kept`
    base: int
    x: int
    y: int
    saved_y: int


class _Kept:
    """A history row a resize leaves as it is (its cells without trailing blanks)."""

    __slots__ = ("cells",)
    wrapped = False

    def __init__(self, cells: tuple[Char, ...]) -> None:
        self.cells = cells


def _unkept(row: "_Line | _Kept", columns: int) -> _Line:
    if type(row) is _Kept:
        return _Line(row.cells + (BLANK,) * (columns - len(row.cells)))
    return row


def _is_wide(cell: Char) -> bool:
    return bool(cell.data) and _width(cell.data[0]) == 2


_BLANK_RUNS: dict[int, list[Char]] = {}


def _blank_run(length: int) -> list[Char]:
    run = _BLANK_RUNS.get(length)
    if run is None:
        if len(_BLANK_RUNS) > 64:
            _BLANK_RUNS.clear()
        run = _BLANK_RUNS[length] = [BLANK] * length
    return run


def _content_length(row: list[Char]) -> int:
    """Up to the last cell that is not a default blank, found by bisection: a suffix of blanks
    compares at C speed."""
    length = len(row)
    if not length or row[-1] != BLANK:
        return length
    blanks = _blank_run(length)
    low, high = 0, length
    while low < high:
        middle = (low + high) // 2
        if row[middle:] == blanks[middle:]:
            high = middle
        else:
            low = middle + 1
    return low


def _wrapped_length(group: list[_Line], i: int, columns: int) -> int:
    """The cells row `i` of a wrapped run adds to the run: all but the last row are full, save one
    whose blank last cell was left by a double-width character wrapped to the next row."""
    if i == len(group) - 1:
        return _content_length(group[i])
    if group[i][columns - 1].data == " " and _is_wide(group[i + 1][0]):
        return columns - 1
    return columns


def _fitted(row: _Line, columns: int) -> _Line:
    if len(row) > columns:
        if row[columns].data == "":
            row[columns - 1] = row[columns - 1]._replace(data=" ")
        del row[columns:]
    elif len(row) < columns:
        row.extend([BLANK] * (columns - len(row)))
    return row


def _resized(state: _BufferState, old: _Size, new: _Size, history: int, reflow: bool) -> _BufferState:
    rows, base, x, y, saved_y = state
    width = max(old.columns, new.columns)
    if new.columns > old.columns:
        for row in rows:
            if type(row) is _Line:
                row.extend([BLANK] * (new.columns - len(row)))
    down = 0
    if new.lines > old.lines:
        for _ in range(new.lines - old.lines):
            if len(rows) < new.lines + base:
                if base > 0 and len(rows) <= base + y + down + 1:
                    # The cursor is on the last row: the screen grows upwards into the history.
                    base -= 1
                    down += 1
                else:
                    rows.append(_Line([BLANK] * width))
    else:
        for _ in range(old.lines - new.lines):
            if len(rows) > new.lines + base:
                if len(rows) > base + y + 1:
                    rows.pop()  # below the cursor
                else:
                    base += 1
    excess = len(rows) - (new.lines + history)
    if excess > 0:
        del rows[:excess]
        base = max(base - excess, 0)
        saved_y = max(saved_y - excess, 0)
    x = min(x, new.columns - 1)
    y = min(y, new.lines - 1) + down
    state = _BufferState(rows, base, x, y, saved_y)
    if reflow and new.columns > old.columns:
        state = _reflow_wider(state, old, new)
    elif reflow and new.columns < old.columns:
        state = _reflow_narrower(state, old, new, history)
    rows, base, x, y, saved_y = state
    # Whatever the reflow did, the screen is the last `lines` rows.
    base = max(base, len(rows) - new.lines)
    while len(rows) - base < new.lines:
        if base > 0:
            base -= 1
        else:
            rows.append(_Line([BLANK] * new.columns))
    return _BufferState(rows, base, x, min(y, new.lines - 1), saved_y)


def _wrapped_run_end(rows: list[_Line], start: int) -> int:
    end = start + 1
    while end < len(rows) and rows[end].wrapped:
        end += 1
    return end


def _reflow_wider(state: _BufferState, old: _Size, new: _Size) -> _BufferState:
    rows, base, x, y, saved_y = state
    columns = new.columns
    cursor = base + y
    dropped: set[int] = set()
    start = 0
    while start < len(rows) - 1:
        end = _wrapped_run_end(rows, start)
        if end == start + 1 or start <= cursor < end:
            start = end
            continue
        group = rows[start:end]
        dest, dest_column = 0, _wrapped_length(group, 0, old.columns)
        source, source_column = 1, 0
        while source < len(group):
            source_length = _wrapped_length(group, source, old.columns)
            count = min(source_length - source_column, columns - dest_column)
            group[dest][dest_column:dest_column + count] = group[source][source_column:source_column + count]
            dest_column += count
            if dest_column == columns:
                dest += 1
                dest_column = 0
            source_column += count
            if source_column == source_length:
                source += 1
                source_column = 0
            if dest_column == 0 and dest != 0 and _is_wide(group[dest - 1][columns - 1]):
                # A double-width character never straddles two rows.
                group[dest][0] = group[dest - 1][columns - 1]
                group[dest - 1][columns - 1] = BLANK
                dest_column = 1
        group[dest][dest_column:columns] = [BLANK] * (columns - dest_column)
        for k in range(len(group) - 1, 0, -1):
            if k > dest or _content_length(group[k]) == 0:
                dropped.add(start + k)
            else:
                break
        start = end
    if not dropped:
        return state
    rows = [row for i, row in enumerate(rows) if i not in dropped]
    for _ in range(len(dropped)):
        if base == 0:
            y = max(y - 1, 0)
            if len(rows) < new.lines:
                rows.append(_Line([BLANK] * columns))
        else:
            base -= 1
    return _BufferState(rows, base, x, y, max(saved_y - len(dropped), 0))


def _new_line_lengths(group: list[_Line], old_lengths: list[int], columns: int) -> list[int]:
    needed = sum(old_lengths)
    lengths: list[int] = []
    source_column = source_line = available = 0
    while available < needed:
        if needed - available < columns:
            lengths.append(needed - available)
            break
        source_column += columns
        old_length = old_lengths[source_line]
        if source_column > old_length:
            source_column -= old_length
            source_line = min(source_line + 1, len(group) - 1)
        wide = _is_wide(group[source_line][source_column - 1])
        if wide:
            source_column -= 1
        length = columns - 1 if wide else columns
        lengths.append(length)
        available += length
    return lengths


def _reflow_narrower(state: _BufferState, old: _Size, new: _Size, history: int) -> _BufferState:
    rows, base, x, y, saved_y = state
    columns = new.columns
    capacity = new.lines + history
    inserted: dict[int, list[_Line]] = {}
    count_inserted = 0
    index = len(rows) - 1
    while index >= 0:
        row = rows[index]
        if type(row) is _Kept or (not row.wrapped and _content_length(row) <= columns):
            index -= 1
            continue
        end = index + 1
        while rows[index].wrapped and index > 0:
            index -= 1
        if index <= base + y < end:
            index -= 1
            continue
        group = rows[index:end]
        old_lengths = [_wrapped_length(group, i, old.columns) for i in range(len(group))]
        last_length = old_lengths[-1]
        lengths = _new_line_lengths(group, old_lengths, columns)
        added = len(lengths) - len(group)
        if not lengths or added < 0:
            index -= 1
            continue
        if base == 0 and y != len(rows) - 1:
            trimmed = max(0, y - capacity + added)
        else:
            trimmed = max(0, len(rows) - capacity + added)
        extra = [_line([BLANK] * old.columns, True) for _ in range(added)]
        if extra:
            inserted[end - 1] = extra
            count_inserted += added
        group += extra
        dest = len(lengths) - 1
        dest_column = lengths[dest]
        if dest_column == 0:
            dest -= 1
            dest_column = lengths[dest]
        source = len(group) - added - 1
        source_column = last_length
        # Backwards, so that the cells move within the rows they came in.
        while source >= 0 and dest >= 0:
            count = min(source_column, dest_column)
            group[dest][dest_column - count:dest_column] = group[source][source_column - count:source_column]
            dest_column -= count
            if dest_column == 0:
                dest -= 1
                dest_column = lengths[dest] if dest >= 0 else 0
            source_column -= count
            if source_column == 0:
                source -= 1
                source_column = _wrapped_length(group, max(source, 0), old.columns)
        for i, length in enumerate(lengths):
            if length < columns:
                group[i][length] = BLANK
        for _ in range(added - trimmed):
            if base == 0:
                if y < new.lines - 1:
                    y += 1
                    rows.pop()
                else:
                    base += 1
            elif base < min(capacity, len(rows) + count_inserted) - new.lines:
                base += 1
        saved_y = min(saved_y + added, base + new.lines - 1)
        index -= 1
    if inserted:
        out: list[_Line] = []
        for i, row in enumerate(rows):
            out.append(row)
            out += inserted.get(i, ())
        # Past the capacity the oldest rows go; the screen stays the last rows.
        del out[:max(len(out) - capacity, 0)]
        rows = out
    return _BufferState(rows, base, x, y, saved_y)


def _extended_colour(args: list[int | None], colon: bool) -> str | None:
    kind = args[0] if args else None
    if kind == 5 and len(args) >= 2 and args[1] is not None:
        return _indexed_colour(args[1])
    if kind == 2:
        rgb = args[1:]
        if colon and len(rgb) >= 4:
            rgb = rgb[1:4]  # a colour-space id comes first
        rgb = [v or 0 for v in rgb[:3]]
        if len(rgb) == 3 and all(0 <= v <= 255 for v in rgb):
            return "{:02x}{:02x}{:02x}".format(*rgb)
    return None


def _extended_colour_params(params: list[list[int | None]], i: int) -> tuple[str | None, int]:
    kind = params[i][0] if i < len(params) else None
    if kind == 5:
        args = [p[0] for p in params[i:i + 2]]
    elif kind == 2:
        args = [p[0] for p in params[i:i + 4]]
    else:
        return None, 0
    return _extended_colour(args, colon=False), len(args)


# -- the stream ---------------------------------------------------------------------------------

_GROUND, _ESCAPE, _ESCAPE_INTERMEDIATE, _CSI, _CSI_IGNORE, _STRING = range(6)

_TEXT = re.compile(r"[^\x00-\x1f\x7f-\x9f]+")
# Two or more lines of printable ASCII, each ended by CR LF: output that mostly scrolls.
_PLAIN_LINES = re.compile(r"(?:[ -~]*+\r\n){2,}")
_CSI_WHOLE = re.compile(r"\x1b\[([0-?]*)([ -/]*)([@-~])")
_STRING_END = re.compile(r"[\x07\x18\x1a\x1b\x9c]")
_STRING_END_NO_BEL = re.compile(r"[\x18\x1a\x1b\x9c]")


# Plain lines: printable ASCII, each ended by CR LF. A feed at least `FLOOD_MIN_BYTES` long is taken in
# slices of about `FLOOD_SLICE_BYTES`, each cut after a line feed; of consecutive slices of plain lines
# only the last lines are taken in (see `Stream._take_flood`).
_PLAIN_BYTES = bytes(range(0x20, 0x7F)) + b"\r\n"
FLOOD_MIN_BYTES = 64 << 10
FLOOD_SLICE_BYTES = 256 << 10


def _slices(data: bytes) -> Iterator[bytes]:
    start, end = 0, len(data)
    while start < end:
        stop = start + FLOOD_SLICE_BYTES
        if stop < end:
            stop = data.rfind(b"\n", start, stop) + 1 or stop
        yield data[start:stop]
        start = stop


def _plain_lines(data: bytes) -> int | None:
    """How many lines `data` ends, when it is all plain lines but perhaps an unended last one."""
    if data.translate(None, _PLAIN_BYTES):
        return None
    pairs = data.count(b"\r\n")
    return pairs if pairs == data.count(b"\r") == data.count(b"\n") else None


class Stream:
    """Feeds bytes to a `Screen`."""

    def __init__(self, screen: Screen) -> None:
        self._screen = screen
        self._decoder = codecs.getincrementaldecoder("utf-8")(errors="replace")
        self._state = _GROUND
        self._collected = ""
        self._intermediate = ""
        self._string_length = 0
        self._string_bel = False

    @property
    def parser_neutral(self) -> bool:
        return self._state == _GROUND

    def decoder_pending_bytes(self) -> bytes:
        return self._decoder.getstate()[0]

    def feed(self, data: bytes) -> None:
        if len(data) < FLOOD_MIN_BYTES:
            self._take(data)
            return
        flood: list[tuple[bytes, int]] = []
        for piece in _slices(data):
            # A run of plain lines starts only where nothing is under way: no sequence, no partial
            # character, no scroll region.
            lines = _plain_lines(piece) if flood or self._flood_can_start() else None
            if lines is not None:
                flood.append((piece, lines))
                continue
            self._take_flood(flood)
            flood = []
            self._take(piece)
        self._take_flood(flood)

    def _take(self, data: bytes) -> None:
        text = self._decoder.decode(data)
        if text:
            self._parse(text)

    def _flood_can_start(self) -> bool:
        return self._state == _GROUND and not self.decoder_pending_bytes() and \
            self._screen.lines_that_replace_everything() is not None

    def _take_flood(self, flood: list[tuple[bytes, int]]) -> None:
        """Consecutive slices of plain lines: the lines before the last `needed` scroll out of the
        screen and the history whatever they hold, so only those are taken in, and a flood of output
        costs the lines kept rather than the lines printed. All of them when they are fewer, or when
        the last ones are all empty (the character REP repeats is in an earlier one)."""
        needed = self._screen.lines_that_replace_everything()
        last: list[bytes] = []
        lines = 0
        for piece, count in reversed(flood):
            last.append(piece)
            lines += count
            if needed is not None and lines > needed:
                run = b"".join(reversed(last))
                cut = len(run)
                for _ in range(needed + 1):
                    cut = run.rfind(b"\r\n", 0, cut)
                tail = run[cut + 2:]
                if tail.strip(b"\r\n"):
                    self._take(tail)
                    return
                break
        for piece, _ in flood:
            self._take(piece)

    def _parse(self, text: str) -> None:
        screen = self._screen
        pos = 0
        end = len(text)
        text_match = _TEXT.match
        csi_match = _CSI_WHOLE.match
        lines_match = _PLAIN_LINES.match
        while pos < end:
            if self._state == _GROUND:
                found = lines_match(text, pos)
                if found is not None:
                    screen.draw_lines(text[pos:found.end() - 2].split("\r\n"))
                    pos = found.end()
                    continue
                found = text_match(text, pos)
                if found is not None:
                    screen.draw(found.group())
                    pos = found.end()
                    continue
                ch = text[pos]
                if ch == "\x1b":
                    whole = csi_match(text, pos)
                    if whole is not None and len(whole.group()) <= MAX_SEQUENCE_CHARS:
                        params, intermediate, final = whole.groups()
                        self._csi_dispatch(params, intermediate, final)
                        pos = whole.end()
                        continue
                pos += 1
                self._control(ch)
            elif self._state == _STRING:
                pos = self._skip_string(text, pos)
            else:
                ch = text[pos]
                pos += 1
                self._step(ch)

    def _control(self, ch: str) -> None:
        """A control character: C0 executes, ESC and C1 introducers enter their states."""
        code = ord(ch)
        screen = self._screen
        if code == 0x1B:
            self._enter(_ESCAPE)
        elif code >= 0x80:
            self._c1(code)
        elif code == 0x0D:
            screen.carriage_return()
        elif code in (0x0A, 0x0B, 0x0C):
            screen.linefeed()
        elif code == 0x08:
            screen.backspace()
        elif code == 0x09:
            screen.tab()
        elif code == 0x0E:
            screen.shift_to(1)
        elif code == 0x0F:
            screen.shift_to(0)
        elif code in (0x18, 0x1A):
            self._state = _GROUND

    def _c1(self, code: int) -> None:
        screen = self._screen
        if code == 0x9B:
            self._enter(_CSI)
        elif code == 0x9D:
            self._enter_string(bel=True)
        elif code in (0x90, 0x98, 0x9E, 0x9F):
            self._enter_string(bel=False)
        elif code == 0x9C:
            self._state = _GROUND
        elif code == 0x84:
            screen.index()
        elif code == 0x85:
            screen.carriage_return()
            screen.index()
        elif code == 0x88:
            screen.set_tab_stop()
        elif code == 0x8D:
            screen.reverse_index()

    def _enter(self, state: int) -> None:
        self._state = state
        self._collected = ""
        self._intermediate = ""

    def _enter_string(self, bel: bool) -> None:
        self._state = _STRING
        self._string_length = 0
        self._string_bel = bel

    def _skip_string(self, text: str, pos: int) -> int:
        pattern = _STRING_END if self._string_bel else _STRING_END_NO_BEL
        allowance = MAX_SEQUENCE_CHARS - self._string_length
        found = pattern.search(text, pos, pos + allowance)
        if found is None:
            taken = min(len(text) - pos, allowance)
            self._string_length += taken
            if self._string_length >= MAX_SEQUENCE_CHARS:
                self._state = _GROUND
            return pos + taken
        ch = found.group()
        if ch == "\x1b":
            self._enter(_ESCAPE)
        else:
            self._state = _GROUND
        return found.end()

    def _step(self, ch: str) -> None:
        """One character in the escape and CSI states."""
        code = ord(ch)
        state = self._state
        if code < 0x20 or 0x80 <= code < 0xA0:
            self._control(ch)
            return
        if code == 0x7F:
            return
        if state == _ESCAPE:
            if code < 0x30:
                self._intermediate = ch
                self._state = _ESCAPE_INTERMEDIATE
            elif ch == "[":
                self._enter(_CSI)
            elif ch == "]":
                self._enter_string(bel=True)
            elif ch in "PX^_":
                self._enter_string(bel=False)
            elif code < 0x7F:
                self._state = _GROUND
                self._esc_dispatch("", ch)
            else:
                self._state = _GROUND
                self._screen.draw(ch)
        elif state == _ESCAPE_INTERMEDIATE:
            if code < 0x30:
                if len(self._intermediate) < 8:
                    self._intermediate += ch
            elif code < 0x7F:
                self._state = _GROUND
                self._esc_dispatch(self._intermediate, ch)
            else:
                self._state = _GROUND
                self._screen.draw(ch)
        elif state == _CSI:
            if len(self._collected) + len(self._intermediate) >= MAX_SEQUENCE_CHARS:
                self._state = _GROUND
                self._parse(ch)
            elif 0x30 <= code < 0x40:
                if self._intermediate or (ch in "<=>?" and self._collected):
                    self._state = _CSI_IGNORE
                else:
                    self._collected += ch
            elif 0x20 <= code < 0x30:
                self._intermediate += ch
            elif 0x40 <= code < 0x7F:
                self._state = _GROUND
                self._csi_dispatch(self._collected, self._intermediate, ch)
            else:
                self._state = _CSI_IGNORE
        elif state == _CSI_IGNORE:
            if 0x40 <= code < 0x7F:
                self._state = _GROUND

    def _esc_dispatch(self, intermediate: str, final: str) -> None:
        screen = self._screen
        if intermediate == "":
            if final == "7":
                screen.save_cursor()
            elif final == "8":
                screen.restore_cursor()
            elif final == "D":
                screen.index()
            elif final == "E":
                screen.carriage_return()
                screen.index()
            elif final == "M":
                screen.reverse_index()
            elif final == "H":
                screen.set_tab_stop()
            elif final == "c":
                screen.reset()
        elif intermediate == "#" and final == "8":
            screen.alignment_test()
        elif intermediate == "(":
            screen.designate(0, final)
        elif intermediate == ")":
            screen.designate(1, final)

    def _csi_dispatch(self, collected: str, intermediate: str, final: str) -> None:
        screen = self._screen
        marker = ""
        if collected and collected[0] in "<=>?":
            marker = collected[0]
            collected = collected[1:]
        if final == "m":
            if marker or intermediate:
                return
            screen.select_graphic_rendition(_parameters(collected))
            return
        if intermediate:
            return
        params = [p[0] for p in _parameters(collected)]
        if final in "hl":
            if marker in ("", "?"):
                screen.set_modes([p for p in params if p is not None], marker == "?", final == "h")
            return
        if marker:
            return
        first = params[0] if params else None
        n = min(first or 1, _MAX_COUNT)
        if final in "Hf":
            second = params[1] if len(params) > 1 else None
            screen.cursor_position(first or 1, second or 1)
        elif final == "A":
            screen.cursor_up(n)
        elif final in "Be":
            screen.cursor_down(n)
        elif final in "Ca":
            screen.cursor_forward(n)
        elif final == "D":
            screen.cursor_back(n)
        elif final == "E":
            screen.cursor_down(n)
            screen.carriage_return()
        elif final == "F":
            screen.cursor_up(n)
            screen.carriage_return()
        elif final in "G`":
            screen.cursor_column(n)
        elif final == "d":
            screen.cursor_row(n)
        elif final == "J":
            screen.erase_in_display(first or 0)
        elif final == "K":
            screen.erase_in_line(first or 0)
        elif final == "X":
            screen.erase_characters(n)
        elif final == "@":
            screen.insert_characters(n)
        elif final == "P":
            screen.delete_characters(n)
        elif final == "L":
            screen.insert_lines(n)
        elif final == "M":
            screen.delete_lines(n)
        elif final == "S":
            screen.scroll_up(n)
        elif final == "T":
            screen.scroll_down(n)
        elif final == "b":
            screen.repeat(n)
        elif final == "I":
            screen.tab(n)
        elif final == "Z":
            screen.back_tab(n)
        elif final == "g":
            screen.clear_tab_stops(first or 0)
        elif final == "r":
            second = params[1] if len(params) > 1 else None
            screen.set_margins(first or 0, second or 0)
        elif final == "s":
            screen.save_cursor()
        elif final == "u":
            screen.restore_cursor()


def _parameters(collected: str) -> list[list[int | None]]:
    """CSI parameters: each a list of its colon-separated parts, None for an empty part."""
    if not collected:
        return [[None]]
    result = []
    for part in collected.split(";")[:256]:
        values: list[int | None] = []
        for piece in part.split(":")[:16]:
            values.append(_number(piece))
        result.append(values)
    return result


def _number(piece: str) -> int | None:
    if not piece.isdigit():
        return None
    return _MAX_COUNT if len(piece) > 5 else min(int(piece), _MAX_COUNT)


def create_screen(columns: int, lines: int, history: int) -> tuple[Screen, Stream]:
    """A blank screen of `columns` × `lines` keeping up to `history` scrolled-off rows, and the
    stream that feeds it."""
    screen = Screen(columns, lines, history)
    return screen, Stream(screen)
