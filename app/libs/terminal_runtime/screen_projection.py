"""Per-shell terminal screens fed from the shells' stdout logs: the records handed to the terminal
code, the checkpoint encoder that repaints a screen as one ANSI stream, the per-shell projection and
the bounded registry of projections.

Log positions are byte offsets in a shell's stdout log; deltas carry the raw, undecoded bytes."""

import asyncio
import functools
import os
from collections.abc import Callable, Sequence
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import Any, Protocol

from app.libs.terminal_runtime.log_reader import LogOpener

DEFAULT_COLUMNS = 80
DEFAULT_LINES = 24
MAX_HISTORY_LINES = 5000
MAX_PROJECTIONS = 5
READ_CHUNK_BYTES = 65536
MAX_COLUMNS = 1000
MAX_LINES = 500
MAX_COLLECTED_READS = 16
"""A growth pass hands back at most this many deltas (1 MiB): behind a shell that writes faster than
the screen takes it in, the caller asks again instead of the pass holding the whole backlog."""
MAX_UNFED_BYTES = 2 << 20
"""Growth goes out before the screen takes it in (the screen model costs up to about 1 s of Python
per MiB of output full of controls, well under 0.1 s of plain lines); past this much reported and not
yet taken in, a growth pass takes it in before it reads on, so a checkpoint never has more to catch
up."""
SCREEN_THREAD_PREFIX = "terminal-screens"
MAX_SHELL_SIZES = 64
"""Shell sizes a projection remembers; past that the oldest are forgotten. A rebuild resizes the
screen at each, and a resize reflows up to the whole history."""


@dataclass(frozen=True, slots=True, kw_only=True)
class TerminalScreenCheckpoint:
    """A repaint of a projected screen: `ansi` and `pending_bytes` stand for the log before
    `output_offset`."""

    ansi: str
    pending_bytes: bytes
    output_offset: int
    columns: int
    lines: int


@dataclass(frozen=True, slots=True, kw_only=True)
class TerminalOutputDelta:
    data: bytes
    start_offset: int
    end_offset: int


@dataclass(frozen=True, slots=True, kw_only=True)
class TerminalProjectionGrowth:
    deltas: tuple[TerminalOutputDelta, ...]
    reset: bool


# Two threads take the shells' output into their screens, which is all Python: many streaming
# terminals then want the interpreter lock as two threads rather than one each, so the loop, which
# gives the lock up at every system call, waits behind few of them to get it back; and one shell whose
# log is slow to read (a stalled disk, a long rebuild) still leaves a thread to the others.
SCREEN_THREADS = 2
_screens = ThreadPoolExecutor(max_workers=SCREEN_THREADS, thread_name_prefix=SCREEN_THREAD_PREFIX)


async def _on_screen_thread(work: Callable[..., Any], *args: Any) -> Any:
    return await asyncio.get_running_loop().run_in_executor(_screens, functools.partial(work, *args))


# The screen model the encoder reads; the screen parser's screen offers these members.


class _TerminalChar(Protocol):
    @property
    def data(self) -> str: ...
    @property
    def fg(self) -> str: ...
    @property
    def bg(self) -> str: ...
    @property
    def bold(self) -> bool: ...
    @property
    def italics(self) -> bool: ...
    @property
    def underscore(self) -> bool: ...
    @property
    def strikethrough(self) -> bool: ...
    @property
    def reverse(self) -> bool: ...
    @property
    def blink(self) -> bool: ...


class _TerminalLine(Protocol):
    def __getitem__(self, column: int) -> _TerminalChar: ...
    # Its own cells up to `columns`: a column past them shows a default blank.
    def cells(self, columns: int) -> Sequence[_TerminalChar]: ...


class _TerminalCursor(Protocol):
    @property
    def x(self) -> int: ...
    @property
    def y(self) -> int: ...
    @property
    def hidden(self) -> bool: ...


class _TerminalHistory(Protocol):
    @property
    def top(self) -> Sequence[_TerminalLine]: ...


class _TerminalMargins(Protocol):
    @property
    def top(self) -> int: ...
    @property
    def bottom(self) -> int: ...


