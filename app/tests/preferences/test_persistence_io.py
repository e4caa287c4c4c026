"""The persistence channel: conversions, and whole reads and atomic writes on its own and through a
provider (the worker's bridge in the app)."""

import json
import math
import os
import textwrap

import pytest

from app.apps.code_zov import persistence_io
from app.tests.history_store.support import assert_durable_replace, traced
from app.tests.worker_core.support import child_results, run_worker_child

VALUES = [
    {"a": 1, "b": [1, 2]},
    {"z": {}, "y": [], "x": [{}], "é": "ünï ✓ 😀", "n": None, "t": True, "f": 1.5, "e": 1e300},
    [1, "two", [3, [4, {}]]],
    "text",
    {"b": 1, "a": 2},  # order kept, never sorted
]


@pytest.mark.parametrize("value", VALUES)
@pytest.mark.parametrize("ensure_ascii, indent", [(True, None), (False, None), (True, 2), (False, 2), (False, 4)])
def test_encoding_matches_the_json_module(value, ensure_ascii, indent):
    expected = json.dumps(value, ensure_ascii=ensure_ascii, indent=indent)
    assert persistence_io.encode_json(value, ensure_ascii=ensure_ascii, indent=indent) == expected.encode("utf-8")
    assert persistence_io.encode_json(value, ensure_ascii=ensure_ascii, indent=indent,
                                      trailing_newline=True) == (expected + "\n").encode("utf-8")


def test_encoding_edge_cases():
    assert persistence_io.encode_json({"a": 1, "b": [1, 2]}, indent=2).split(b"\n") == [
        b"{", b'  "a": 1,', b'  "b": [', b"    1,", b"    2", b"  ]", b"}"]
    assert persistence_io.encode_json("é") == b'"\\u00e9"'
    assert persistence_io.encode_json("é", ensure_ascii=False) == b'"\xc3\xa9"'
    assert persistence_io.encode_json([math.inf, -math.inf]) == b"[Infinity, -Infinity]"
    name = os.fsdecode(b"/p/\xff")  # a lone surrogate stays an escape; everything else is itself
    encoded = persistence_io.encode_json({"path": name, "é": "é"}, ensure_ascii=False)
    assert encoded == b'{"path": "/p/\\udcff", "\xc3\xa9": "\xc3\xa9"}'
    assert persistence_io.decode_json(persistence_io.decode_utf8(encoded))["path"] == name
    with pytest.raises(TypeError):
        persistence_io.encode_json({"x": object()})


def test_decoding():
    assert persistence_io.decode_utf8(b"a\r\nb\rc\n") == "a\nb\nc\n"
    assert persistence_io.decode_utf8(b"x\r\r\ny") == "x\n\ny"
    bom = persistence_io.decode_utf8(b"\xef\xbb\xbf{}")
    assert bom == "\ufeff{}"
    with pytest.raises(persistence_io.JsonDecodeError):
        persistence_io.decode_json(bom)
    with pytest.raises(ValueError):
        persistence_io.decode_utf8(b"\xff")
    assert persistence_io.decode_json(' {"a": 1, "a": 2.5, "n": NaN} ')["a"] == 2.5
    assert issubclass(persistence_io.JsonDecodeError, ValueError)


def test_own_writes(tmp_path):
    target = tmp_path / "state.json"
    persistence_io.write_bytes_atomic(target, b"one", temporary_path=tmp_path / "state.tmp")
    assert target.read_bytes() == b"one" and sorted(p.name for p in tmp_path.iterdir()) == ["state.json"]
    persistence_io.write_bytes_atomic(target, b"two", temporary_prefix="", temporary_suffix=".x")
    assert persistence_io.read_bytes(target) == b"two" and os.stat(target).st_mode & 0o777 == 0o600
    assert sorted(p.name for p in tmp_path.iterdir()) == ["state.json"]
    (tmp_path / "blocker").mkdir()
    (tmp_path / "blocker" / "inside").write_text("x")
    with pytest.raises(OSError):  # the rename over a folder that holds something fails
        persistence_io.write_bytes_atomic(tmp_path / "blocker", b"x", temporary_path=tmp_path / "b.tmp")
    assert not (tmp_path / "b.tmp").exists()
    with pytest.raises(FileNotFoundError):
        persistence_io.write_bytes_atomic(tmp_path / "missing" / "x.json", b"x")
    assert not (tmp_path / "missing").exists()
    with pytest.raises(FileNotFoundError):
        persistence_io.read_bytes(tmp_path / "nothing")


