"""Byte streams for the emulator tests: scripted ones for the features programs use, and ones
recorded from real programs on a pseudo-terminal."""

from pathlib import Path

from app.tests.screen_projection.support import have, record

E = b"\x1b"
CSI = b"\x1b["


def _lines(count: int, width: int = 30) -> bytes:
    return b"".join(b"line %d %s\r\n" % (i, b"=" * (i % width)) for i in range(count))


# name: (stream, columns, lines)
SCRIPTED: dict[str, tuple[bytes, int, int]] = {
    "text and history": (_lines(60), 40, 10),
    "more history than kept": (_lines(5200, 50), 60, 8),
    "wrap at the last column": (b"x" * 85 + b"\r\n" + b"ab" + b"y" * 78 + b"z\r\n" + b"q" * 80, 80, 6),
    "no wrap": (CSI + b"?7l" + b"x" * 90 + b"END\r\n" + CSI + b"?7h" + b"w" * 81, 40, 6),
    "wide character at the last column": (("x" * 39 + "中a\r\n" + "好" * 25 + "\r\n" + "y" * 40 + "界").encode(), 40, 6),
    "wide and combining text": ("漢字かな ｶﾅ e\u0301 a\u0308\u0304 🙂 xz\r\n"
                                "ab中cd\x1b[1;3H文\x1b[2;1H中文字\x1b[2;2HX".encode(), 30, 5),
    "scroll region": (CSI + b"3;7r" + CSI + b"3;1H" + _lines(12) + CSI + b"3;1H" + E + b"M" + E + b"M"
                      + b"top" + CSI + b"r" + CSI + b"20;1Hbottom", 30, 20),
    "lines inserted inside a region": (_lines(18) + CSI + b"4;12r" + CSI + b"6;5H" + CSI + b"3L" + b"new"
                                       + CSI + b"10;1H" + CSI + b"2M" + CSI + b"2S" + CSI + b"T" + CSI + b"r",
                                       30, 18),
    "scroll the whole screen": (_lines(20) + CSI + b"3S" + CSI + b"2T" + CSI + b"1;1H" + CSI + b"2S", 30, 10),
    "erase with a background colour": (_lines(10) + CSI + b"44m" + CSI + b"3;5H" + CSI + b"K" + CSI + b"5;10H"
                                       + CSI + b"1K" + CSI + b"7;3H" + CSI + b"4X" + CSI + b"8;1H" + CSI + b"2K"
                                       + CSI + b"41m" + CSI + b"9;2H" + CSI + b"J" + CSI + b"0m" + b"plain",
                                       30, 12),
    "erase the display": (_lines(30) + CSI + b"5;5H" + CSI + b"1J" + CSI + b"42m" + CSI + b"8;8H" + CSI + b"0J"
                          + CSI + b"0m", 30, 10),
    "clear the scrollback": (_lines(30) + CSI + b"3J" + b"after", 30, 10),
    "origin mode": (CSI + b"5;10r" + CSI + b"?6h" + CSI + b"2;3Hab" + CSI + b"20;1Hcd" + CSI + b"Hhome"
                    + CSI + b"3A" + b"up" + CSI + b"9B" + b"down" + CSI + b"?6l" + b"off", 30, 14),
    "tabs": (b"a\tb\t\tc\r\n" + CSI + b"3g" + CSI + b"5G" + E + b"H" + CSI + b"12G" + E + b"H" + b"\r\t1\t2\t3\r\n"
             + CSI + b"20G" + CSI + b"Z" + b"back" + CSI + b"2I" + b"fwd\r\n" + CSI + b"3g\tX", 40, 6),
    "line drawing": (E + b"(0lqqk\r\nx  x\r\nmqqj" + E + b"(B ascii\r\n" + E + b")0\x0elqk\x0f plain\r\n"
                     + E + b"(0`afgjklmnopqrstuvwxyz{|}~" + E + b"(B", 40, 6),
    "attributes and colours": (CSI + b"1mbold" + CSI + b"22m " + CSI + b"3mit" + CSI + b"23m " + CSI + b"4mun"
                               + CSI + b"24m " + CSI + b"5mbl" + CSI + b"25m " + CSI + b"7mrev" + CSI + b"27m "
                               + CSI + b"9mst" + CSI + b"29m " + CSI + b"31;42mrg" + CSI + b"93;104mbr"
                               + CSI + b"39;49m " + CSI + b"38;5;9mi9" + CSI + b"38;5;100mi100"
                               + CSI + b"48;5;240mg" + CSI + b"38;2;255;128;0mrgb" + CSI + b"48:2::1:2:3mcol"
                               + CSI + b"0m\r\n" + CSI + b"1;4;7;31mall" + CSI + b"mreset " + CSI + b"4:0mx",
                               60, 4),
    "insert and delete characters": (b"0123456789abcdef" + CSI + b"5G" + CSI + b"3@" + CSI + b"10G" + CSI + b"2P"
                                     + b"\r\n" + b"abcdef" + CSI + b"3G" + CSI + b"4h" + b"INS" + CSI + b"4l"
                                     + b"ov" + b"\r\nrep" + CSI + b"5b" + b"\r\n" + "中文字".encode() + CSI
                                     + b"2G" + CSI + b"P", 20, 6),
    "cursor motion": (CSI + b"5;5Ha" + CSI + b"2Ab" + CSI + b"3Bc" + CSI + b"4Cd" + CSI + b"6De" + CSI + b"2Ef"
                      + CSI + b"Fg" + CSI + b"15Gh" + CSI + b"3di" + CSI + b"2aj" + CSI + b"2ek" + CSI + b"99;99Hl"
                      + CSI + b"0;0Hm" + b"\x08\x08n" + CSI + b"4;10f" + b"o", 30, 10),
    "save and restore the cursor": (CSI + b"31m" + CSI + b"3;4H" + E + b"7" + CSI + b"0m" + CSI + b"8;8Hx"
                                    + E + b"8" + b"saved" + CSI + b"0m" + CSI + b"5;5H" + CSI + b"s" + CSI
                                    + b"1;1H" + CSI + b"u" + b"u", 30, 10),
    "index and reverse index": (_lines(8) + E + b"D" + E + b"D" + b"x" + E + b"E" + b"y" + CSI + b"1;1H" + E + b"M"
                                + E + b"M" + b"top", 30, 8),
    "new line mode": (CSI + b"20h" + b"a\nb\nc" + CSI + b"20l" + b"\nd", 20, 5),
    "reset": (_lines(12) + CSI + b"31m" + CSI + b"3;6r" + CSI + b"?6h" + E + b"(0" + E + b"c" + b"after reset q",
              30, 8),
    "hidden cursor and modes": (CSI + b"?25l" + CSI + b"?1h" + CSI + b"?2004h" + CSI + b"?1000h" + b"x"
                                + CSI + b"?1000l", 20, 4),
    "at a pending wrap": (b"x" * 10 + CSI + b"K" + b"\r\n" + b"y" * 10 + b"\tA" + b"\r\n" + b"z" * 10 + E + b"7\r"
                          + E + b"8B\r\n" + b"w" * 10 + b"\x08C\r\n" + b"v" * 10 + CSI + b"XD", 10, 8),
    "alignment test": (b"text\r\n" + CSI + b"2;3r" + E + b"#8" + CSI + b"44m" + b"top" + CSI + b"3;3H" + CSI + b"1K",
                       12, 5),
    "progress bar below a region": (b"\n" + E + b"7" + CSI + b"0;9r" + E + b"8" + CSI + b"1A"
                                    + b"".join(b"unpacking %d\r\n" % i + E + b"7" + CSI + b"10;0f" + CSI + b"42m"
                                               + b"Progress: [%3d%%]" % (i * 5) + CSI + b"49m" + E + b"8"
                                               for i in range(20))
                                    + E + b"7" + CSI + b"0;10r" + E + b"8" + CSI + b"10;1H" + CSI + b"K", 30, 10),
    "alternate screen": (_lines(15) + b"prompt$ " + CSI + b"?1049h" + CSI + b"H" + CSI + b"2J" + b"full screen app"
                         + CSI + b"10;5H" + b"there", 30, 10),
    "alternate screen left": (_lines(15) + b"prompt$ " + CSI + b"31m" + CSI + b"?1049h" + CSI + b"0m" + CSI + b"2J"
                              + _lines(20) + CSI + b"?1049l" + b"back", 30, 10),
    "alternate screen 47 and 1047": (b"primary" + CSI + b"?47h" + b"alt47" + CSI + b"?47l" + b"+" + CSI + b"?1047h"
                                     + b"alt1047\r\n" + _lines(12) + CSI + b"?1047l" + b"!", 30, 8),
    "control strings and reports": (b"a" + E + b"]0;title\x07b" + E + b"]2;other" + E + b"\\c" + E + b"P1$r" + E
                                    + b"\\d" + E + b"_apc" + E + b"\\e" + CSI + b"6n" + CSI + b"c" + CSI + b">c"
                                    + b"f" + CSI + b"1\n2Ag" + b"\x18h" + E + b"[12" + b"\x1a" + b"i", 30, 6),
}