class _TerminalScreen(Protocol):
    """Beyond the cells, modes, region and cursor, the encoder restores what the text that follows
    a checkpoint is painted with: `pen` (a cell in the current drawing style), `charsets` (G0 and
    G1, "B" for ASCII) and `shift`; `wrap_pending` (the next character wraps first); `tab_stops`
    (columns) unless `default_tab_stops`; `saved_cursor` (None, or `x`, `y`, `pen`, `charsets`,
    `shift` and `origin` of what ESC 8 restores); and, while the alternate screen is shown, `primary` (the
    primary screen's rows), `primary_cursor` and `primary_pen` (where its cursor returns and with
    which style)."""

    @property
    def mode(self) -> set[int]: ...
    @property
    def margins(self) -> _TerminalMargins | None: ...
    @property
    def columns(self) -> int: ...
    @property
    def lines(self) -> int: ...
    @property
    def history(self) -> _TerminalHistory: ...
    @property
    def buffer(self) -> Any: ...
    @property
    def cursor(self) -> _TerminalCursor: ...
    @property
    def pen(self) -> _TerminalChar: ...
    @property
    def charsets(self) -> tuple[str, str]: ...
    @property
    def shift(self) -> int: ...
    @property
    def wrap_pending(self) -> bool: ...
    @property
    def primary(self) -> Any: ...
    @property
    def primary_cursor(self) -> _TerminalCursor: ...
    @property
    def primary_pen(self) -> _TerminalChar: ...
    @property
    def tab_stops(self) -> list[int]: ...
    @property
    def saved_cursor(self) -> Any: ...
    @property
    def default_tab_stops(self) -> bool: ...


# -- checkpoint encoding --------------------------------------------------------------------------

_FG_CODES = {
    "black": 30, "red": 31, "green": 32, "brown": 33, "blue": 34, "magenta": 35, "cyan": 36,
    "white": 37, "brightblack": 90, "brightred": 91, "brightgreen": 92, "brightbrown": 93,
    "brightblue": 94, "brightmagenta": 95, "brightcyan": 96, "brightwhite": 97,
}
_BG_CODES = {name: code + 10 for name, code in _FG_CODES.items()}

_DEFAULT_STYLE = ("default", "default", False, False, False, False, False, False)
_ALTERNATE_MODES = (47 * 32, 1047 * 32, 1049 * 32)
_RESTORED_PRIVATE_MODES = (1, 7, 9, 1000, 1002, 1003, 1004, 1005, 1006, 1015, 2004)
_PAINT_PREFIX = "\x1b[4l\x1b[20l\x1b[?7h\x1b[?6l\x1b[r\x1b[?25l\x1b[3J\x1b[2J\x1b[H"


def _color_codes(value: Any, *, background: bool) -> list[int]:
    name = str(value or "default").strip().lower()
    if not name or name == "default":
        return []
    code = (_BG_CODES if background else _FG_CODES).get(name)
    if code is not None:
        return [code]
    if len(name) != 6:
        return []
    try:
        red, green, blue = (int(name[i:i + 2], 16) for i in (0, 2, 4))
    except ValueError:
        return []
    return [48 if background else 38, 2, red, green, blue]


def _style_key(char: _TerminalChar) -> tuple:
    return (str(char.fg), str(char.bg), char.bold, char.italics, char.underscore,
            char.strikethrough, char.reverse, char.blink)


# A screen has a few dozen styles, and its every run of one starts with the style's escape.
@functools.lru_cache(maxsize=1024)
def _style_escape(style: tuple) -> str:
    fg, bg, bold, italics, underscore, strikethrough, reverse, blink = style
    params = [0]
    for flag, code in ((bold, 1), (italics, 3), (underscore, 4), (blink, 5), (reverse, 7),
                       (strikethrough, 9)):
        if flag:
            params.append(code)
    params += _color_codes(fg, background=False)
    params += _color_codes(bg, background=True)
    return "\x1b[" + ";".join(map(str, params)) + "m"


def _line_cells(line: _TerminalLine, columns: int) -> Sequence[_TerminalChar]:
    cells = line.cells(columns)
    for last in range(len(cells) - 1, -1, -1):
        cell = cells[last]
        if cell.data not in (" ", "") or _style_key(cell) != _DEFAULT_STYLE:
            return cells[:last + 1]
    return []


