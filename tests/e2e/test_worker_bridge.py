"""The Bridge the worker hands to the app: its classes, argument kinds and value conversions, file
persistence, terminal logs and the workbench adapter's record codec."""

import os
import signal
import stat
import time
from pathlib import Path

import msgpack
import pytest

from worker_support import AppError, Worker, worker_env, workdir

BRIDGE_METHODS = [
    ("wba_stream", "()"), ("wba_encode", "(value)"), ("zez_start", "(url)"), ("zez_read", "()"),
    ("zez_call", "(epoch, request)"), ("zez_reconnect", "(epoch)"), ("zez_stop", "()"), ("shell_get", "(id)"),
    ("shell_find", "(label)"), ("shell_list", "()"),
    ("shell_spawn", "(path, entry, ctx, label, spec_id, wait_ready)"), ("shell_live", "(id)"), ("shell_prompt", "(id)"),
    ("shell_spawn_terminal", "(path, entry, ctx, label, subgroups, cols, rows)"), ("shell_resize", "(id, cols, rows)"),
    ("shell_remove", "(id)"), ("terminal_log_open", "(path)"), ("shell_terminate", "(id)"),
    ("shell_write", "(id, data)"), ("shell_write_now", "(id, data)"), ("shell_subscribe", "(id)"),
    ("shell_unsubscribe", "(token)"), ("shell_release", "(token)"), ("shell_read", "(token)"),
    ("shell_read_now", "(token)"), ("shell_read_fd", "(token)"), ("persistence_read", "(path)"),
    ("persistence_write", "(path, payload, temporary_path, temporary_prefix, temporary_suffix)"),
    ("document_replace", "(dir_fd, name, temp_name, data, base_sha256, new_mode)"),
    ("pipe_send", "(value)"), ("socket_op", "(value)"),
    ("search_relay_open", "(op_id, namespace, room, event, method)"), ("search_relay_close", "(op_id)"),
]


@pytest.fixture(scope="module")
def worker():
    with workdir() as d:
        w = Worker(worker_env(d))
        w.wait_ready()
        w.dir = Path(d)
        yield w
        w.stop()


def raised(worker, code):
    with pytest.raises(AppError) as error:
        worker.run(code)
    return error.value


def test_the_three_classes(worker):
    facts = worker.run("""
import inspect
Bridge = type(bridge)
stream = bridge.wba_stream()
names = [n for n, v in Bridge.__dict__.items() if not n.startswith('_') and callable(v)]
result = {
    'names': [[n, str(inspect.signature(getattr(Bridge, n))).replace('self, /, ', '').replace('(self, /)', '()')]
              for n in names],
    'classes': [Bridge.__name__, type(stream).__name__, Bridge.__base__.__name__, Bridge.__doc__],
    'doc': Bridge.wba_encode.__doc__,
    'text_signature': Bridge.wba_encode.__text_signature__,
    'stream_methods': [n for n in type(stream).__dict__ if not n.startswith('_')],
}
""")
    assert facts["names"] == [list(m) for m in BRIDGE_METHODS]
    assert facts["classes"] == ["Bridge", "WbaStream", "object", None]
    assert facts["text_signature"] == "($self, value)"
    assert facts["stream_methods"] == ["feed", "finish"]


def test_log_reader_members(worker):
    log = worker.dir / "members.log"
    log.write_bytes(b"0123456789")
    facts = worker.run(f"""
import inspect
reader = bridge.terminal_log_open({str(log)!r})
LogReader = type(reader)
result = [LogReader.__name__, [n for n in LogReader.__dict__ if not n.startswith('_')],
          str(inspect.signature(LogReader.read)), reader.size, list(reader.identity), reader.start]
for name in ('size', 'identity', 'start'):
    try:
        setattr(reader, name, 1)
        result.append('assigned')
    except AttributeError:
        result.append('read-only')
""")
    st = os.stat(log)
    # `start`: the first byte kept, 0 for a log whose head was never cut.
    assert facts == ["LogReader", ["seek", "read", "close", "identity", "size", "start"], "(self, /, limit)", 10,
                     [st.st_dev, st.st_ino], 0, "read-only", "read-only", "read-only"]


@pytest.mark.parametrize("factory", ["type(bridge)", "type(bridge.wba_stream())",
                                     "type(bridge.terminal_log_open(frame['log']))"])
def test_no_class_can_be_called(worker, factory):
    log = worker.dir / "any.log"
    log.write_bytes(b"x")
    with pytest.raises(AppError) as error:
        worker.run(f"{factory}()", log=str(log))
    assert error.value.type == "TypeError"


