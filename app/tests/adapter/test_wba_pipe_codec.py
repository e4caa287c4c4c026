import math
import random

import msgpack
import pytest

from app.apps.code_zov import wba_pipe_codec
from app.libs import messagepack_stream
from app.libs.messagepack_stream import MessagePackStream, encode_message
from app.tests.adapter.record_cases import CASES, RECORD, case, outcome


@pytest.fixture(autouse=True)
def fallback():
    wba_pipe_codec.configure_native(None)
    yield
    wba_pipe_codec.configure_native(None)


def _oracle(feeds):
    """python3-msgpack's reading of the same bytes: the values of whole records only."""
    unpacker = msgpack.Unpacker(raw=False, strict_map_key=True, max_buffer_size=2 ** 31 - 1)
    unpacker.feed(b"".join(feeds))
    return list(unpacker)


EXPECTED_ERRORS = {
    "reserved marker": "reserved MessagePack marker",
    "after a good one": "reserved MessagePack marker",
    "extension": "MessagePack extension marker unsupported",
    "duplicate key": "duplicate map key",
    "integer key": "map keys must be UTF-8 strings",
    "depth 65": "value depth/node budget exceeded",
    "container budget": "container node budget exceeded",
    "value budget": "value depth/node budget exceeded",
    "one past the byte limit": "frame byte limit exceeded",
    "past the limit by its header": "frame byte limit exceeded",
    "past the limit in small values": "frame byte limit exceeded",
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_the_fallback_reads_records_as_msgpack_does(name):
    for feeds in case(name):
        result = outcome(wba_pipe_codec.new_stream, feeds)
        end = result[-1]
        if name in EXPECTED_ERRORS:
            assert end == ["error", EXPECTED_ERRORS[name]]
            continue
        if name == "invalid utf-8":
            assert end[0] == "error" and end[1].startswith(("invalid utf-8 sequence", "incomplete utf-8"))
            continue
        if name == "truncated":
            assert end == ["finish", "Truncated WBA pipe record at EOF"]
            continue
        assert end == ["finish", None]
        stream = MessagePackStream()
        values = [value for chunk in feeds for value in stream.feed(chunk)]
        expected = _oracle(feeds)
        assert len(values) == len(expected)
        for got, want in zip(values, expected):
            assert got == want or (isinstance(want, float) and math.isclose(got, want))


def test_a_record_completes_only_with_its_last_byte():
    stream = MessagePackStream()
    assert stream.feed(RECORD[:-1]) == []
    assert stream.feed(RECORD[-1:] + RECORD[:1]) == [msgpack.unpackb(RECORD)]
    with pytest.raises(RuntimeError, match="Truncated WBA pipe record at EOF"):
        stream.finish()


def _random_value(rng, depth=0):
    kinds = ["none", "bool", "int", "float", "str", "bytes"] + (["list", "map"] * 2 if depth < 4 else [])
    kind = rng.choice(kinds)
    if kind == "none":
        return None
    if kind == "bool":
        return rng.random() < 0.5
    if kind == "int":
        return rng.choice([rng.randint(-2 ** 63, 2 ** 64 - 1), rng.randint(-40, 300), rng.randint(-70000, 70000)])
    if kind == "float":
        return rng.uniform(-1e300, 1e300)
    if kind == "str":
        return "".join(chr(rng.choice([rng.randint(32, 126), rng.randint(0x80, 0xD7FF), rng.randint(0x10000, 0x10FFFF)]))
                       for _ in range(rng.choice([0, 5, 31, 32, 300])))
    if kind == "bytes":
        return rng.randbytes(rng.choice([0, 1, 255, 256, 70000] if depth == 0 else [0, 1, 255, 256]))
    size = rng.choice([0, 3, 15, 16, 17])
    if kind == "list":
        return [_random_value(rng, depth + 1) for _ in range(size)]
    return {f"k{i}-{rng.random()}": _random_value(rng, depth + 1) for i in range(size)}


def test_random_values_round_trip():
    rng = random.Random(20261217)
    for _ in range(300):
        value = _random_value(rng)
        data = wba_pipe_codec.encode_message(value)
        assert data == msgpack.packb(value, use_bin_type=True)
        stream = wba_pipe_codec.new_stream()
        cut = rng.randrange(len(data) + 1)
        assert stream.feed(data[:cut]) + stream.feed(data[cut:]) == [value]


@pytest.mark.parametrize("value, kind, text", [
    (2 ** 64, OverflowError, ""),
    (-2 ** 63 - 1, OverflowError, ""),
    (bytearray(b"x"), TypeError, "unsupported service value (expected structural builtins)"),
    ({1, 2}, TypeError, "unsupported service value (expected structural builtins)"),
    ({1: "x"}, TypeError, "map keys must be strings"),
    (eval("[" * 66 + "]" * 66), ValueError, "native value budget exceeded"),
    ([0] * 1_000_000, ValueError, "native value budget exceeded"),
    ("\ud800", UnicodeEncodeError, ""),
    (b"x" * (33_554_432 - 4), RuntimeError, "WBA pipe record exceeds byte limit"),
], ids=["above u64", "below i64", "bytearray", "set", "integer key", "depth 65", "a million values", "lone surrogate",
        "one past the byte limit"])
def test_the_fallback_refuses_as_the_native_encoder(value, kind, text):
    with pytest.raises(kind) as error:
        encode_message(value)
    assert str(error.value).startswith(text)


def test_the_fallback_takes_the_native_encoders_limits():
    assert len(encode_message(eval("[" * 65 + "]" * 65))) == 65
    assert len(encode_message([0] * 999_999)) == 5 + 999_999
    assert len(encode_message(b"x" * (33_554_432 - 5))) == 33_554_432


class _Codec:
    def __init__(self, encoded):
        self.encoded = encoded
        self.values = []

    def wba_encode(self, value):
        self.values.append(value)
        return self.encoded

    def wba_stream(self):
        return ("stream of", self)


def test_an_installed_codec_is_used_until_removed():
    codec = _Codec(b"\xc0")
    wba_pipe_codec.configure_native(codec)
    assert wba_pipe_codec.new_stream() == ("stream of", codec)
    assert wba_pipe_codec.encode_message({"a": 1}) == b"\xc0"
    assert codec.values == [{"a": 1}]
    wba_pipe_codec.configure_native(None)
    assert isinstance(wba_pipe_codec.new_stream(), MessagePackStream)
    assert wba_pipe_codec.encode_message({"a": 1}) == messagepack_stream.encode_message({"a": 1})


@pytest.mark.parametrize("encoded", ["\xc0", bytearray(b"\xc0"), None])
def test_an_encoder_giving_no_byte_string_fails(encoded):
    wba_pipe_codec.configure_native(_Codec(encoded))
    with pytest.raises(TypeError):
        wba_pipe_codec.encode_message(1)