def test_a_provider_takes_every_read_and_write(tmp_path):
    done = run_worker_child(tmp_path, """
        from pathlib import Path
        from app.apps.code_zov import persistence_io
        from app.libs import durable_files

        class Provider:
            def __init__(self, answer):
                self.calls, self.answer = [], answer
            def persistence_read(self, path):
                self.calls.append(["read", str(path)])
                return self.answer
            def persistence_write(self, *args):
                self.calls.append(["write", *[a if not isinstance(a, (Path, bytes)) else str(a) for a in args]])

        first = Provider(b"bytes")
        persistence_io.configure_native(first)
        durable_files.configure_native(first)
        for configure in (persistence_io.configure_native, durable_files.configure_native):
            try:
                configure(Provider(b""))
            except RuntimeError as error:
                report(str(error))
        report(persistence_io.read_bytes(Path("/x")).decode())
        persistence_io.write_bytes_atomic(Path("/t.json"), b"p", temporary_path=Path("/t.tmp"))
        persistence_io.write_bytes_atomic("/u.json", b"q", temporary_prefix="u.json.")
        # The state files' own replacements (the project sidecars') take the same call.
        from app.libs.state_files import StateFile
        StateFile(Path("/s.json"), temp_path=Path("/s.json.tmp"), tag="t").write(b"s")
        report(first.calls)
        first.answer = "text"
        try:
            persistence_io.read_bytes("/x")
        except TypeError:
            report("type error")
    """)
    refused, refused_again, read, calls, type_error = child_results(done)
    assert refused == "native persistence already configured" and read == "bytes" and type_error == "type error"
    assert refused_again == "native file replacement already configured"
    assert calls == [["read", "/x"], ["write", "/t.json", "b'p'", "/t.tmp", None, ""],
                     ["write", "/u.json", "b'q'", None, "u.json.", ""],
                     ["write", "/s.json", "b's'", "/s.json.tmp", None, ""]]
    assert not (tmp_path / "t.json").exists()


def test_preferences_bytes_are_the_same_with_and_without_a_provider(tmp_path):
    script = """
        import json
        from app.apps.code_zov import persistence_io
        from app.apps.code_zov.preferences_store import PreferencesStore
        if WITH_PROVIDER:
            from app.libs import durable_files
            bridge = RecordingBridge()
            persistence_io.configure_native(bridge)
            durable_files.configure_native(bridge)
        store = PreferencesStore()
        store.update_preferences(editor={"theme": "thème ✓"}, project={"path": "/p/é", "last_file": "/p/é/a"})
        data = json.loads(store.path.read_text(encoding="utf-8"))
        report(store.path.read_bytes() == json.dumps(data, indent=2, ensure_ascii=False).encode("utf-8"))
        report(sorted(set(bridge.persisted)) if WITH_PROVIDER else [])
        report(store.path.read_text(encoding="utf-8"))
    """
    texts = []
    for with_provider in (False, True):
        done = run_worker_child(tmp_path / str(with_provider), f"WITH_PROVIDER = {with_provider}\n" + textwrap.dedent(script))
        same, persisted, text = child_results(done)
        assert same is True
        config = tmp_path / str(with_provider) / "config" / "code_zov"
        assert persisted == ([str(config / "intelligence.json"), str(config / "preferences.json")] if with_provider else [])
        texts.append(text)
    assert texts[0] == texts[1]


def test_own_writes_flush_the_file_rename_and_flush_the_folder(tmp_path):
    lines = traced(f"""
        from app.apps.code_zov import persistence_io
        persistence_io.write_bytes_atomic({str(tmp_path / 'a.json')!r}, b"1")
        persistence_io.write_bytes_atomic({str(tmp_path / 'b.json')!r}, b"2", temporary_path={str(tmp_path / 'b.tmp')!r})
    """, {}, tmp_path / "trace")
    assert_durable_replace(lines, str(tmp_path / "a.json."), str(tmp_path / "a.json"))
    assert_durable_replace(lines, str(tmp_path / "b.tmp"), str(tmp_path / "b.json"))
