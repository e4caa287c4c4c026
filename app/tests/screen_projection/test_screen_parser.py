import random

import pytest

from app.libs.terminal_runtime import screen_parser
from app.libs.terminal_runtime.screen_parser import MAX_SEQUENCE_CHARS, create_screen
from app.tests.screen_projection.corpus import RECORDED, SCRIPTED
from app.tests.screen_projection.support import Resize, Snapshot, ours, pyte_snapshot, screen_snapshot, xterm_snapshot

NAMES = list(SCRIPTED) + list(RECORDED)

# Where tmux 3.3 paints otherwise than the browser's terminal, which our screen follows.
TMUX_OTHERWISE = {
    "wide and combining text": "keeps the left half of a double-width character whose right half is overwritten",
    "insert and delete characters": "keeps the halves of a double-width character that a deletion splits",
    "erase with a background colour": "capture-pane leaves out cells erased with a background colour",
    "erase the display": "capture-pane leaves out cells erased with a background colour",
    "lines inserted inside a region": "leaves the cursor's column after inserting lines",
    "tabs": "stays put on a forward tab with no tab stop ahead",
    "cursor motion": "ignores HPR and VPR",
    "new line mode": "ignores new-line mode",
    "at a pending wrap": "erases the last column by ECH and moves back to it by BS past a pending wrap",
}
# tmux also keeps rows scrolled off a partial region or by SU, and keeps the history on RIS; while
# the alternate screen is shown, its history is the primary screen's. Those compare without it.
TMUX_WITHOUT_HISTORY = {"scroll region", "scroll the whole screen", "reset", "alternate screen"}
XTERM_OTHERWISE = {
    "origin mode": "adds the region's top twice to relative cursor motion under origin mode",
}
# pyte has no alternate screen, bright colours, blink, line drawing or REP, erases with the whole
# pen, composes combining marks and fails on private SGR (vim's and less's CSI > 4 m): it is compared
# where it has what the stream uses.
PYTE_STREAMS = {"text and history", "more history than kept", "wrap at the last column", "no wrap",
                "cursor motion", "index and reverse index", "new line mode", "hidden cursor and modes",
                "ls --color", "top -b"}


def _stream(corpus, name):
    if name not in corpus:
        pytest.skip(f"the program of {name!r} is not installed")
    return corpus[name]


def _assert_same(got: Snapshot, want: Snapshot, history: bool = True) -> None:
    assert got.rows == want.rows, "\n" + got.describe() + "\n---\n" + want.describe()
    assert got.cursor == want.cursor
    assert got.alternate == want.alternate
    if history:
        assert got.history == want.history


@pytest.mark.parametrize("name", NAMES)
def test_the_screen_equals_a_tmux_pane(name, corpus, tmux):
    if name in TMUX_OTHERWISE:
        pytest.skip("tmux " + TMUX_OTHERWISE[name])
    data, columns, lines = _stream(corpus, name)
    got = ours(data, columns, lines)
    want = tmux.snapshot(data, columns, lines)
    _assert_same(got, want, history=False)
    if name not in TMUX_WITHOUT_HISTORY:
        # tmux drops a tenth of a full history at a time: it may keep fewer rows, never others.
        assert len(want.history) <= len(got.history)
        assert got.history[len(got.history) - len(want.history):] == want.history


@pytest.mark.parametrize("name", NAMES)
def test_the_screen_equals_the_browser_terminal(name, corpus):
    if name in XTERM_OTHERWISE:
        pytest.skip("the browser's terminal " + XTERM_OTHERWISE[name])
    data, columns, lines = _stream(corpus, name)
    _assert_same(ours(data, columns, lines), xterm_snapshot([data], columns, lines))


@pytest.mark.parametrize("name", sorted(PYTE_STREAMS))
def test_the_screen_equals_pyte(name, corpus):
    data, columns, lines = _stream(corpus, name)
    _assert_same(ours(data, columns, lines), pyte_snapshot(data, columns, lines))


def test_every_chunking_gives_the_screen_of_the_whole(corpus):
    rng = random.Random(7)
    for name, (data, columns, lines) in corpus.items():
        whole = ours(data, columns, lines)
        for _ in range(3):
            cuts = sorted(rng.sample(range(1, len(data)), min(40, len(data) - 1)))
            parts = [data[a:b] for a, b in zip([0] + cuts, cuts + [len(data)])]
            assert ours(parts, columns, lines) == whole, name
        assert ours([data[i:i + 1] for i in range(min(len(data), 3000))], columns, lines) == \
            ours(data[:3000], columns, lines), name