RECORDED = ("ls --color", "vim opened and quit", "less", "top -b", "cat of wide and combining text")


def recorded(directory: Path) -> dict[str, tuple[bytes, int, int]]:
    """Streams of real programs on an 80 x 24 terminal."""
    streams: dict[str, tuple[bytes, int, int]] = {}
    files = directory / "files"
    files.mkdir()
    (files / "subdir").mkdir()
    (files / "run.sh").write_text("#!/bin/sh\n")
    (files / "run.sh").chmod(0o755)
    (files / "link").symlink_to("subdir")
    (files / "archive.tar.gz").write_bytes(b"")
    for i in range(5):
        (files / f"plain{i}.txt").write_text("x" * i)
    text = directory / "text.txt"
    text.write_text("".join(f"{i:4d} the quick brown fox jumps over the lazy dog {'#' * (i % 40)}\n"
                            for i in range(300)))
    streams["ls --color"] = (record(["ls", "--color=always", "-l", "--time-style=+", str(files)], 80, 24), 80, 24)
    if have("vim"):
        streams["vim opened and quit"] = (record(["vim", "-u", "NONE", "-N", str(text)], 80, 24,
                                                 keys=[b"20j", b"ihello\x1b", b":q!\r"], cwd=directory), 80, 24)
    if have("less"):
        streams["less"] = (record(["less", str(text)], 80, 24, keys=[b" ", b"q"], cwd=directory), 80, 24)
    if have("top"):
        streams["top -b"] = (record(["top", "-b", "-n", "1", "-w", "80"], 80, 24), 80, 24)
    # No emoji: the browser's terminal measures them with Unicode 6's tables, as one column.
    wide = directory / "wide.txt"
    wide.write_text("".join(f"{i} 日本語のテキスト e\u0301\u0323 한국어 ｶﾀｶﾅ {'中' * (i % 45)}\n" for i in range(60)))
    streams["cat of wide and combining text"] = (record(["cat", str(wide)], 80, 24), 80, 24)
    return streams