@pytest.mark.parametrize("call, kind, text", [
    ("bridge.persistence_write('/tmp/x', b'')", "TypeError",
     "Bridge.persistence_write() missing 3 required positional arguments: 'temporary_path', 'temporary_prefix', and "
     "'temporary_suffix'"),
    ("bridge.shell_get()", "TypeError", "Bridge.shell_get() missing 1 required positional argument: 'id'"),
    ("bridge.shell_get('a', 'b')", "TypeError", "Bridge.shell_get() takes 1 positional argument but 2 were given"),
    ("bridge.shell_get(ident='a')", "TypeError", "Bridge.shell_get() got an unexpected keyword argument 'ident'"),
    ("bridge.shell_get('a', id='a')", "TypeError", "Bridge.shell_get() got multiple values for argument 'id'"),
    ("bridge.persistence_write('/tmp/x', b'', None, None, None)", "TypeError", "argument 'temporary_suffix': "),
    ("bridge.shell_spawn('/x', 'e', {}, 'watchexec:code_zov:x', 's', 1)", "TypeError", "argument 'wait_ready': "),
    ("bridge.shell_resize('id', 70000, 24)", "OverflowError", ""),
    ("bridge.shell_unsubscribe(-1)", "OverflowError", ""),
    ("bridge.shell_unsubscribe('1')", "TypeError", "argument 'token': "),
    ("bridge.shell_write('id', 'text')", "TypeError", "argument 'data': "),
    ("bridge.shell_write('id', [256])", "OverflowError", ""),
    ("bridge.shell_get(7)", "TypeError", "argument 'id': "),
    ("bridge.persistence_read(7)", "TypeError", "argument 'path': "),
    ("bridge.document_replace(-1, 'a', '.a.tmp', b'', None, None)", "OverflowError", ""),
    ("bridge.document_replace(0, 'a', '.a.tmp', 'text', None, None)", "TypeError", "argument 'data': "),
    ("bridge.document_replace(0, 'a', '.a.tmp', b'', None, 0o10000)", "ValueError", "new_mode is not a file mode"),
    ("bridge.shell_spawn('/x', 'e', {'k': 1}, 'l', 's', False)", "TypeError", "argument 'ctx': "),
    ("bridge.shell_spawn_terminal('/x', 'e', {}, 'l', 'group', 80, 24)", "TypeError", "argument 'subgroups': "),
    ("bridge.shell_spawn_terminal('/x', 'e', {}, 'l', ['g', 2], 80, 24)", "TypeError", "argument 'subgroups': "),
    ("bridge.shell_spawn_terminal('/x', 'e', {}, 'l', [], 70000, 24)", "OverflowError", ""),
    ("bridge.shell_spawn_terminal('/x', 'e', {}, 'l', [], 80, '24')", "TypeError", "argument 'rows': "),
])
def test_argument_kinds_refused(worker, call, kind, text):
    error = raised(worker, call)
    assert error.type == kind
    assert error.text.startswith(text), error.text


@pytest.mark.parametrize("call", [
    "bridge.shell_write('vlm_none', bytearray(b'x'))",
    "bridge.shell_write('vlm_none', [120])",
    "bridge.shell_write('vlm_none', b'')",
    "bridge.shell_spawn_terminal(b'/nonexistent.yaml', 'e', {}, 'code-editor-terminal', ('g',), 80, 24)",
    "import pathlib; bridge.shell_spawn(pathlib.Path('/nonexistent.yaml'), 'e', {}, 'watchexec:code_zov:x', 's', True)",
])
def test_argument_kinds_accepted(worker, call):
    # Accepted arguments reach the native work, which fails for the test's own reasons.
    assert raised(worker, call).type == "RuntimeError"


def packed(value):
    return msgpack.packb(value, use_bin_type=True)


@pytest.mark.parametrize("python, expected", [
    ("True", packed(True)), ("1", packed(1)), ("-1", packed(-1)), ("2**64 - 1", packed(2**64 - 1)),
    ("-2**63", packed(-2**63)), ("1.5", packed(1.5)), ("'é'", packed("é")), ("b'\\x00'", packed(b"\x00")),
    ("(1, [2])", packed([1, [2]])), ("[1, [2]]", packed([1, [2]])), ("{'b': 1, 'a': None}", packed({"b": 1, "a": None})),
    ("type('S', (str,), {})('sub')", packed("sub")), ("type('I', (int,), {})(5)", packed(5)),
    ("eval('[' * 65 + ']' * 65)", packed(eval("[" * 65 + "]" * 65))),
])
def test_values_convert_as_their_structural_kind(worker, python, expected):
    assert worker.run(f"result = bridge.wba_encode({python})") == expected


