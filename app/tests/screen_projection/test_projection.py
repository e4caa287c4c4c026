"""The per-shell projection on real log files, read through the code app's log opener."""

import asyncio
import os
import threading
import tracemalloc

import pytest

from app.libs.terminal_runtime.screen_projection import (
    MAX_COLLECTED_READS,
    MAX_SHELL_SIZES,
    MAX_UNFED_BYTES,
    READ_CHUNK_BYTES,
    _TerminalProjection,
)
from app.tests.screen_projection.support import CountingOpener, Resize, cut_head, screen_snapshot, xterm_snapshot
from app.apps.code_zov.terminal_log_io import open_log


def _projection(path, columns=80, lines=24, opener=None):
    return _TerminalProjection("shell", path, columns, lines, opener or CountingOpener())


def _text(projection) -> list[str]:
    snapshot = screen_snapshot(projection.screen)
    return ["".join(data for data, _ in row) for row in snapshot.history + snapshot.rows]


def _offsets(growth):
    return [(d.start_offset, d.end_offset, len(d.data)) for d in growth.deltas]


def test_growth_before_a_checkpoint_reads_nothing(tmp_path):
    log = tmp_path / "log"
    log.write_bytes(b"hello")
    opener = CountingOpener()
    projection = _projection(log, opener=opener)
    growth = asyncio.run(projection.consume_growth())
    assert (growth.deltas, growth.reset, opener.openings) == ((), False, 0)


@pytest.mark.parametrize("asked,made", [
    ((0, 0), (1, 1)), ((2000, 800), (1000, 500)), ((-3, -9), (1, 1)), ((132, 43), (132, 43)),
])
def test_dimensions_are_bounded(tmp_path, asked, made):
    projection = _projection(tmp_path / "log", *asked)
    assert (projection.columns, projection.lines) == made
    assert (projection.screen.columns, projection.screen.lines) == made
    checkpoint = asyncio.run(projection.checkpoint(*asked))
    assert (checkpoint.columns, checkpoint.lines) == made


def test_a_checkpoint_at_a_huge_size_is_made_at_the_largest(tmp_path):
    projection = _projection(tmp_path / "log")
    checkpoint = asyncio.run(projection.checkpoint(5000, 2000))
    assert (checkpoint.columns, checkpoint.lines) == (1000, 500)


def test_a_log_created_after_the_first_checkpoint(tmp_path):
    log = tmp_path / "log"
    projection = _projection(log, 20, 4)

    async def scenario():
        first = await projection.checkpoint(20, 4)
        assert (first.output_offset, first.pending_bytes) == (0, b"")
        assert "\r\n" * 3 in first.ansi
        assert (await projection.consume_growth()).deltas == ()
        log.write_bytes(b"created")
        growth = await projection.consume_growth()
        assert (_offsets(growth), growth.reset) == ([(0, 7, 7)], False)
        await projection.catch_up()

    asyncio.run(scenario())
    assert _text(projection)[0] == "created"


