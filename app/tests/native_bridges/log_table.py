"""One table of log reader behaviour, run on any log opener: here on the reference reader, and
inside the real worker on the worker's native reader (through runtime-debug eval)."""

import os
from pathlib import Path


def observe(open_log, directory) -> list:
    """What a reader opened through `open_log` shows of logs the table writes under `directory`."""
    directory = Path(directory)
    log = directory / "terminal.log"
    log.write_bytes(b"0123456789")
    seen: list = []
    with open_log(str(log)) as reader:
        seen.append(reader.size)
        for limit in (0, -1, 65537):
            try:
                reader.read(limit)
                seen.append(("read", limit))
            except ValueError as error:
                seen.append(str(error))
        seen.append(reader.read(1))
        seen.append(reader.read(65536))
        seen.append(reader.read(65536))
        with open(log, "ab") as grown:
            grown.write(b"more")
        reader.seek(0)
        seen.append(reader.read(65536))  # what came after opening is not this reader's
        reader.seek(reader.size - 3)
        seen.append(reader.read(65536))
        reader.seek(reader.size + 5)
        seen.append(reader.read(65536))
        first = reader.identity
    with open_log(str(log)) as reader:
        seen.append((reader.size, reader.read(65536)))
        seen.append(reader.identity == first)
        os.truncate(log, 4)
        seen.append(reader.read(65536))  # truncated after opening: what is there
        reader.seek(2)
        seen.append(reader.read(65536))
    # Replaced by a new file while the old one still exists: another file.
    os.rename(log, directory / "terminal.log.1")
    log.write_bytes(b"new")
    with open_log(str(log)) as reader:
        seen.append((reader.size, reader.read(65536), reader.identity == first))
    empty = directory / "empty.log"
    empty.write_bytes(b"")
    with open_log(str(empty)) as reader:
        seen.append((reader.size, reader.read(65536)))
    with open_log(str(directory / "missing.log")) as reader:
        seen.append(reader)
    big = directory / "big.log"
    big.write_bytes(bytes(range(256)) * 1024)
    with open_log(str(big)) as reader:
        seen.append((len(reader.read(65536)), len(reader.read(65536)), reader.read(1)))
    return seen


EXPECTED = [
    10,
    "invalid terminal log read bound", "invalid terminal log read bound", "invalid terminal log read bound",
    b"0", b"123456789", b"",
    b"0123456789",
    b"789",
    b"",
    (14, b"0123456789more"),
    True,
    b"",
    b"23",
    (3, b"new", False),
    (0, b""),
    None,
    (65536, 65536, b"\x00"),
]
