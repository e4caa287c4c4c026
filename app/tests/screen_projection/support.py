"""Oracles for the terminal emulator: what a tmux pane, pyte and the browser terminal's emulator
(@xterm/headless) show after a byte stream, in one comparable form; byte streams recorded from real
programs on a pseudo-terminal; and a log opener that counts its calls."""

import base64
import ctypes
import fcntl
import json
import os
import select
import shutil
import struct
import subprocess
import termios
import time
import unicodedata
import uuid
from dataclasses import dataclass
from pathlib import Path

from app.apps.code_zov.terminal_log_io import open_log
from app.libs.terminal_runtime.screen_parser import create_screen

ROOT = Path(__file__).resolve().parents[3]
HISTORY = 5000
DEFAULT_STYLE = ("default", "default", False, False, False, False, False, False)
NAMES = ("black", "red", "green", "brown", "blue", "magenta", "cyan", "white")
PALETTE16 = NAMES + tuple("bright" + name for name in NAMES)

Row = tuple[tuple[str, tuple], ...]


@dataclass(frozen=True)
class Snapshot:
    """What a terminal shows: scrollback and visible rows as (text, style) cells, right halves of
    double-width characters left out and trailing default blanks cut; the cursor as column, row and
    whether the next character wraps first."""

    history: tuple[Row, ...]
    rows: tuple[Row, ...]
    cursor: tuple[int, int, bool]
    alternate: bool

    def describe(self) -> str:
        text = ["".join(data for data, _ in row) for row in self.history + self.rows]
        return "\n".join(text) + f"\ncursor {self.cursor} alternate {self.alternate}"


def _trim(cells: list[tuple[str, tuple]]) -> Row:
    while cells and cells[-1] == (" ", DEFAULT_STYLE):
        cells.pop()
    return tuple(cells)


def _cursor(x: int, y: int, columns: int) -> tuple[int, int, bool]:
    return (min(x, columns - 1), y, x >= columns)


@dataclass(frozen=True)
class Resize:
    """A part of a stream that resizes the terminal instead of writing to it."""

    columns: int
    lines: int


def ours(data: bytes | list[bytes | Resize], columns: int, lines: int) -> Snapshot:
    screen, stream = create_screen(columns, lines, HISTORY)
    for part in [data] if isinstance(data, bytes) else data:
        if isinstance(part, Resize):
            screen.resize(part.columns, part.lines)
        else:
            stream.feed(part)
    return screen_snapshot(screen)


def screen_snapshot(screen) -> Snapshot:
    def row(line) -> Row:
        cells = []
        for x in range(screen.columns):
            cell = line[x]
            if cell.data:
                cells.append((cell.data, tuple(cell[1:])))
        return _trim(cells)

    cursor = screen.cursor
    alternate = any(n * 32 in screen.mode for n in (47, 1047, 1049))
    return Snapshot(
        history=() if alternate else tuple(row(line) for line in screen.history.top),
        rows=tuple(row(screen.buffer[y]) for y in range(screen.lines)),
        cursor=(cursor.x, cursor.y, screen.wrap_pending),
        alternate=alternate,
    )


# -- pyte ---------------------------------------------------------------------------------------


def pyte_snapshot(data: bytes, columns: int, lines: int) -> Snapshot:
    """pyte 0.8 keeps no blink attribute: its cells count as not blinking."""
    import pyte

    screen = pyte.HistoryScreen(columns, lines, history=HISTORY, ratio=0.5)
    pyte.ByteStream(screen).feed(data)

    def row(line) -> Row:
        cells = []
        for x in range(columns):
            cell = line[x]
            if cell.data:
                cells.append((cell.data, (cell.fg, cell.bg, cell.bold, cell.italics, cell.underscore,
                                          cell.strikethrough, cell.reverse, False)))
        return _trim(cells)

    return Snapshot(
        history=tuple(row(line) for line in screen.history.top),
        rows=tuple(row(screen.buffer[y]) for y in range(lines)),
        cursor=_cursor(screen.cursor.x, screen.cursor.y, columns),
        alternate=False,
    )


# -- tmux ---------------------------------------------------------------------------------------

_FEEDER = r"""
import os, sys, time, tty
tty.setraw(0)
view = memoryview(open(sys.argv[1], 'rb').read())
while view:
    view = view[os.write(1, view):]
os.write(1, b'\x1b[5n')
reply = b''
while not reply.endswith(b'\x1b[0n'):
    reply += os.read(0, 1)
open(sys.argv[2], 'w').close()
time.sleep(3600)
"""