def test_random_bytes_never_raise_and_chunking_does_not_matter():
    rng = random.Random(11)
    alphabet = b"\x1b[]();?0123456789:mhlHJKrPX@LMSTbg\x07\x9b\x9d\xc2\xe4\xb8\xad\x18\x1a\r\n\t\x08\x0e\x0fab "
    for _ in range(60):
        data = bytes(rng.choice(alphabet) if rng.random() < 0.8 else rng.randrange(256) for _ in range(3000))
        columns, lines = rng.randint(1, 12), rng.randint(1, 8)
        whole = ours(data, columns, lines)
        cuts = sorted(rng.sample(range(1, len(data)), 50))
        parts = [data[a:b] for a, b in zip([0] + cuts, cuts + [len(data)])]
        assert ours(parts, columns, lines) == whole
        for row in whole.history + whole.rows:
            assert all(ch >= " " and not "\x7f" <= ch <= "\x9f" for data_, _ in row for ch in data_)



def _numbered(count: int, start: int = 1) -> bytes:
    return b"".join(b"%d\r\n" % i for i in range(start, start + count))


# Runs of whole lines are made as whole rows once they scroll; fed a byte at a time, every line goes
# through drawing, carriage return and line feed.
LINE_RUNS = [
    ("more lines than the screen and the history", _numbered(400), 10, 4, 50),
    ("fewer lines than the screen", _numbered(3), 10, 6, 50),
    ("as many lines as the history", _numbered(53), 10, 4, 50),
    ("no history", _numbered(40), 10, 4, 0),
    ("after text in the middle of the screen", b"\x1b[3;4Hkept text\r\n" + _numbered(30), 12, 5, 20),
    ("a background colour and a bold pen", b"\x1b[41;1m" + b"ab  \r\n" * 30 + b"\x1b[m" + _numbered(5), 10, 4, 20),
    ("trailing spaces and empty lines", b"ab   \r\n\r\n" * 30, 10, 4, 20),
    ("lines as wide as the screen and wider", b"0123456789\r\n" * 10 + b"0123456789ab\r\n" * 10, 10, 4, 20),
    ("inside a scroll region down to the last line", b"top\x1b[2;4r\x1b[4;1H" + _numbered(30), 10, 4, 20),
    ("on the alternate screen", _numbered(10) + b"\x1b[?1049h" + _numbered(30) + b"\x1b[?1049l", 10, 4, 20),
    ("in insert mode", b"\x1b[4h" + _numbered(30), 10, 4, 20),
    ("in line drawing", b"\x1b(0" + b"qqx\r\n" * 30, 10, 4, 20),
    ("below a double-width character", "\u6f22\u5b57\r\n".encode() + _numbered(30), 10, 4, 20),
    ("at a pending wrap", b"0123456789" + _numbered(30), 10, 4, 20),
]


def _fed_whole_and_byte_by_byte(data, columns, lines, history):
    """The screens after `data` (bytes, or a tuple of them fed in turn) and after what reads what it
    left (the last character for REP, the rows' wrap marks on a narrower and a wider resize, the
    history), fed whole and a byte at a time."""
    parts = list(data) if isinstance(data, tuple) else [data]
    data = b"".join(parts)
    after = [b"\x1b[2b", Resize(columns - 3, lines), Resize(columns + 5, lines + 1), b"end\r\n" * 3]

    def fed(parts):
        screen, stream = create_screen(columns, lines, history)
        snapshots = []
        for part in parts:
            if isinstance(part, Resize):
                screen.resize(part.columns, part.lines)
            else:
                stream.feed(part)
            snapshots.append(screen_snapshot(screen))
        return snapshots

    return fed(parts + after)[len(parts) - 1:], fed([data[i:i + 1] for i in range(len(data))] + after)[len(data) - 1:]


@pytest.mark.parametrize("name,data,columns,lines,history", LINE_RUNS, ids=[run[0] for run in LINE_RUNS])
def test_a_run_of_lines_makes_the_screen_of_its_bytes_one_by_one(name, data, columns, lines, history):
    whole, byte_by_byte = _fed_whole_and_byte_by_byte(data, columns, lines, history)
    assert whole == byte_by_byte


# A long feed of plain lines is taken in from its last lines only; here every feed is long and is
# sliced small, so the fixtures cross slices, and a flood starts and ends inside a feed.
FLOODS = [
    ("from a blank screen", _numbered(500), 10, 4, 50),
    ("from the top of a full screen", (b"".join(b"\x1b[%d;1Hold row %d" % (row, row) for row in range(1, 5)) +
                                       b"\x1b[1;3H", _numbered(120)), 10, 4, 20),
    ("at a pending wrap", b"0123456789" + _numbered(120), 10, 4, 20),
    ("with a background colour", b"\x1b[44m" + _numbered(120) + b"\x1b[m", 10, 4, 20),
    ("on the alternate screen", _numbered(30) + b"\x1b[?1049h" + _numbered(120) + b"\x1b[?1049l", 10, 4, 20),
    ("inside a scroll region", b"top\x1b[2;3r\x1b[2;1H" + _numbered(120), 10, 4, 20),
    ("lines wider than the screen", b"0123456789abcdef\r\n" * 60 + _numbered(60), 10, 4, 20),
    ("without wrapping", b"\x1b[?7l" + b"0123456789abcdef\r\n" * 60, 10, 4, 20),
    ("in insert mode", b"\x1b[4h" + b"x" * 5 + _numbered(120), 10, 4, 20),
    ("in line drawing", b"\x1b(0" + b"lqqk\r\n" * 120, 10, 4, 20),
    ("without history", _numbered(120), 10, 4, 0),
    ("its last lines empty", b"last\r\n" + b"\r\n" * 120, 10, 4, 20),
    ("ending inside a line", _numbered(120) + b"unended", 10, 4, 20),
    ("broken by a colour", _numbered(100) + b"\x1b[31m" + _numbered(100, 200) + b"\x1b[m", 10, 4, 20),
    ("after a partial character", b"\xe4\xb8" + _numbered(120), 10, 4, 20),
    ("a carriage return alone", _numbered(60) + b"over\rX" + _numbered(60), 10, 4, 20),
]