@pytest.mark.parametrize("python, kind, text", [
    ("2**64", "OverflowError", ""),
    ("-2**63 - 1", "OverflowError", ""),
    ("bytearray(b'x')", "TypeError", "unsupported service value (expected structural builtins)"),
    ("{1, 2}", "TypeError", "unsupported service value (expected structural builtins)"),
    ("object()", "TypeError", "unsupported service value (expected structural builtins)"),
    ("{1: 'x'}", "TypeError", "map keys must be strings"),
    ("eval('[' * 66 + ']' * 66)", "ValueError", "native value budget exceeded"),
    ("[0] * 1_000_000", "ValueError", "native value budget exceeded"),
    ("'\\ud800'", "UnicodeEncodeError", ""),
])
def test_values_refused(worker, python, kind, text):
    error = raised(worker, f"bridge.wba_encode({python})")
    assert error.type == kind
    assert error.text.startswith(text)


def test_wba_records(worker):
    result = worker.run("""
stream = bridge.wba_stream()
record = bridge.wba_encode({'t': (1, 2), 'b': b'x'})
two = bridge.wba_encode('a') + bridge.wba_encode(['b'])
out = {'round': stream.feed(record), 'two': stream.feed(two)}
bytewise = []
for i in range(len(two)):
    bytewise.append(stream.feed(two[i:i + 1]))
out['bytewise'] = bytewise
out['empty'] = stream.feed(b'')
stream.feed(record[:3])
try:
    stream.finish()
except RuntimeError as error:
    out['truncated'] = str(error)
out['rest'] = stream.feed(record[3:])
out['finished'] = stream.finish()
broken = bridge.wba_stream()
errors = []
for chunk in (b'\\xc1', record):
    try:
        broken.feed(chunk)
    except RuntimeError as error:
        errors.append(str(error))
out['broken'] = errors
small = b''.join(bridge.wba_encode({'seq': i}) for i in range(30000))
out['many'] = len(bridge.wba_stream().feed(small[:200000]))
result = out
""")
    assert result["round"] == [{"t": [1, 2], "b": b"x"}]
    assert result["two"] == ["a", ["b"]]
    assert result["bytewise"] == [[], ["a"], [], [], [["b"]]]
    assert result["empty"] == []
    assert result["truncated"] == "Truncated WBA pipe record at EOF"
    assert result["rest"] == [{"t": [1, 2], "b": b"x"}]
    assert result["finished"] is None
    assert result["broken"] == ["reserved MessagePack marker", "reserved MessagePack marker"]
    complete, end = 0, 0
    for i in range(30000):
        end += len(packed({"seq": i}))
        if end > 200000:
            break
        complete += 1
    assert result["many"] == complete


# The value kinds the envelope carries, at the edges of their encodings, and texts the decoder's
# cache of short texts must keep apart (same length, first and last bytes; more than it holds).
DECODE_TABLE = [
    None, True, False, 0, 127, 128, 255, 256, 65535, 65536, 2**32 - 1, 2**32, 2**64 - 1,
    -1, -32, -33, -128, -129, -32768, -32769, -2**31, -2**31 - 1, -2**63,
    0.0, -0.0, 1.5, 1e300, float("inf"), float("-inf"),
    "", "a", "é", "日本語", "x" * 31, "x" * 32, "x" * 255, "x" * 256, "€" * 30_000,
    b"", b"\x00\xff", b"x" * 256, b"y" * 70_000,
    [], [None] * 15, [None] * 16, list(range(70_000)),
    {}, {f"k{i}": i for i in range(15)}, {f"k{i}": i for i in range(16)}, {f"k{i}": -i for i in range(70_000)},
    ["aaaaaaaabaaaaaaaa", "aaaaaaaacaaaaaaaa", "ab", "ba", "abc", "acb", "abcd", "abdc", "a" * 16, "a" * 15 + "b"],
    {"aaaaaaaabaaaaaaaa": 1, "aaaaaaaacaaaaaaaa": 2, "kind": "kind", "kin": "d", "ki": "nd"},
    {str(i): str(i) for i in range(5_000)},
    {"jsonrpc": "2.0", "protocolVersion": 1, "kind": "response", "id": "r-1", "correlationId": "r-1",
     "result": {"entries": [{"name": f"f{i}.txt", "path": f"/p/f{i}.txt", "type": "file", "size": i * 37,
                             "mtime": 1700000000.5 + i, "mode": 0o100644, "symlinkTarget": None, "hidden": i % 2 == 0}
                            for i in range(3_000)], "truncated": False}},
    {"kind": "push", "payload": {"event": "zov.event", "params": {"type": "diagnostics/update",
                                                                  "items": [{"uri": "file:///f1", "n": 1}]}}},
]


