"""The log opener without a native reader: the reference reader on real files; the same table runs
on the worker's reader end to end."""

import pytest

from app.apps.code_zov import terminal_log_io
from app.tests.native_bridges.log_table import EXPECTED, observe


def test_reference_reader_table(tmp_path, monkeypatch):
    monkeypatch.setattr(terminal_log_io, "_native", None)
    assert observe(terminal_log_io.open_log, tmp_path) == EXPECTED


def test_leaving_the_scope_by_an_error_closes_the_reader(tmp_path, monkeypatch):
    monkeypatch.setattr(terminal_log_io, "_native", None)
    (tmp_path / "log").write_bytes(b"x")
    with pytest.raises(KeyError):
        with terminal_log_io.open_log(tmp_path / "log") as reader:
            raise KeyError("inside")
    assert reader.file.closed


def test_other_open_failures_reach_the_caller(tmp_path, monkeypatch):
    monkeypatch.setattr(terminal_log_io, "_native", None)
    with pytest.raises(IsADirectoryError):
        with terminal_log_io.open_log(tmp_path):
            pass


def test_the_first_native_opener_stays(monkeypatch):
    monkeypatch.setattr(terminal_log_io, "_native", None)
    first, second = object(), object()
    terminal_log_io.configure_native(first)
    with pytest.raises(RuntimeError, match="^native terminal logs already configured$"):
        terminal_log_io.configure_native(second)
    assert terminal_log_io._native is first
