"""Writes shell logs the way a child would, and prints what a reader must find in them.

write_logs.py messagepack PATH   frames of many kinds and sizes (one larger than 1 MiB), each
                                 written in pieces, then half a frame; prints one JSON object:
                                 {"ends": [...], "values": [...]} with the frame ends taken from
                                 Unpacker.tell() and each value's compact JSON (null when JSON
                                 cannot hold it exactly)
write_logs.py lines PATH         text and JSON lines, the last one unfinished; prints
                                 {"ends": [...], "length": N, "compact": [...]}
write_logs.py sizes PATH         MessagePack frames of exactly 1 MiB - 16, 1 MiB and 1 MiB + 16
                                 bytes (maps holding one long string), a bin frame of 1 MiB - 16
                                 bytes and a small frame; prints {"ends": [...]}
write_logs.py append PATH STOP   appends numbered lines until the file STOP exists; prints how
                                 many it wrote
write_logs.py append_frames PATH STOP
                                 the same with MessagePack frames {"seq": n, "pad": ...}, every
                                 50th one carrying a 100,000-byte "blob"; each frame one write
"""

import json
import os
import sys
import time

import msgpack


def compact(value):
    return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


def write_in_pieces(out, data, piece):
    for i in range(0, len(data), piece):
        out.write(data[i:i + piece])
        out.flush()


def messagepack_log(path):
    values = [
        None, True, 0, -1, 2**53 - 1, "héllo", [1, [2, [3]]], {"b": 1, "a": [None, "x"]},
        {"jsonrpc": "2.0", "method": "m", "params": {"blob": "y" * 9000}},
        "z" * 70000, list(range(20000)), b"\x00\xff" * 3, 1.5,
        {"big": "q" * (1 << 21)},  # beyond the observation budget
        {"after": "big"},
    ]
    packed = b"".join(msgpack.packb(v, use_bin_type=True) for v in values)
    with open(path, "wb") as out:
        write_in_pieces(out, packed, 65_000)
        out.write(msgpack.packb({"unfinished": "w" * 100})[:40])
    unpacker = msgpack.Unpacker(raw=False)
    unpacker.feed(packed)
    ends = []
    for _ in unpacker:
        ends.append(unpacker.tell())
    shown = [None if isinstance(v, bytes) else compact(v) for v in values]
    print(json.dumps({"ends": ends, "values": shown}))


def lines_log(path):
    records = [
        b"plain text\n", b"\n", b"crlf line\r\n", "ünïcödé\n".encode(),
        (json.dumps({"id": 1, "method": "x", "params": {"data": "d" * 9000}}) + "\n").encode(),
        (json.dumps([1, 2, 3]) + "\n").encode(), b"x" * 70000 + b"\n", b"{not json\n",
        b"unfinished",
    ]
    data = b"".join(records)
    with open(path, "wb") as out:
        write_in_pieces(out, data, 4093)
    ends, at = [], 0
    for r in records:
        at += len(r)
        if r.endswith(b"\n"):
            ends.append(at)
    shown = []
    for r in records:
        try:
            shown.append(compact(json.loads(r)))
        except ValueError:
            shown.append(None)
    print(json.dumps({"ends": ends, "length": len(data), "compact": shown}))


def sizes_log(path):
    mib = 1 << 20
    # {"data": s} packs to len(s) + 11 bytes once s needs a str32 header.
    frames = [msgpack.packb({"data": "x" * (size - 11)}) for size in (mib - 16, mib, mib + 16)]
    frames.append(msgpack.packb(b"b" * (mib - 16 - 5), use_bin_type=True))
    frames.append(msgpack.packb({"after": "sizes"}))
    packed = b"".join(frames)
    with open(path, "wb") as out:
        write_in_pieces(out, packed, 1 << 16)
    unpacker = msgpack.Unpacker(raw=False, max_buffer_size=len(packed), max_bin_len=mib, max_str_len=2 * mib)
    unpacker.feed(packed)
    ends = []
    for _ in unpacker:
        ends.append(unpacker.tell())
    print(json.dumps({"ends": ends}))


def append_frames_log(path, stop):
    n = 0
    with open(path, "ab", buffering=0) as out:
        while not os.path.exists(stop):
            value = {"seq": n, "pad": "p" * (n % 300)}
            if n % 50 == 49:
                value["blob"] = "b" * 100_000
            out.write(msgpack.packb(value))
            n += 1
            if n % 200 == 0:
                time.sleep(0.001)
    print(n)


def append_log(path, stop):
    n = 0
    with open(path, "ab", buffering=0) as out:
        while not os.path.exists(stop):
            out.write(b"seq %08d %s\n" % (n, b"p" * (n % 300)))
            n += 1
            if n % 200 == 0:
                time.sleep(0.001)
    print(n)


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "messagepack":
        messagepack_log(sys.argv[2])
    elif mode == "lines":
        lines_log(sys.argv[2])
    elif mode == "sizes":
        sizes_log(sys.argv[2])
    elif mode == "append_frames":
        append_frames_log(sys.argv[2], sys.argv[3])
    else:
        append_log(sys.argv[2], sys.argv[3])