def test_150000_bytes_give_three_contiguous_deltas(tmp_path):
    log = tmp_path / "log"
    log.write_bytes(b"start\r\n")
    projection = _projection(log)

    async def scenario():
        await projection.checkpoint(80, 24)
        with open(log, "ab") as f:
            f.write(bytes(range(32, 127)) * (150000 // 95) + b"x" * (150000 % 95))
        growth = await projection.consume_growth()
        # It went out before the screen took it in, which it does once the shell is quiet.
        assert projection.output_offset == 7
        await projection.catch_up()
        return growth

    growth = asyncio.run(scenario())
    assert _offsets(growth) == [(7, 7 + 65536, 65536), (7 + 65536, 7 + 131072, 65536),
                                (7 + 131072, 150007, 18928)]
    assert b"".join(d.data for d in growth.deltas) == log.read_bytes()[7:]
    assert projection.output_offset == 150007


def test_growth_not_yet_taken_in_is_painted_by_a_checkpoint_and_bounded(tmp_path):
    log = tmp_path / "log"
    log.write_bytes(b"start\r\n")
    projection = _projection(log, 20, 4)

    async def scenario():
        await projection.checkpoint(20, 4)
        with open(log, "ab") as f:
            f.write(b"one\r\ntwo\r\n")
        await projection.consume_growth()
        # A terminal registering now sees what went out to the others, and growth goes on after it.
        checkpoint = await projection.checkpoint(20, 4)
        assert checkpoint.output_offset == 17 and "two" in checkpoint.ansi
        with open(log, "ab") as f:
            f.write(b"three\r\n")
        assert _offsets(await projection.consume_growth()) == [(17, 24, 7)]
        await projection.catch_up()
        assert _text(projection)[:4] == ["start", "one", "two", "three"]
        # Behind a shell that never goes quiet, a pass takes in what it reported once that is too much.
        with open(log, "ab") as f:
            f.write(b"z" * (MAX_UNFED_BYTES + 1))
        while projection.reported_offset < 24 + MAX_UNFED_BYTES + 1:
            await projection.consume_growth()
        assert projection.output_offset == 24
        await projection.consume_growth()
        assert projection.output_offset == 24 + MAX_UNFED_BYTES + 1

    asyncio.run(scenario())


def test_a_growth_pass_hands_back_at_most_sixteen_reads(tmp_path):
    log = tmp_path / "log"
    log.write_bytes(b"")
    projection = _projection(log)
    total = READ_CHUNK_BYTES * MAX_COLLECTED_READS + 1000

    async def scenario():
        await projection.checkpoint(80, 24)
        log.write_bytes(b"y" * total)
        first = await projection.consume_growth()
        second = await projection.consume_growth()
        third = await projection.consume_growth()
        return first, second, third

    first, second, third = asyncio.run(scenario())
    assert len(first.deltas) == MAX_COLLECTED_READS
    assert _offsets(second) == [(total - 1000, total, 1000)]
    assert third.deltas == () and not third.reset


@pytest.mark.parametrize("change", ["deleted", "deleted when empty", "replaced", "truncated"])
def test_a_reset_log(tmp_path, change):
    log = tmp_path / "log"
    log.write_bytes(b"" if change == "deleted when empty" else b"old line\r\n" * 3)
    projection = _projection(log, 20, 4)

    async def scenario():
        await projection.checkpoint(20, 4)
        if change.startswith("deleted"):
            log.unlink()
        elif change == "replaced":
            fresh = tmp_path / "fresh"
            fresh.write_bytes(b"new content, longer than the old\r\n" * 3)
            os.replace(fresh, log)
        else:
            log.write_bytes(b"cut")
        growth = await projection.consume_growth()
        after = await projection.consume_growth()
        return growth, after

    growth, after = asyncio.run(scenario())
    assert (growth.deltas, growth.reset) == ((), True)
    assert (after.deltas, after.reset) == ((), False)
    assert not projection.checkpoint_ready
    text = [row for row in _text(projection) if row]
    expected = {"deleted": [], "deleted when empty": [], "replaced": ["new content, longer", "than the old"] * 3,
                "truncated": ["cut"]}[change]
    assert text == expected


def test_after_a_reset_log_growth_starts_where_the_next_checkpoint_ended(tmp_path):
    log = tmp_path / "log"
    log.write_bytes(b"old line\r\n" * 3)
    projection = _projection(log, 20, 4)

    async def scenario():
        await projection.checkpoint(20, 4)
        log.write_bytes(b"cut")
        assert (await projection.consume_growth()).reset
        replay = await projection.checkpoint(20, 4)
        with open(log, "ab") as f:
            f.write(b"!")
        return replay, await projection.consume_growth()

    replay, growth = asyncio.run(scenario())
    assert replay.output_offset == 3 and _offsets(growth) == [(3, 4, 1)]


def test_growth_a_checkpoint_read_still_goes_to_the_terminals_that_show_the_shell(tmp_path):
    log = tmp_path / "log"
    log.write_bytes(b"$ ")
    projection = _projection(log)

    async def scenario():
        first = await projection.checkpoint(80, 24)
        with open(log, "ab") as f:
            f.write(b"ls\r\nfile\r\n$ ")
        second = await projection.checkpoint(80, 24)  # another terminal registers
        with open(log, "ab") as f:
            f.write(b"more")
        third = await projection.checkpoint(100, 30)  # and one at a size of its own: a rebuild
        return [first, second, third], await projection.consume_growth(), await projection.consume_growth()

    checkpoints, growth, after = asyncio.run(scenario())
    assert [checkpoint.output_offset for checkpoint in checkpoints] == [2, 14, 18]
    # From where the first terminal's replay ended; the screen took every byte once.
    assert _offsets(growth) == [(2, 18, 16)] and b"".join(d.data for d in growth.deltas) == log.read_bytes()[2:]
    assert after.deltas == ()
    assert [row for row in _text(projection) if row] == ["$ ls", "file", "$ more"]


def test_no_reset_without_a_log_read_or_at_an_equal_size(tmp_path):
    log = tmp_path / "log"
    projection = _projection(log)

    async def scenario():
        await projection.checkpoint(80, 24)
        assert not (await projection.consume_growth()).reset  # never existed
        log.write_bytes(b"abc")
        await projection.consume_growth()
        log.write_bytes(b"xyz")  # same inode, same size
        return await projection.consume_growth()

    growth = asyncio.run(scenario())
    assert (growth.deltas, growth.reset) == ((), False)


def test_a_character_cut_between_reads(tmp_path):
    log = tmp_path / "log"
    head = b"a" * (READ_CHUNK_BYTES - 1) + "中".encode()[:1]
    log.write_bytes(head)
    projection = _projection(log)

    async def scenario():
        checkpoint = await projection.checkpoint(80, 24)
        assert (checkpoint.pending_bytes, checkpoint.output_offset) == ("中".encode()[:1], len(head))
        with open(log, "ab") as f:
            f.write("中".encode()[1:] + b"z")
        growth = await projection.consume_growth()
        assert [d.data for d in growth.deltas] == ["中".encode()[1:] + b"z"]
        return await projection.checkpoint(80, 24)

    checkpoint = asyncio.run(scenario())
    assert checkpoint.pending_bytes == b""
    assert _text(projection)[-24:][0].endswith("中z") or "中z" in "".join(_text(projection))


def test_an_escape_cut_between_reads(tmp_path):
    log = tmp_path / "log"
    head = b"x" * (READ_CHUNK_BYTES - 4) + b"\x1b[31"
    log.write_bytes(head)
    projection = _projection(log)

    async def scenario():
        checkpoint = await projection.checkpoint(80, 24)
        assert checkpoint.pending_bytes == b"\x1b[31"
        with open(log, "ab") as f:
            f.write(b"mred")
        await projection.consume_growth()
        return await projection.checkpoint(80, 24)

    checkpoint = asyncio.run(scenario())
    assert checkpoint.pending_bytes == b""
    cursor = projection.screen.cursor
    assert projection.screen.buffer[cursor.y][cursor.x - 1].fg == "red"


@pytest.mark.parametrize("chunks,pending", [
    ([b"ab\x1b]0;ti"], b"\x1b]0;ti"),
    ([b"ab\x1b]0;ti", b"tle"], b"\x1b]0;title"),
    ([b"ab\x1b]0;ti", b"tle", b"\x07done"], b""),
    ([b"a\x1b[1m\x1b[3"], b"\x1b[3"),
    ([b"\x1b]0;", b"no opener here"], b"\x1b]0;no opener here"),
    ([b"\x1b]0;x\x07", b"[31"], b""),
    # An unfinished escape begun in an earlier chunk with no opener in this one is carried whole.
    ([b"\x1b", b"[", b"3"], b"\x1b[3"),
    # A CSI in its two-byte form counts from its first byte.
    ([b"ab\xc2\x9b3"], b"\xc2\x9b3"),
    ([b"ab\xc2\x9d0;t"], b"\xc2\x9d0;t"),
    # The 9B inside "\xc3\x9b" (a letter) opens nothing: the OSC before it is carried whole.
    ([b"ab\x1b]0;\xc3\x9b"], b"\x1b]0;\xc3\x9b"),
    ([b"ab\x1b]0;\xe2\x80", b"\x9d title"], b"\x1b]0;\xe2\x80\x9d title"),
])
def test_pending_escape_bytes(tmp_path, chunks, pending):
    projection = _projection(tmp_path / "log")
    for chunk in chunks:
        projection._feed(chunk)
    assert projection._pending_bytes() == pending


def test_an_endless_control_string_is_not_carried_without_bound(tmp_path):
    projection = _projection(tmp_path / "log")
    projection._feed(b"\x1b]0;")
    for _ in range(40):
        projection._feed(b"t" * 4096)
    assert len(projection.parser_pending_bytes) < 70000


def test_resize(tmp_path):
    log = tmp_path / "log"
    log.write_bytes(b"first\r\n")
    projection = _projection(log, 20, 4)

    async def scenario():
        await projection.checkpoint(20, 4)
        screen = projection.screen
        with open(log, "ab") as f:
            f.write(b"caught up\r\n")
        assert await projection.resize(20, 4) is False
        assert not projection.dimensions_stale and projection.screen is screen
        # What the shell wrote before the resize still goes out as growth.
        assert _offsets(await projection.consume_growth()) == [(7, 18, 11)]
        assert await projection.resize(30, 6) is False
        assert projection.dimensions_stale and projection.screen is screen
        assert (screen.columns, screen.lines) == (20, 4)
        with open(log, "ab") as f:
            f.write(b"more\r\n")
        growth = await projection.consume_growth()
        assert _offsets(growth) == [(18, 24, 6)]
        checkpoint = await projection.checkpoint(30, 6)
        assert projection.screen is not screen  # rebuilt though the size asked was the resized one
        assert (checkpoint.columns, checkpoint.lines, checkpoint.output_offset) == (30, 6, 24)
        log.unlink()
        assert await projection.resize(30, 6) is True
        assert not projection.checkpoint_ready

    asyncio.run(scenario())


def test_a_checkpoint_without_news_rebuilds_nothing(tmp_path):
    log = tmp_path / "log"
    log.write_bytes(b"\x1b[32mgreen\x1b[0m\r\n" * 50)
    projection = _projection(log, 40, 10)

    async def scenario():
        first = await projection.checkpoint(40, 10)
        screen = projection.screen
        second = await projection.checkpoint(40, 10)
        assert projection.screen is screen
        third = await projection.checkpoint(41, 10)
        assert projection.screen is not screen and third.output_offset == first.output_offset
        return first, second

    first, second = asyncio.run(scenario())
    assert first == second


def test_a_failing_read_fails_the_operation_and_frees_the_lock(tmp_path):
    log = tmp_path / "log"
    log.mkdir()
    projection = _projection(log)

    async def scenario():
        with pytest.raises(IsADirectoryError):
            await projection.checkpoint(80, 24)
        assert not projection.lock.locked() and not projection.initialized
        log.rmdir()
        log.write_bytes(b"fine")
        return await projection.checkpoint(80, 24)

    assert asyncio.run(scenario()).output_offset == 4


@pytest.mark.long  # 200 MiB through the projection
def test_memory_stays_flat_while_a_writer_appends(tmp_path):
    log = tmp_path / "log"
    log.write_bytes(b"")
    projection = _projection(log, 1000, 50)
    total = 200 * 1024 * 1024
    line = (b"\x1b[33m" + b"w" * 990 + b"\x1b[0m\r\n")
    block = line * (1024 * 1024 // len(line))
    done = threading.Event()

    def writer():
        with open(log, "ab") as f:
            written = 0
            while written < total:
                f.write(block)
                f.flush()
                written += len(block)
        done.set()

    async def scenario():
        await projection.checkpoint(1000, 50)
        thread = threading.Thread(target=writer)
        thread.start()
        tracemalloc.start()
        reported = 0
        try:
            while not done.is_set() or reported < os.path.getsize(log):
                growth = await projection.consume_growth()
                reported = projection.reported_offset
                assert sum(len(d.data) for d in growth.deltas) <= READ_CHUNK_BYTES * MAX_COLLECTED_READS
                if not growth.deltas:
                    await asyncio.sleep(0.01)
            # The shell has gone quiet: the screen takes in the last growth reported.
            await projection.catch_up()
            return tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
            thread.join()

    peak = asyncio.run(scenario())
    assert projection.output_offset == os.path.getsize(log) >= total
    # One pass's deltas and the screen with its history, whatever the log's size.
    assert peak < 64 * 1024 * 1024


PROMPT = b"0" * 90 + b"$ "  # wraps at 80 columns, not at 100 or 120
# bash on SIGWINCH: up to the wrapped prompt's first row, erasing both rows, then the prompt again.
REDRAW = b"\r\x1b[K\r\x1b[A\x1b[K\r" + PROMPT
LONG = b"".join(bytes([97 + n]) * (30 + 9 * n) + b"\r\n" for n in range(5))

RESIZED_LOGS = {
    # name: (first checkpoint size, steps: bytes appended or a shell resize, last checkpoint size)
    "a wrapped prompt redrawn wider": (
        (80, 24), [b"$ echo kept\r\nkept\r\n" + PROMPT, (120, 40), REDRAW + b"stty size\r\n40 120\r\n" + PROMPT],
        (100, 30)),
    "narrower, then output, then wider": (
        (60, 10), [LONG + b"$ ", (25, 10), b"top\r\n" + LONG + b"$ ", (70, 12), b"end\r\n$ "], (60, 10)),
    "a checkpoint at the shell's last size": (
        (50, 8), [LONG + b"$ ", (20, 5), LONG + b"\x1b[2J\x1b[Hcleared\r\n$ ", (40, 6), b"x" * 70], (40, 6)),
    "fewer lines, then more": ((30, 10), [LONG * 2 + b"$ ", (30, 4), b"mid\r\n$ ", (30, 12), b"$ "], (30, 8)),
}


@pytest.mark.parametrize("name", RESIZED_LOGS)
def test_a_rebuild_feeds_the_log_at_the_sizes_the_shell_had(tmp_path, name):
    first, steps, last = RESIZED_LOGS[name]
    log = tmp_path / "log"
    log.write_bytes(b"")
    projection = _projection(log, *first)
    lived = []

    async def scenario():
        await projection.checkpoint(*first)
        for step in steps:
            if isinstance(step, tuple):
                await projection.resize(*step)
                lived.append(Resize(*step))
            else:
                with open(log, "ab") as f:
                    f.write(step)
                await projection.consume_growth()
                lived.append(step)
        return await projection.checkpoint(*last)

    checkpoint = asyncio.run(scenario())
    lived.append(Resize(*last))
    # The browser's terminal that lived through the same output and resizes shows the same.
    want = xterm_snapshot(lived, *first)
    got = screen_snapshot(projection.screen)
    assert (got.history, got.rows, got.cursor) == (want.history, want.rows, want.cursor), (
        "\n" + got.describe() + "\n---\n" + want.describe())
    assert (checkpoint.columns, checkpoint.lines) == last


def test_the_line_above_a_wrapped_prompt_redrawn_on_resize_is_kept(tmp_path):
    log = tmp_path / "log"
    log.write_bytes(b"$ echo kept-7\r\nkept-7\r\n" + PROMPT)
    projection = _projection(log)

    async def scenario():
        await projection.checkpoint(80, 24)
        await projection.resize(120, 40)
        with open(log, "ab") as f:
            f.write(REDRAW)
        await projection.consume_growth()
        return [await projection.checkpoint(columns, 24) for columns in (100, 120, 80, 60)]

    for checkpoint in asyncio.run(scenario()):
        assert "kept-7" in checkpoint.ansi
        painted = xterm_snapshot([checkpoint.ansi.encode()], checkpoint.columns, checkpoint.lines)
        assert sum("".join(data for data, _ in row) == "kept-7" for row in painted.history + painted.rows) == 1


def test_a_replaced_log_is_fed_at_the_size_the_shell_has_now(tmp_path):
    log = tmp_path / "log"
    log.write_bytes(LONG)
    projection = _projection(log, 80, 10)

    async def scenario():
        await projection.checkpoint(80, 10)
        await projection.resize(35, 10)
        replaced = tmp_path / "new"
        replaced.write_bytes(b"fresh " * 20 + b"\r\n$ ")
        os.replace(replaced, log)
        assert (await projection.consume_growth()).reset
        return await projection.checkpoint(50, 10)

    asyncio.run(scenario())
    want = xterm_snapshot([b"fresh " * 20 + b"\r\n$ ", Resize(50, 10)], 35, 10)
    got = screen_snapshot(projection.screen)
    assert (got.history, got.rows, got.cursor) == (want.history, want.rows, want.cursor)


def test_the_sizes_kept_are_bounded(tmp_path):
    log = tmp_path / "log"
    log.write_bytes(b"")
    projection = _projection(log, 80, 24)

    async def scenario():
        await projection.checkpoint(80, 24)
        for n in range(MAX_SHELL_SIZES + 50):
            with open(log, "ab") as f:
                f.write(b"%d\r\n" % n)
            await projection.resize(40 + n % 2, 24)
        # Resizes with nothing written between them leave one size.
        await projection.resize(70, 20)
        await projection.resize(71, 21)
        return await projection.checkpoint(60, 24)

    checkpoint = asyncio.run(scenario())
    assert len(projection.shell_sizes) == MAX_SHELL_SIZES
    assert projection.shell_sizes[0][0] == 0 and projection.shell_sizes[-1][1:] == (71, 21)
    assert str(MAX_SHELL_SIZES + 49) in checkpoint.ansi


def test_a_resize_loses_no_output_and_takes_effect_where_the_log_ended(tmp_path):
    log = tmp_path / "log"
    log.write_bytes(b"")
    projection = _projection(log)
    before = b"$ echo kept\r\nkept\r\n" + PROMPT

    async def scenario():
        await projection.checkpoint(80, 24)
        with open(log, "ab") as f:
            f.write(before)  # written before the resize, not yet read as growth
        await projection.resize(120, 40)
        with open(log, "ab") as f:
            f.write(REDRAW)
        return await projection.consume_growth(), await projection.checkpoint(120, 40)

    growth, _ = asyncio.run(scenario())
    assert b"".join(delta.data for delta in growth.deltas) == before + REDRAW
    want = xterm_snapshot([before, Resize(120, 40), REDRAW], 80, 24)
    got = screen_snapshot(projection.screen)
    assert (got.history, got.rows, got.cursor) == (want.history, want.rows, want.cursor), (
        "\n" + got.describe() + "\n---\n" + want.describe())


# A bounded log whose head was cut: offsets stay, the cut part reads as zeros, the reader names where
# the bytes begin (`start`).

BLOCK = 4096


def _old_lines(blocks: int) -> bytes:
    line = b"old " + b"o" * 58 + b"\r\n"  # 64 bytes: whole lines fill whole blocks
    return line * (blocks * BLOCK // len(line))


class ReadCounting(CountingOpener):
    """Counts the bytes read, as well as the openings."""

    def __init__(self) -> None:
        super().__init__()
        self.bytes_read = 0

    def __call__(self, path):
        opened = super().__call__(path)
        opener = self

        class Counted:
            def __enter__(self):
                reader = opened.__enter__()
                if reader is None:
                    return None
                read = reader.read

                class Reader:
                    identity, size, start = reader.identity, reader.size, reader.start
                    seek = staticmethod(reader.seek)

                    @staticmethod
                    def read(limit):
                        data = read(limit)
                        opener.bytes_read += len(data)
                        return data
                return Reader()

            def __exit__(self, *exc):
                return opened.__exit__(*exc)
        return Counted()


def test_a_cut_log_is_read_from_its_first_kept_byte(tmp_path):
    log = tmp_path / "log"
    log.write_bytes(_old_lines(3) + b"kept one\r\nkept two\r\n")
    cut_head(log, 2 * BLOCK)
    with open_log(log) as reader:
        assert (reader.start, reader.size) == (2 * BLOCK, log.stat().st_size)
    opener = ReadCounting()
    projection = _projection(log, 80, 4, opener=opener)
    checkpoint = asyncio.run(projection.checkpoint(80, 4))
    assert checkpoint.output_offset == log.stat().st_size
    # The hole is never read, and nothing of it reaches the screen.
    assert opener.bytes_read == log.stat().st_size - 2 * BLOCK
    text = _text(projection)
    assert "kept one" in text and "kept two" in text and not any("\x00" in row for row in text)


@pytest.mark.parametrize("cut_blocks,reset", [
    # Behind what growth already reported: the shell's sockets read on, unaware of it.
    (1, False),
    # Past it: what they had not been told is gone, so they register anew.
    (4, True),
])
def test_growth_across_a_cut(tmp_path, cut_blocks, reset):
    log = tmp_path / "log"
    log.write_bytes(_old_lines(2))
    projection = _projection(log, 80, 4)

    async def scenario():
        first = await projection.checkpoint(80, 4)
        assert first.output_offset == 2 * BLOCK
        with open(log, "ab") as out:
            out.write(_old_lines(3) + b"new\r\n")
        cut_head(log, cut_blocks * BLOCK)
        return await projection.consume_growth()

    growth = asyncio.run(scenario())
    assert growth.reset is reset
    if not reset:
        assert growth.deltas[0].start_offset == 2 * BLOCK
        assert growth.deltas[-1].end_offset == log.stat().st_size