def _encode_line(line: _TerminalLine, columns: int, styles: dict[int, tuple]) -> str:
    """`styles` holds the style of each cell met so far by the cell's id, for one repaint: a screen's
    cells are shared objects (thousands of rows of history hold a few dozen), so each style is made
    once."""
    out: list[str] = []
    current = None
    for cell in _line_cells(line, columns):
        style = styles.get(id(cell))
        if style is None:
            style = styles[id(cell)] = _style_key(cell)
        if style != current:
            out.append(_style_escape(style))
            current = style
        if cell.data:
            out.append(cell.data)
    if out:
        out.append("\x1b[0m")
    return "".join(out)


def _charset_ansi(charsets: tuple[str, str], shift: int) -> str:
    g0, g1 = charsets
    return ("\x1b(" + g0 if g0 != "B" else "") + ("\x1b)" + g1 if g1 != "B" else "") + ("\x0e" if shift else "")


def _saved_cursor_ansi(saved: Any) -> str:
    """Saves, with ESC 7, the cursor that ESC 8 is to restore, then undoes what it set for that.
    The region is the whole screen here, so rows count from the top also under origin mode."""
    out = ["\x1b[?6h" if saved.origin else "", "\x1b[%d;%dH" % (saved.y + 1, saved.x + 1)]
    pen = _style_key(saved.pen)
    if pen != _DEFAULT_STYLE:
        out.append(_style_escape(pen))
    charsets = _charset_ansi(saved.charsets, saved.shift)
    out += [charsets, "\x1b7"]
    if pen != _DEFAULT_STYLE:
        out.append("\x1b[0m")
    if charsets:
        out.append("\x1b(B\x1b)B\x0f")
    return "".join(out)


def _screen_checkpoint_ansi(screen: _TerminalScreen) -> str:
    columns = screen.columns
    lines = screen.lines
    mode = screen.mode
    alternate = any(value in mode for value in _ALTERNATE_MODES)
    # A cell's id is its own while the screen holds the cell, as it does while this runs.
    styles: dict[int, tuple] = {}
    history = [_encode_line(line, columns, styles) for line in screen.history.top]

    def rows(buffer: Any) -> list[str]:
        return [_encode_line(buffer[y], columns, styles) for y in range(lines)]

    cursor = screen.cursor
    row = max(min(cursor.y + 1, lines), 1)
    column = max(min(cursor.x + 1, columns), 1)
    rewrite = ""
    if screen.wrap_pending:
        # Write the last cell again, so that the receiving terminal also wraps before the next
        # character.
        current = screen.buffer[min(row, lines) - 1]
        last = current[columns - 1]
        if last.data == "" and columns > 1:
            last = current[columns - 2]
            column = columns - 1
        else:
            column = columns
        rewrite = _style_escape(_style_key(last)) + (last.data or " ")

    out = ["\x1b[?1049l", _PAINT_PREFIX]
    if alternate:
        # The primary screen first, so that leaving the alternate one shows it again.
        out.append("\r\n".join(history + rows(screen.primary)))
        # Entering the alternate screen saves the cursor and style that leaving it restores.
        primary_cursor = screen.primary_cursor
        out.append("\x1b[0m\x1b[%d;%dH" % (
            max(min(primary_cursor.y + 1, lines), 1), max(min(primary_cursor.x + 1, columns), 1)))
        primary_pen = _style_key(screen.primary_pen)
        if primary_pen != _DEFAULT_STYLE:
            out.append(_style_escape(primary_pen))
        out.append("\x1b[?1049h\x1b[0m\x1b[H")
        out.append("\r\n".join(rows(screen.buffer)))
    else:
        out.append("\r\n".join(history + rows(screen.buffer)))
    out.append("\x1b[0m")
    out.extend("\x1b[?%dl" % n for n in _RESTORED_PRIVATE_MODES)
    out.extend("\x1b[?%dh" % n for n in _RESTORED_PRIVATE_MODES if n * 32 in mode)
    out.extend("\x1b[%d%s" % (n, "h" if n in mode else "l") for n in (4, 20))
    if not screen.default_tab_stops:
        out.append("\x1b[3g")
        out.extend("\x1b[1;%dH\x1bH" % (stop + 1) for stop in screen.tab_stops)
    saved = screen.saved_cursor
    if saved is not None:
        out.append(_saved_cursor_ansi(saved))
    origin = 192 in mode
    margins = screen.margins
    if margins is not None:
        out.append("\x1b[%d;%dr" % (margins.top + 1, margins.bottom + 1))
        if origin:
            row = max(row - margins.top, 1)
    else:
        out.append("\x1b[r")
    out.append("\x1b[?6h" if origin else "\x1b[?6l")
    out.append("\x1b[%d;%dH" % (row, column))
    out.append(rewrite)
    out.append("\x1b[?25l" if cursor.hidden else "\x1b[?25h")
    pen = _style_key(screen.pen)
    if rewrite or pen != _DEFAULT_STYLE:
        out.append(_style_escape(pen))
    out.append(_charset_ansi(screen.charsets, screen.shift))
    return "".join(out)


