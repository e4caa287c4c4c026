"""MessagePack in pure Python: the one writer of the app's pipes, and an incremental reader of
back-to-back values. `encode_message` and `MessagePackStream` keep the bounds and texts of the
worker's native record codec, so either can stand in for the other."""

import struct
from collections.abc import Callable
from typing import Any, NamedTuple

MAX_RECORD_BYTES = 33_554_432
MAX_VALUES = 1_000_000
MAX_DEPTH = 64  # below the top value
FEED_STEP = 65_536

U16 = 0xFFFF
U32 = 0xFFFF_FFFF
U64 = 0xFFFF_FFFF_FFFF_FFFF
I64_MIN = -(1 << 63)


class WriterRules(NamedTuple):
    """What one writer accepts and how it words a refusal. `refuse(reason, field, detail)` gives
    the error to raise, or None to let the underlying error through. Reasons: "key", "kind",
    "nesting", "values", "above", "below", "unicode", "long"."""

    max_nesting: int
    max_values: int | None
    accept_bytes: bool
    refuse: Callable[[str, str, str], BaseException | None]


def _native_refusal(reason: str, field: str, detail: str) -> BaseException | None:
    if reason == "key":
        return TypeError("map keys must be strings")
    if reason == "kind":
        return TypeError("unsupported service value (expected structural builtins)")
    if reason in ("nesting", "values"):
        return ValueError("native value budget exceeded")
    if reason in ("above", "below"):
        return OverflowError("integer out of the 64-bit range")
    if reason == "long":
        return RuntimeError("WBA pipe record exceeds byte limit")
    return None


RECORD_RULES = WriterRules(MAX_DEPTH, MAX_VALUES, True, _native_refusal)

_END = object()


def _refuse(rules: WriterRules, reason: str, field: str, detail: str = "") -> BaseException:
    error = rules.refuse(reason, field, detail)
    if error is None:
        raise  # the caller's own error, within its except clause
    return error


def pack_value(out: bytearray, root: Any, parent_level: int, field: str, rules: WriterRules) -> None:
    """Writes `root`, whose container would sit at parent_level + 1. Iterative, so deep values meet
    the nesting limit instead of the interpreter's recursion limit."""
    stack: list[tuple[Any, int, bool]] = [(iter((root,)), parent_level, False)]
    count = 0
    while stack:
        items, level, is_map = stack[-1]
        entry = next(items, _END)
        if entry is _END:
            stack.pop()
            continue
        if is_map:
            key, value = entry
            if not isinstance(key, str):
                raise _refuse(rules, "key", field, type(key).__name__)
            pack_str(out, key, field, rules)
        else:
            value = entry
        count += 1
        if rules.max_values is not None and count > rules.max_values:
            raise _refuse(rules, "values", field)
        if value is None:
            out.append(0xC0)
        elif isinstance(value, bool):
            out.append(0xC3 if value else 0xC2)
        elif isinstance(value, int):
            pack_int(out, int(value), field, rules)
        elif isinstance(value, float):
            out += b"\xcb" + struct.pack(">d", value)
        elif isinstance(value, str):
            pack_str(out, value, field, rules)
        elif isinstance(value, bytes) and rules.accept_bytes:
            _pack_bin(out, value, field, rules)
        elif isinstance(value, (list, tuple, dict)):
            if level + 1 > rules.max_nesting:
                raise _refuse(rules, "nesting", field)
            if isinstance(value, dict):
                pack_map_header(out, len(value))
                stack.append((iter(value.items()), level + 1, True))
            else:
                pack_array_header(out, len(value))
                stack.append((iter(value), level + 1, False))
        else:
            raise _refuse(rules, "kind", field, type(value).__name__)


def pack_int(out: bytearray, value: int, field: str, rules: WriterRules) -> None:
    if value >= 0:
        if value < 0x80:
            out.append(value)
        elif value <= 0xFF:
            out += b"\xcc" + value.to_bytes(1, "big")
        elif value <= U16:
            out += b"\xcd" + value.to_bytes(2, "big")
        elif value <= U32:
            out += b"\xce" + value.to_bytes(4, "big")
        elif value <= U64:
            out += b"\xcf" + value.to_bytes(8, "big")
        else:
            raise _refuse(rules, "above", field)
    elif value >= -32:
        out.append(value & 0xFF)
    elif value >= -0x80:
        out += b"\xd0" + value.to_bytes(1, "big", signed=True)
    elif value >= -0x8000:
        out += b"\xd1" + value.to_bytes(2, "big", signed=True)
    elif value >= -0x8000_0000:
        out += b"\xd2" + value.to_bytes(4, "big", signed=True)
    elif value >= I64_MIN:
        out += b"\xd3" + value.to_bytes(8, "big", signed=True)
    else:
        raise _refuse(rules, "below", field)