def test_decoded_values_are_those_of_python_msgpack(worker):
    # Each record as python3-msgpack's unpackb reads it, compared by repr (types, order, float bits).
    records = [packed(value) for value in DECODE_TABLE] + [msgpack.packb(0.1, use_single_float=True)]
    expected = [repr(msgpack.unpackb(record, raw=False)) for record in records]
    stream = b"".join(records)
    got = worker.run("""
out = {}
for name, piece in (('whole', len(frame['stream'])), ('pieces', 7), ('chunks', 65536)):
    stream = bridge.wba_stream()
    values = []
    for at in range(0, len(frame['stream']), piece):
        values += stream.feed(frame['stream'][at:at + piece])
    stream.finish()
    out[name] = [repr(value) for value in values]
out['pipe'] = [repr(value) for value in frame['values']]
result = out
""", stream=stream, values=DECODE_TABLE)
    assert got["whole"] == expected
    assert got["pieces"] == expected
    assert got["chunks"] == expected
    assert got["pipe"] == expected[:-1]


def test_wba_records_up_to_32_mib(worker):
    result = worker.run("""
out = []
for size in (33554432 - 5, 33554432 - 4):
    try:
        out.append(len(bridge.wba_encode(b'x' * size)))
    except RuntimeError as error:
        out.append(str(error))
result = out
""")
    assert result == [33554432, "error while writing multi-byte MessagePack value"]


# While one thread feeds a large record (past 1 MiB, about 0.2 s of decoding), another only takes
# the time, as often as it can. Had the feed held the interpreter lock throughout, the other thread
# could have run only at its ends, where the lock changes hands; it runs in its middle too.
LARGE_FEED = """
import threading, time
record = bridge.wba_encode({"entries": [{"name": f"f{i}.txt", "path": "/p/" + "d/" * 20 + str(i), "size": i}
                                        for i in range(120000)]})
ticks, done = [], threading.Event()
def other():
    while not done.is_set():
        ticks.append(time.perf_counter())
thread = threading.Thread(target=other)
thread.start()
time.sleep(0.05)
started = time.perf_counter()
records = bridge.wba_stream().feed(record)
ended = time.perf_counter()
done.set()
thread.join()
quarter = (ended - started) / 4
result = {"bytes": len(record), "records": len(records), "entries": len(records[0]["entries"]), "took": ended - started,
          "middle": sum(1 for tick in ticks if started + quarter < tick < ended - quarter)}
"""


def test_a_large_feed_gives_the_interpreter_lock_up_while_another_thread_runs(worker):
    result = worker.run(LARGE_FEED)
    assert result["bytes"] > 1024 * 1024 and (result["records"], result["entries"]) == (1, 120000)
    assert result["took"] > 0.02, result
    assert result["middle"] > 0, result


def test_persistence_write_and_read(worker):
    d = worker.dir / "persist"
    d.mkdir()
    target = d / "preferences.json"
    target.write_text("old")
    os.chmod(target, 0o644)
    worker.run("bridge.persistence_write(frame['t'], b'new', None, None, '')", t=str(target))
    assert target.read_bytes() == b"new"
    assert stat.S_IMODE(os.stat(target).st_mode) == 0o600
    assert sorted(os.listdir(d)) == ["preferences.json"]
    assert worker.run("result = bridge.persistence_read(frame['t'])", t=str(target)) == b"new"
    # An explicit temporary path, an empty payload, an empty prefix; a temporary file a killed writer
    # left open to others does not make the target so.
    (d / "explicit.tmp").write_bytes(b"half")
    os.chmod(d / "explicit.tmp", 0o666)
    worker.run("bridge.persistence_write(frame['t'], b'', frame['tmp'], '', '.tmp')", t=str(target),
               tmp=str(d / "explicit.tmp"))
    assert target.read_bytes() == b""
    assert stat.S_IMODE(os.stat(target).st_mode) == 0o600
    assert sorted(os.listdir(d)) == ["preferences.json"]
    # A bare file name goes through the current directory.
    worker.run("""
import os
cwd = os.getcwd()
os.chdir(frame['d'])
try:
    bridge.persistence_write('bare.txt', bytearray(b'bare'), None, 'pre-', '.suffix')
finally:
    os.chdir(cwd)
""", d=str(d))
    assert (d / "bare.txt").read_bytes() == b"bare"