# -- the per-shell projection ---------------------------------------------------------------------


def _bounded_dimension(value: int, maximum: int) -> int:
    return max(1, min(value, maximum))


def _escape_start(data: bytes, before: bytes) -> int:
    """Where the unfinished escape sequence at the end of `data` begins: at its last ESC, or at a
    later 0x9B (CSI) or 0x9D (OSC) that begins a character, a UTF-8 pair C2 9B or C2 9D counting
    from its C2. `before` holds the bytes of a character begun in an earlier chunk. 0 when none."""
    joined = before + data
    shift = len(before)
    start = joined.rfind(b"\x1b")
    for opener in (0x9B, 0x9D):
        i = len(joined)
        while True:
            i = joined.rfind(opener, start + 1, i)
            if i < 0:
                break
            begins = _character_start(joined, i)
            if begins is not None:
                start = max(start, begins)
                break
    return max(start - shift, 0) if start >= 0 else 0


def _character_start(data: bytes, i: int) -> int | None:
    """For the byte 0x9B or 0x9D at `i`: `i` when it begins a character of its own (a stray byte),
    `i - 1` when a C2 before it makes the pair U+009B or U+009D, None inside another character."""
    for j in range(i - 1, max(i - 4, -1), -1):
        lead = data[j]
        if 0x80 <= lead <= 0xBF:
            continue
        length = 2 if 0xC2 <= lead <= 0xDF else 3 if 0xE0 <= lead <= 0xEF else 4 if 0xF0 <= lead <= 0xF4 else 1
        if j + length > i:
            return j if (lead == 0xC2 and j == i - 1) else None
        return i
    return i


def _read_piece(reader: Any, limit: int) -> bytes:
    """Up to `limit` bytes of the log, in reads of at most `READ_CHUNK_BYTES`; fewer at its end."""
    chunks: list[bytes] = []
    size = 0
    while size < limit:
        chunk = reader.read(min(READ_CHUNK_BYTES, limit - size))
        if not isinstance(chunk, bytes):
            raise TypeError("terminal log read returned no bytes")
        if not chunk:
            break
        chunks.append(chunk)
        size += len(chunk)
    return b"".join(chunks)