def pack_str(out: bytearray, text: str, field: str, rules: WriterRules) -> None:
    try:
        data = text.encode("utf-8")
    except UnicodeEncodeError as error:
        raise _refuse(rules, "unicode", field) from error
    size = len(data)
    if size < 32:
        out.append(0xA0 | size)
    elif size <= 0xFF:
        out += b"\xd9" + size.to_bytes(1, "big")
    elif size <= U16:
        out += b"\xda" + size.to_bytes(2, "big")
    elif size <= U32:
        out += b"\xdb" + size.to_bytes(4, "big")
    else:
        raise _refuse(rules, "long", field)
    out += data


def _pack_bin(out: bytearray, data: bytes, field: str, rules: WriterRules) -> None:
    size = len(data)
    if size <= 0xFF:
        out += b"\xc4" + size.to_bytes(1, "big")
    elif size <= U16:
        out += b"\xc5" + size.to_bytes(2, "big")
    elif size <= U32:
        out += b"\xc6" + size.to_bytes(4, "big")
    else:
        raise _refuse(rules, "long", field)
    out += data


def pack_array_header(out: bytearray, size: int) -> None:
    if size <= 15:
        out.append(0x90 | size)
    elif size <= U16:
        out += b"\xdc" + size.to_bytes(2, "big")
    else:
        out += b"\xdd" + size.to_bytes(4, "big")


def pack_map_header(out: bytearray, size: int) -> None:
    if size <= 15:
        out.append(0x80 | size)
    elif size <= U16:
        out += b"\xde" + size.to_bytes(2, "big")
    else:
        out += b"\xdf" + size.to_bytes(4, "big")


def encode_message(value: Any) -> bytes:
    """The bytes of one MessagePack value holding `value`, as the worker's native encoder writes it."""
    out = bytearray()
    pack_value(out, value, -1, "value", RECORD_RULES)
    if len(out) > MAX_RECORD_BYTES:
        raise RuntimeError("WBA pipe record exceeds byte limit")
    return bytes(out)


def _utf8(data: bytes) -> str:
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as error:
        if error.reason == "unexpected end of data":
            raise RuntimeError(f"incomplete utf-8 byte sequence from index {error.start}") from None
        raise RuntimeError(f"invalid utf-8 sequence of {error.end - error.start} bytes from index {error.start}") from None


_FIXED = {0xCC: (1, False), 0xCD: (2, False), 0xCE: (4, False), 0xCF: (8, False),
          0xD0: (1, True), 0xD1: (2, True), 0xD2: (4, True), 0xD3: (8, True)}
_EXTENSIONS = frozenset((0xC7, 0xC8, 0xC9, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8))


class _Reader:
    """Decodes one whole record the skimmer has delimited and checked for size and budget."""

    def __init__(self, data: bytes) -> None:
        self.data = data
        self.pos = 0

    def take(self, size: int) -> bytes:
        chunk = self.data[self.pos:self.pos + size]
        self.pos += size
        return chunk

    def length(self, size: int) -> int:
        return int.from_bytes(self.take(size), "big")

    def value(self) -> Any:
        marker = self.take(1)[0]
        if marker <= 0x7F:
            return marker
        if marker >= 0xE0:
            return marker - 0x100
        if 0x80 <= marker <= 0x8F:
            return self.map(marker & 0x0F)
        if 0x90 <= marker <= 0x9F:
            return self.array(marker & 0x0F)
        if 0xA0 <= marker <= 0xBF:
            return _utf8(self.take(marker & 0x1F))
        if marker == 0xC0:
            return None
        if marker in (0xC2, 0xC3):
            return marker == 0xC3
        if marker == 0xC1:
            raise RuntimeError("reserved MessagePack marker")
        if marker in _EXTENSIONS:
            raise RuntimeError("MessagePack extension marker unsupported")
        if marker in (0xC4, 0xC5, 0xC6):
            return self.take(self.length(1 << (marker - 0xC4)))
        if marker == 0xCA:
            return struct.unpack(">f", self.take(4))[0]
        if marker == 0xCB:
            return struct.unpack(">d", self.take(8))[0]
        if marker in _FIXED:
            size, signed = _FIXED[marker]
            return int.from_bytes(self.take(size), "big", signed=signed)
        if marker in (0xD9, 0xDA, 0xDB):
            return _utf8(self.take(self.length(1 << (marker - 0xD9))))
        if marker in (0xDC, 0xDD):
            return self.array(self.length(2 if marker == 0xDC else 4))
        return self.map(self.length(2 if marker == 0xDE else 4))

    def array(self, size: int) -> list:
        return [self.value() for _ in range(size)]

    def map(self, size: int) -> dict:
        result: dict[str, Any] = {}
        for _ in range(size):
            key = self.value()
            if not isinstance(key, str):
                raise RuntimeError("map keys must be UTF-8 strings")
            if key in result:
                raise RuntimeError("duplicate map key")
            result[key] = self.value()
        return result