def test_persistence_failures(worker):
    d = worker.dir / "persist-failures"
    d.mkdir()
    missing = raised(worker, f"bridge.persistence_read({str(d / 'missing')!r})")
    assert missing.type == "FileNotFoundError"
    assert missing.errno == 2
    assert missing.filename == str(d / "missing")
    assert missing.strerror == "No such file or directory (os error 2)"
    no_dir = raised(worker, f"bridge.persistence_write({str(d / 'none' / 'f')!r}, b'x', None, None, '')")
    assert no_dir.type == "FileNotFoundError"
    assert no_dir.text.startswith("No such file or directory (os error 2) at path \"" + str(d / "none" / "f."))
    (d / "target-dir").mkdir()
    is_dir = raised(worker, f"bridge.persistence_write({str(d / 'target-dir')!r}, b'x', None, None, '')")
    assert is_dir.type == "IsADirectoryError"
    assert is_dir.filename == str(d / "target-dir")
    assert sorted(os.listdir(d)) == ["target-dir"]
    assert os.listdir(d / "target-dir") == []


def test_a_killed_writer_leaves_the_old_or_the_new_content():
    with workdir() as d:
        d = Path(d)
        target = d / "state.bin"
        size = 4 << 20
        target.write_bytes(b"a" * size)
        for round_ in range(4):
            worker = Worker(worker_env(d))
            worker.wait_ready()
            worker.send({"op": "exec", "id": "loop", "t": str(target), "size": size, "code": """
i = 0
while True:
    i += 1
    bridge.persistence_write(frame['t'], (b'ab'[i % 2:i % 2 + 1]) * frame['size'], None, None, '.tmp')
"""})
            time.sleep(0.3 + 0.2 * round_)
            worker.proc.send_signal(signal.SIGKILL)
            worker.proc.wait()
            content = target.read_bytes()
            assert len(content) == size
            assert content in (b"a" * size, b"b" * size)


def test_terminal_log_reader(worker):
    log = worker.dir / "terminal.log"
    log.write_bytes(b"0123456789")
    result = worker.run("""
reader = bridge.terminal_log_open(frame['log'])
out = [reader.read(4), reader.read(4), reader.read(4), reader.read(4)]
with open(frame['log'], 'ab') as grown:
    grown.write(b'more')
out.append(reader.read(4))
reader.seek(20)
out.append(reader.read(5))
reader.seek(1)
out.append(reader.read(65536))
errors = []
for limit in (0, -1, 65537, 1 << 70):
    try:
        reader.read(limit)
    except ValueError as error:
        errors.append(str(error))
out.append(errors)
out.append([reader.close(), reader.close()])
for call in (lambda: reader.read(1), lambda: reader.seek(0)):
    try:
        call()
    except OSError as error:
        out.append([type(error).__name__, str(error)])
try:
    reader.read(0)
except ValueError as error:
    out.append(str(error))
out.append(bridge.terminal_log_open(frame['log'] + '.missing'))
result = out
""", log=str(log))
    assert result[:7] == [b"0123", b"4567", b"89", b"", b"", b"", b"123456789"]
    assert result[7] == ["invalid terminal log read bound"] * 4
    assert result[8] == [None, None]
    assert result[9] == ["OSError", "terminal log closed"]
    assert result[10] == ["OSError", "terminal log closed"]
    assert result[11] == "invalid terminal log read bound"
    assert result[12] is None


def test_terminal_log_identity_and_open_failures(worker):
    log = worker.dir / "identity.log"
    log.write_bytes(b"x")
    result = worker.run("""
import os
a = bridge.terminal_log_open(frame['log']).identity
b = bridge.terminal_log_open(frame['log']).identity
with open(frame['log'] + '.new', 'wb') as replacement:
    replacement.write(b'y')
os.replace(frame['log'] + '.new', frame['log'])
c = bridge.terminal_log_open(frame['log']).identity
try:
    bridge.terminal_log_open(frame['log'] + '/below')
except OSError as error:
    below = [type(error).__name__, str(error), error.errno]
result = [a == b, a == c, below]
""", log=str(log))
    assert result == [True, False, ["NotADirectoryError", "Not a directory (os error 20)", None]]


def test_socket_operations_act_on_the_socket_registry(worker):
    assert worker.run("result = bridge.socket_op({'op': 'emit', 'event': 'x'})") is None  # nobody to reach
    error = raised(worker, "bridge.socket_op({'op': 'x'})")
    assert (error.type, error.text) == ("RuntimeError", "unknown native socket operation")