@pytest.mark.parametrize("name,data,columns,lines,history", FLOODS, ids=[flood[0] for flood in FLOODS])
def test_a_flood_of_lines_makes_the_screen_of_its_bytes_one_by_one(monkeypatch, name, data, columns, lines, history):
    monkeypatch.setattr(screen_parser, "FLOOD_MIN_BYTES", 2)
    monkeypatch.setattr(screen_parser, "FLOOD_SLICE_BYTES", 40)
    whole, byte_by_byte = _fed_whole_and_byte_by_byte(data, columns, lines, history)
    assert whole == byte_by_byte


def test_a_flood_takes_in_only_its_last_lines(monkeypatch):
    taken = []
    take = screen_parser.Stream._take
    monkeypatch.setattr(screen_parser.Stream, "_take", lambda stream, data: (taken.append(data), take(stream, data)))
    screen, stream = create_screen(10, 4, 50)
    stream.feed(_numbered(100_000))
    # Two screens and the history: 58 lines.
    assert taken == [_numbered(58, 100_000 - 57)]
    rows = ["".join(screen.buffer[y][x].data for x in range(10)).strip() for y in range(4)]
    assert rows == ["99998", "99999", "100000", ""]

@pytest.mark.parametrize("opener,closer", [
    (b"\x1b]0;", b"\x07"), (b"\x1bP", b"\x1b\\"), (b"\x1b_", b"\x1b\\"), (b"\x1b[", b"m"),
])
def test_a_sequence_past_the_limit_is_abandoned(opener, closer):
    screen, stream = create_screen(20, 4, 10)
    filler = b"1" if opener == b"\x1b[" else b"x"
    stream.feed(opener + filler * (MAX_SEQUENCE_CHARS - 100))
    assert not stream.parser_neutral
    stream.feed(filler * 200 + b"after")
    assert stream.parser_neutral
    text = "".join(screen.buffer[y][x].data for y in range(4) for x in range(20)).strip()
    assert text.endswith("after") and len(text) <= 200 + len("after")
    # A sequence that ends in time is taken whole.
    screen, stream = create_screen(20, 4, 10)
    stream.feed(opener + filler * (MAX_SEQUENCE_CHARS // 2) + closer + b"ok")
    assert stream.parser_neutral
    assert screen.buffer[0][0].data == "o"


@pytest.mark.parametrize("data,neutral,pending", [
    (b"text", True, b""),
    (b"a\x1b", False, b""),
    (b"a\x1b[31", False, b""),
    (b"a\x1b]0;title", False, b""),
    (b"a\xe4\xb8", True, b"\xe4\xb8"),
    (b"a\x1b[31m\xf0\x9f", True, b"\xf0\x9f"),
    (b"\xc2\x9b3", False, b""),
])
def test_parser_and_decoder_state(data, neutral, pending):
    _, stream = create_screen(10, 2, 10)
    stream.feed(data)
    assert stream.parser_neutral is neutral
    assert stream.decoder_pending_bytes() == pending


@pytest.mark.parametrize("data,modes", [
    (b"", {7 * 32, 25 * 32}),
    (b"\x1b[?1049h", {7 * 32, 25 * 32, 33568}),
    (b"\x1b[?1049h\x1b[?1049l", {7 * 32, 25 * 32}),
    (b"\x1b[?6h\x1b[?2004h\x1b[?25l\x1b[4h\x1b[20h", {192, 7 * 32, 2004 * 32, 4, 20}),
    (b"\x1b[?7l\x1b[?1000h\x1b[?1000l\x1b[32h", {25 * 32}),
])
def test_the_mode_set(data, modes):
    screen, stream = create_screen(10, 2, 10)
    stream.feed(data)
    assert screen.mode == modes


def test_rows_and_cells_of_the_screen_model():
    screen, stream = create_screen(6, 3, 2)
    stream.feed("a中\x1b[44mb \x1b[0m\r\n".encode() * 4)
    assert len(screen.history.top) == 2
    first = screen.history.top[0]
    assert [first[x].data for x in range(6)] == ["a", "中", "", "b", " ", " "]
    assert first[3].bg == "blue" and first[5].bg == "default"
    assert screen.buffer[2][0].data == " " and screen.cursor.y == 2
    with pytest.raises(KeyError):
        screen.buffer[3]