class _TerminalProjection:
    """One shell's emulated screen, fed from its stdout log up to `output_offset`.

    Growth is reported from `reported_offset`, the end of the growth reported last: a checkpoint
    reads the log for the socket asking for it, and what it read beyond that is still reported to
    the sockets already showing the shell. None until the first checkpoint, and again after a reset
    log, whose sockets register anew.

    `shell_sizes` holds the sizes the shell had over the log, as (offset, columns, lines) from offset
    0: a rebuild feeds the log at those sizes, resizing where the shell was resized, and then resizes
    to the size asked for. Programs write for the size they have (bash redraws a wrapped prompt by
    moving up its rows), so a log fed at any other size paints another screen."""

    def __init__(self, shell_id: str, log_path: str | os.PathLike[str], columns: int, lines: int,
                 log_opener: LogOpener) -> None:
        self.log_opener = log_opener
        self.shell_id = shell_id
        self.log_path = log_path
        self.columns = _bounded_dimension(columns, MAX_COLUMNS)
        self.lines = _bounded_dimension(lines, MAX_LINES)
        self.shell_sizes: list[tuple[int, int, int]] = [(0, self.columns, self.lines)]
        self._next_size = 1
        self.screen: Any = None
        self.stream: Any = None
        self.output_offset = 0
        self.reported_offset: int | None = None
        self.log_end = 0
        self.log_identity: tuple[int, int] | None = None
        self.initialized = False
        self.checkpoint_ready = False
        self.parser_pending_bytes = b""
        self.dimensions_stale = False
        self.lock = asyncio.Lock()
        self._reset_screen()

    def _reset_screen(self) -> None:
        from app.libs.terminal_runtime.screen_parser import create_screen

        _, columns, lines = self.shell_sizes[0]
        created = create_screen(columns, lines, MAX_HISTORY_LINES)
        if not isinstance(created, tuple) or len(created) != 2:
            raise TypeError("the screen parser made no screen and stream pair")
        self.screen, self.stream = created
        self._next_size = 1
        self.output_offset = 0
        self.log_identity = None
        self.checkpoint_ready = False
        self.parser_pending_bytes = b""
        self.dimensions_stale = False

    def _feed(self, data: bytes) -> None:
        continuing = bool(self.parser_pending_bytes)
        before = self.stream.decoder_pending_bytes()
        self.stream.feed(data)
        if self.stream.parser_neutral:
            self.parser_pending_bytes = b""
        elif continuing:
            self.parser_pending_bytes += data
        else:
            self.parser_pending_bytes = data[_escape_start(data, before):]

    def _feed_sized(self, data: bytes) -> None:
        """Feeds `data`, which starts at `output_offset`, resizing the screen where the shell was."""
        start = self.output_offset
        done = 0
        sizes = self.shell_sizes
        while self._next_size < len(sizes) and sizes[self._next_size][0] < start + len(data):
            at, columns, lines = sizes[self._next_size]
            cut = max(at - start, 0)
            if cut > done:
                self._feed(data[done:cut])
                done = cut
            self.screen.resize(columns, lines)
            self._next_size += 1
        if done < len(data):
            self._feed(data[done:])

    def _apply_sizes(self) -> None:
        sizes = self.shell_sizes
        while self._next_size < len(sizes) and sizes[self._next_size][0] <= self.output_offset:
            _, columns, lines = sizes[self._next_size]
            self.screen.resize(columns, lines)
            self._next_size += 1

    def _restart_sizes(self) -> None:
        """Another log: the shell writes it at the size it has now."""
        _, columns, lines = self.shell_sizes[-1]
        self.shell_sizes = [(0, columns, lines)]

    def _record_size(self, at: int, columns: int, lines: int) -> None:
        sizes = self.shell_sizes
        last_at, last_columns, last_lines = sizes[-1]
        if (columns, lines) != (last_columns, last_lines):
            if last_at == at:
                sizes.pop()  # nothing was written at the size left
            if not sizes:
                sizes.append((0, columns, lines))
            elif sizes[-1][1:] != (columns, lines):
                sizes.append((at, columns, lines))
            if len(sizes) > MAX_SHELL_SIZES:
                del sizes[0]
                sizes[0] = (0, *sizes[0][1:])
        # The screen fed now keeps its size; the next rebuild applies this one where it happened.
        self._next_size = len(sizes)

    def _skip_cut(self, start: int) -> None:
        """A log whose head was cut holds its bytes from `start`: the screen takes them in from there,
        at the size the shell had there."""
        if self.output_offset >= start:
            return
        self.output_offset = start
        self.parser_pending_bytes = b""
        self._apply_sizes()

    def _feed_reported(self, reader: Any) -> None:
        """Takes into the screen what growth reported and the screen has not yet taken in."""
        if self.reported_offset is None or self.output_offset >= self.reported_offset:
            return
        self._skip_cut(min(reader.start, self.reported_offset))
        reader.seek(self.output_offset)
        # In one feed (at most `MAX_UNFED_BYTES` and a pass): the parser takes a flood of lines in
        # from its last lines only, which pieces of it would each make again.
        unfed = _read_piece(reader, self.reported_offset - self.output_offset)
        self._feed_sized(unfed)
        self.output_offset += len(unfed)

    def _catch_up(self) -> None:
        with self.log_opener(self.log_path) as reader:
            if reader is not None and reader.identity == self.log_identity:
                self._feed_reported(reader)
                self._apply_sizes()

    def _pending_bytes(self) -> bytes:
        return self.parser_pending_bytes or self.stream.decoder_pending_bytes()

    def _consume_log(self, collect: bool, read: bool = True) -> tuple[tuple[TerminalOutputDelta, ...], bool]:
        """Without `read` only looks for a reset log and notes its size in `log_end`."""
        deltas: list[TerminalOutputDelta] = []
        reset = False
        with self.log_opener(self.log_path) as reader:
            if reader is None:
                reset = self.initialized and (self.log_identity is not None or self.output_offset != 0)
                if reset:
                    self._restart_sizes()
                    self._reset_screen()
                    self.reported_offset = None
                self.initialized = True
                self.log_end = self.output_offset
                return (), reset
            identity = reader.identity
            size = reader.size
            start = reader.start
            if (not isinstance(identity, tuple) or len(identity) != 2
                    or not all(isinstance(n, int) for n in identity)):
                raise TypeError("terminal log identity is not a pair of integers")
            if not isinstance(size, int) or not isinstance(start, int):
                raise TypeError("terminal log size or start is not an integer")
            read_end = max(self.output_offset, self.reported_offset or 0)
            # A cut of the log's head that took what growth had not yet reported: the sockets showing
            # the shell would miss it, so they register anew, as after a log that was replaced.
            if self.initialized and self.log_identity is not None and (
                    identity != self.log_identity or size < read_end
                    or (self.reported_offset is not None and self.reported_offset < start)):
                self._restart_sizes()
                self._reset_screen()
                self.reported_offset = None
                reset = True
            self.log_identity = identity
            self._skip_cut(start)
            self.log_end = max(size, read_end)
            report = collect and not reset
            if read and report and (self.reported_offset or 0) - self.output_offset > MAX_UNFED_BYTES:
                self._feed_reported(reader)
            # Growth reads again what a checkpoint read after the last growth; the screen takes in
            # only what it has not (here for a checkpoint, later for growth).
            position = self.reported_offset if report and self.reported_offset is not None else self.output_offset
            reader.seek(position)
            while read:
                chunk = reader.read(READ_CHUNK_BYTES)
                if not isinstance(chunk, bytes):
                    raise TypeError("terminal log read returned no bytes")
                if not chunk:
                    break
                unfed = chunk[max(self.output_offset - position, 0):]
                if unfed and not report:
                    self._feed_sized(unfed)
                    self.output_offset += len(unfed)
                if report:
                    deltas.append(TerminalOutputDelta(data=chunk, start_offset=position,
                                                      end_offset=position + len(chunk)))
                position += len(chunk)
                if report and len(deltas) >= MAX_COLLECTED_READS:
                    break
            if report:
                self.reported_offset = position
            self._apply_sizes()
        self.initialized = True
        return tuple(deltas), reset

    def _checkpoint(self, columns: int, lines: int) -> TerminalScreenCheckpoint:
        columns = _bounded_dimension(columns, MAX_COLUMNS)
        lines = _bounded_dimension(lines, MAX_LINES)
        if self.dimensions_stale or columns != self.columns or lines != self.lines:
            self.columns = columns
            self.lines = lines
            self._reset_screen()
        self._consume_log(False)
        if self.reported_offset is None:
            self.reported_offset = self.output_offset
        if (self.screen.columns, self.screen.lines) != (self.columns, self.lines):
            self.screen.resize(self.columns, self.lines)
        checkpoint = TerminalScreenCheckpoint(
            ansi=_screen_checkpoint_ansi(self.screen),
            pending_bytes=self._pending_bytes(),
            output_offset=self.output_offset,
            columns=self.columns,
            lines=self.lines,
        )
        self.checkpoint_ready = True
        return checkpoint

    async def checkpoint(self, columns: int, lines: int) -> TerminalScreenCheckpoint:
        async with self.lock:
            return await _on_screen_thread(self._checkpoint, columns, lines)

    async def consume_growth(self) -> TerminalProjectionGrowth:
        async with self.lock:
            if not self.checkpoint_ready:
                return TerminalProjectionGrowth(deltas=(), reset=False)
            deltas, reset = await _on_screen_thread(self._consume_log, True)
            return TerminalProjectionGrowth(deltas=deltas, reset=reset)

    async def catch_up(self) -> None:
        """The screen takes in the growth already reported: for when the shell has gone quiet."""
        async with self.lock:
            await _on_screen_thread(self._catch_up)

    def _resize(self, columns: int, lines: int) -> bool:
        # The log is not read here: what the shell wrote before the resize still goes out as growth.
        _, reset = self._consume_log(False, read=False)
        columns = _bounded_dimension(columns, MAX_COLUMNS)
        lines = _bounded_dimension(lines, MAX_LINES)
        self._record_size(self.log_end, columns, lines)
        if columns != self.columns or lines != self.lines:
            self.columns = columns
            self.lines = lines
            self.dimensions_stale = True
        return reset

    async def resize(self, columns: int, lines: int) -> bool:
        async with self.lock:
            return await _on_screen_thread(self._resize, columns, lines)


