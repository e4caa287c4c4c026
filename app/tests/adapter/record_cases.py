"""Byte streams of adapter pipe records, each with the chunks it is fed in, shared by the tests of
the pure Python stream and of the worker's native one (which imports this module too)."""

import hashlib

LIMIT = 33_554_432


def _header_at_limit(extra: int) -> bytes:
    return b"\xc6" + (LIMIT - 5 + extra).to_bytes(4, "big")  # 5 bytes, then the payload


def _record_at_limit(extra: int) -> bytes:
    return _header_at_limit(extra) + b"x" * (LIMIT - 5 + extra)


RECORD = b"\x83\xa4kind\xa5reply\xa7payload\x82\xa2id\x07\xa6result\xc3\xa3bin\xc4\x02\x00\xff"


def _str(text: str) -> bytes:
    data = text.encode()
    return b"\xdb" + len(data).to_bytes(4, "big") + data


# Records of more than a mebibyte (decoded apart from the objects): long payloads, and many small
# values in nested lists (a conversion long enough to be paused), each whole and in 64 KiB pieces.
LONG = (b"\x93" + _str("a" * 1_100_000) + _str("\u00e9t\u00e9 " * 200_000)
        + b"\xc6" + (1_100_000).to_bytes(4, "big") + b"\x07" * 1_100_000)
MANY = b"\xdd" + (200_000).to_bytes(4, "big") + b"\x93\x01\xa8kkkkkkkk\x90" * 200_000


def _whole_and_in_pieces(record: bytes):
    return [[record], [record[at:at + 65_536] for at in range(0, len(record), 65_536)]]


def _split_everywhere():
    return [[RECORD[:i], RECORD[i:]] for i in range(1, len(RECORD))]


# name -> builder of its chunk lists (each list is one stream's feeds); built on demand, as a few
# cases are tens of megabytes.
CASES = {
    "split anywhere": _split_everywhere,
    "byte by byte": lambda: [[RECORD[i:i + 1] for i in range(len(RECORD))]],
    "three in a chunk": lambda: [[b"\x01" + RECORD + b"\x92\xa1a\xc0"]],
    "two and a half": lambda: [[RECORD + RECORD + RECORD[:5], RECORD[5:]]],
    "reserved marker": lambda: [[b"\x01\xc1"]],
    "after a good one": lambda: [[RECORD, b"\x02\xc1\x03"]],
    "extension": lambda: [[b"\xd4\x01\x00"], [b"\xc7\x01\x05\x00"]],
    "duplicate key": lambda: [[b"\x82\xa1a\x01\xa1a\x02"]],
    "integer key": lambda: [[b"\x81\x01\x01"]],
    "invalid utf-8": lambda: [[b"\xa2\xff\xfe"], [b"\xa3a\xe2\x82"]],
    "depth 64": lambda: [[b"\x91" * 64 + b"\x90"]],
    "depth 65": lambda: [[b"\x91" * 65 + b"\x00"]],
    "container budget": lambda: [[b"\xdd" + (1_000_000).to_bytes(4, "big")],
                                 [b"\xdf" + (500_000).to_bytes(4, "big")]],
    "value budget": lambda: [[b"\x92\xdd" + (999_998).to_bytes(4, "big") + b"\x00" * 999_999]],
    "at the byte limit": lambda: [[_record_at_limit(0)]],
    "one past the byte limit": lambda: [[_record_at_limit(1)]],
    "past the limit by its header": lambda: [[_header_at_limit(1)]],
    "past the limit in small values": lambda: [[b"\xdd" + (999_999).to_bytes(4, "big")]
                                               + [b"\xda\xff\xff" + b"y" * 65_535] * 513],
    "truncated": lambda: [[RECORD[:-1]]],
    "empty chunk": lambda: [[b"", RECORD, b""]],
    "long payloads": lambda: _whole_and_in_pieces(LONG),
    "many values": lambda: _whole_and_in_pieces(MANY),
    "bytearray and memoryview chunks": lambda: [[bytearray(RECORD[:5]), memoryview(RECORD[5:])]],
    "floats and integers": lambda: [[b"\xca\x3f\xc0\x00\x00\xcb\x3f\xf8\x00\x00\x00\x00\x00\x00\xcf" + b"\xff" * 8
                                     + b"\xd3\x80" + b"\x00" * 7 + b"\xe0"]],
}


def case(name: str) -> list[list[bytes]]:
    return CASES[name]()


def _summary(values) -> str:
    text = repr(values)
    return text if len(text) < 200 else "sha256:" + hashlib.sha256(text.encode()).hexdigest()


def outcome(new_stream, feeds) -> list:
    """What a stream gives for `feeds`: each feed's values (summarised), then the error text that
    stopped it or the outcome of `finish`."""
    stream = new_stream()
    result: list = []
    for chunk in feeds:
        try:
            result.append(_summary(list(stream.feed(chunk))))
        except RuntimeError as error:
            return result + [["error", str(error)]]
    try:
        stream.finish()
    except RuntimeError as error:
        return result + [["finish", str(error)]]
    return result + [["finish", None]]