_HEADER = {0xC4: 1, 0xC5: 2, 0xC6: 4, 0xD9: 1, 0xDA: 2, 0xDB: 4, 0xDC: 2, 0xDD: 4, 0xDE: 2, 0xDF: 4}
_SCALAR = {0xCA: 4, 0xCB: 8, 0xCC: 1, 0xCD: 2, 0xCE: 4, 0xCF: 8, 0xD0: 1, 0xD1: 2, 0xD2: 4, 0xD3: 8}


class _Skimmer:
    """Finds where the value at the front of the buffer ends without decoding it, resuming where
    the last call stopped, so a record arriving in many chunks is walked once."""

    def __init__(self) -> None:
        self.pos = 0
        self.remaining: list[int] = []  # items still to come in each open container
        self.values = 0

    def end(self, data: bytearray) -> int | None:
        """The length of the first value once it is whole, else None."""
        while True:
            if self.pos >= len(data):
                return None
            marker = data[self.pos]
            size, count = self._extent(data, marker)
            if size is None:
                return None
            values = self.values + 1
            if values > MAX_VALUES or len(self.remaining) > MAX_DEPTH:
                raise RuntimeError("value depth/node budget exceeded")
            if self.pos + size > MAX_RECORD_BYTES:
                raise RuntimeError("frame byte limit exceeded")
            if count is not None and values + count > MAX_VALUES:
                raise RuntimeError("container node budget exceeded")
            if self.pos + size > len(data):
                return None
            self.values = values
            self.pos += size
            if count:
                self.remaining.append(count)
                continue
            while self.remaining:
                self.remaining[-1] -= 1
                if self.remaining[-1]:
                    break
                self.remaining.pop()
            if not self.remaining:
                return self.pos

    def _extent(self, data: bytearray, marker: int) -> tuple[int | None, int | None]:
        """The bytes of the value's head (all of a scalar), and for a container its item count."""
        if marker <= 0x7F or marker >= 0xE0 or marker in (0xC0, 0xC2, 0xC3):
            return 1, None
        if 0x80 <= marker <= 0x8F:
            return 1, 2 * (marker & 0x0F)
        if 0x90 <= marker <= 0x9F:
            return 1, marker & 0x0F
        if 0xA0 <= marker <= 0xBF:
            return 1 + (marker & 0x1F), None
        if marker == 0xC1:
            raise RuntimeError("reserved MessagePack marker")
        if marker in _EXTENSIONS:
            raise RuntimeError("MessagePack extension marker unsupported")
        if marker in _SCALAR:
            return 1 + _SCALAR[marker], None
        width = _HEADER[marker]
        if self.pos + 1 + width > len(data):
            return None, None
        length = int.from_bytes(data[self.pos + 1:self.pos + 1 + width], "big")
        if marker in (0xDC, 0xDD):
            return 1 + width, length
        if marker in (0xDE, 0xDF):
            return 1 + width, 2 * length
        return 1 + width + length, None


class MessagePackStream:
    """Back-to-back MessagePack values fed in chunks cut anywhere. After a failure the stream is
    not fed again."""

    def __init__(self) -> None:
        self._buffer = bytearray()
        self._skimmer = _Skimmer()

    def feed(self, chunk: bytes) -> list[Any]:
        values: list[Any] = []
        view = memoryview(bytes(chunk))
        for offset in range(0, len(view), FEED_STEP):
            self._buffer += view[offset:offset + FEED_STEP]
            self._drain(values)
        return values

    def _drain(self, values: list[Any]) -> None:
        while (end := self._skimmer.end(self._buffer)) is not None:
            record = bytes(self._buffer[:end])
            del self._buffer[:end]
            self._skimmer = _Skimmer()
            values.append(_Reader(record).value())

    def finish(self) -> None:
        if self._buffer:
            raise RuntimeError("Truncated WBA pipe record at EOF")