# -- the registry ---------------------------------------------------------------------------------


class TerminalScreenProjectionRegistry:
    """At most `capacity` projections, one per shell, least recently used first, besides those of
    shells `in_use` names: a projection a terminal shows is never dropped, or its live output would
    stop. `_lock` guards only the map and is released before a projection's operation is awaited."""

    def __init__(self, capacity: int = MAX_PROJECTIONS, *, log_opener: LogOpener) -> None:
        self.log_opener = log_opener
        self.capacity = max(1, capacity)
        self.in_use: Callable[[str], bool] = lambda shell_id: False
        self._states: dict[str, _TerminalProjection] = {}
        self._lock = asyncio.Lock()

    async def _state_for(self, shell_id: str, log_path: str | os.PathLike[str], columns: int,
                         lines: int) -> _TerminalProjection:
        async with self._lock:
            projection = self._states.get(shell_id)
            if projection is None or os.fspath(projection.log_path) != os.fspath(log_path):
                projection = await _on_screen_thread(
                    _TerminalProjection, shell_id, log_path, columns, lines, self.log_opener)
            self._states.pop(shell_id, None)
            self._states[shell_id] = projection
            spare = [other for other in self._states if other != shell_id and not self.in_use(other)]
            room = self.capacity if self.in_use(shell_id) else self.capacity - 1
            for other in spare[:max(0, len(spare) - room)]:
                del self._states[other]
            return projection

    async def checkpoint(self, shell_id: str, log_path: str | os.PathLike[str], *,
                         columns: int = DEFAULT_COLUMNS,
                         lines: int = DEFAULT_LINES) -> TerminalScreenCheckpoint:
        projection = await self._state_for(shell_id, log_path, columns, lines)
        return await projection.checkpoint(columns, lines)

    async def _use(self, shell_id: str) -> _TerminalProjection | None:
        async with self._lock:
            projection = self._states.pop(shell_id, None)
            if projection is not None:
                self._states[shell_id] = projection
            return projection

    async def consume_growth(self, shell_id: str) -> TerminalProjectionGrowth | None:
        projection = await self._use(shell_id)
        if projection is None:
            return None
        return await projection.consume_growth()

    async def catch_up(self, shell_id: str) -> None:
        projection = await self._use(shell_id)
        if projection is not None:
            await projection.catch_up()

    async def resize(self, shell_id: str, columns: int, lines: int) -> bool:
        projection = await self._use(shell_id)
        if projection is None:
            return False
        return await projection.resize(columns, lines)

    def shell_ids(self) -> list[str]:
        """The shells that have a projection."""
        return list(self._states)

    async def discard(self, shell_id: str) -> None:
        async with self._lock:
            self._states.pop(shell_id, None)