class Tmux:
    """A tmux server of its own; each stream is painted in a new pane of the asked size. The
    pane's program writes the stream on a raw terminal, then asks for a status report, whose
    answer comes only once tmux has taken in everything before it."""

    def __init__(self, directory: Path) -> None:
        self.directory = directory
        self.socket = f"zov-screen-{uuid.uuid4().hex[:12]}"
        self.config = directory / "tmux.conf"
        self.config.write_text("set -g history-limit 5000\nset -g status off\n"
                               "set -g scroll-on-clear off\nset -g exit-empty off\n")
        self.feeder = directory / "feeder.py"
        self.feeder.write_text(_FEEDER)
        self._count = 0

    def _tmux(self, *args: str) -> str:
        return subprocess.run(["tmux", "-L", self.socket, "-f", str(self.config), *args],
                              check=True, capture_output=True, text=True, timeout=60).stdout

    def snapshot(self, data: bytes | list[bytes], columns: int, lines: int) -> Snapshot:
        self._count += 1
        name = f"s{self._count}"
        stream = self.directory / f"{name}.bin"
        done = self.directory / f"{name}.done"
        stream.write_bytes(data if isinstance(data, bytes) else b"".join(data))
        self._tmux("new-session", "-d", "-s", name, "-x", str(columns), "-y", str(lines),
                   f"/usr/bin/python3 {self.feeder} {stream} {done}")
        try:
            deadline = time.monotonic() + 60
            while not done.exists():
                if time.monotonic() > deadline:
                    raise TimeoutError("tmux did not take in the stream")
                time.sleep(0.02)
            info = self._tmux("display", "-p", "-t", name,
                              "#{cursor_x} #{cursor_y} #{alternate_on} #{history_size}").split()
            x, y, alternate, history = (int(v) for v in info)
            captured = self._tmux("capture-pane", "-p", "-e", "-N", "-t", name, "-S", f"-{HISTORY}")
        finally:
            self._tmux("kill-session", "-t", name)
        rows = _parse_capture(captured.split("\n")[:history + lines])
        return Snapshot(history=tuple(rows[:history]), rows=tuple(rows[history:history + lines]),
                        cursor=_cursor(x, y, columns), alternate=alternate == "1" or alternate == 1)

    def close(self) -> None:
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], capture_output=True, timeout=60)


def _parse_capture(lines: list[str]) -> list[Row]:
    """Rows of `capture-pane -e`: text and SGR sequences, each row's style carried from the last."""
    style = list(DEFAULT_STYLE)
    line_drawing = False
    rows = []
    for line in lines:
        cells: list[tuple[str, tuple]] = []
        i = 0
        while i < len(line):
            if line.startswith("\x1b[", i):
                end = line.index("m", i)
                _apply_sgr(style, line[i + 2:end])
                i = end + 1
                continue
            ch = line[i]
            i += 1
            if ch in "\x0e\x0f":
                # tmux shifts to the line-drawing set for its characters.
                line_drawing = ch == "\x0e"
                continue
            if line_drawing:
                ch = _LINE_DRAWING.get(ch, ch)
            if unicodedata.category(ch) in ("Mn", "Me") and cells:
                data, cell_style = cells[-1]
                cells[-1] = (data + ch, cell_style)
            else:
                cells.append((ch, tuple(style)))
        rows.append(_trim(cells))
    return rows


_LINE_DRAWING = dict(zip("`abcdefghijklmnopqrstuvwxyz{|}~", "◆▒␉␌␍␊°±␤␋┘┐┌└┼⎺⎻─⎼⎽├┤┴┬│≤≥π≠£·"))


def _apply_sgr(style: list, text: str) -> None:
    params = [p for p in text.split(";")] if text else ["0"]
    i = 0
    while i < len(params):
        part = params[i]
        i += 1
        code = int(part.split(":")[0] or 0)
        if code == 0:
            style[:] = DEFAULT_STYLE
        elif code == 1:
            style[2] = True
        elif code == 3:
            style[3] = True
        elif code == 4:
            style[4] = part != "4:0"
        elif code == 5:
            style[7] = True
        elif code == 7:
            style[6] = True
        elif code == 9:
            style[5] = True
        elif code == 22:
            style[2] = False
        elif code == 23:
            style[3] = False
        elif code == 24:
            style[4] = False
        elif code == 25:
            style[7] = False
        elif code == 27:
            style[6] = False
        elif code == 29:
            style[5] = False
        elif 30 <= code <= 37 or 90 <= code <= 97:
            style[0] = PALETTE16[code - 30 if code < 90 else code - 82]
        elif 40 <= code <= 47 or 100 <= code <= 107:
            style[1] = PALETTE16[code - 40 if code < 100 else code - 92]
        elif code in (39, 49):
            style[0 if code == 39 else 1] = "default"
        elif code in (38, 48):
            if params[i] == "5":
                colour = _indexed(int(params[i + 1]))
                i += 2
            else:
                colour = "".join(f"{int(v):02x}" for v in params[i + 1:i + 4])
                i += 4
            style[0 if code == 38 else 1] = colour


def _indexed(n: int) -> str:
    if n < 16:
        return PALETTE16[n]
    if n < 232:
        levels = (0, 95, 135, 175, 215, 255)
        n -= 16
        rgb = (levels[n // 36], levels[n // 6 % 6], levels[n % 6])
    else:
        rgb = (8 + 10 * (n - 232),) * 3
    return "".join(f"{v:02x}" for v in rgb)


# -- the browser terminal's emulator ------------------------------------------------------------


def xterm_snapshot(parts: list[bytes | Resize], columns: int, lines: int) -> Snapshot:
    request = {"columns": columns, "lines": lines,
               "parts": [{"columns": part.columns, "lines": part.lines} if isinstance(part, Resize)
                         else base64.b64encode(part).decode() for part in parts]}
    columns = next((part.columns for part in reversed(parts) if isinstance(part, Resize)), columns)
    result = subprocess.run(["node", str(Path(__file__).with_name("xterm_snapshot.js"))],
                            input=json.dumps(request), capture_output=True, text=True, check=True,
                            timeout=120, cwd=ROOT)
    shown = json.loads(result.stdout)

    def row(cells) -> Row:
        out = []
        for data, style in cells:
            fg, bg = (PALETTE16[int(c[1:])] if c.startswith("p") else c for c in style[:2])
            out.append((data, (fg, bg, *style[2:])))
        return _trim(out)

    x, y = shown["cursor"]
    return Snapshot(history=tuple(row(r) for r in shown["history"]),
                    rows=tuple(row(r) for r in shown["rows"]),
                    cursor=_cursor(x, y, columns), alternate=shown["alternate"])


# -- recording real programs --------------------------------------------------------------------


def record(argv: list[str], columns: int, lines: int, keys: list[bytes] = (), cwd: Path | None = None,
           quiet: float = 0.4) -> bytes:
    """What a program writes to its terminal: it runs on a pseudo-terminal of the given size, each
    key string is typed once the output has paused for `quiet` seconds, and the recording ends when
    the program has exited and its output is drained."""
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", lines, columns, 0, 0))
    env = {"PATH": "/usr/bin:/bin", "TERM": "xterm-256color", "LANG": "C.UTF-8",
           "HOME": str(cwd or "/tmp")}

    def take_terminal() -> None:
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    process = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, cwd=cwd, env=env,
                               preexec_fn=take_terminal, close_fds=True)
    os.close(slave)
    out = bytearray()

    def drain(pause: float, until: float) -> bool:
        while time.monotonic() < until:
            ready, _, _ = select.select([master], [], [], pause)
            if not ready:
                return True
            try:
                chunk = os.read(master, 65536)
            except OSError:
                return False
            if not chunk:
                return False
            out.extend(chunk)
        return True

    try:
        for key in keys:
            drain(quiet, time.monotonic() + 30)
            os.write(master, key)
        drain(quiet if process.poll() is None else 0.2, time.monotonic() + 30)
        process.wait(timeout=30)
        drain(0.2, time.monotonic() + 5)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        os.close(master)
    return bytes(out)


def have(program: str) -> bool:
    return shutil.which(program) is not None


# -- logs on disk -------------------------------------------------------------------------------


class CountingOpener:
    """The code app's log opener, counting how often it is called."""

    def __init__(self) -> None:
        self.openings = 0

    def __call__(self, path):
        self.openings += 1
        return open_log(path)


def cut_head(path, length: int) -> None:
    """Cuts the first `length` bytes (whole 4 KiB blocks) of the log at `path` as a bounded log's
    writer does: a hole punched in their place, every offset kept."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.fallocate.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int64, ctypes.c_int64]
    keep_size, punch_hole = 1, 2
    with open(path, "r+b") as file:
        if libc.fallocate(file.fileno(), keep_size | punch_hole, 0, length) != 0:
            error = ctypes.get_errno()
            raise OSError(error, os.strerror(error))
