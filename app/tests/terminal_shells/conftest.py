"""Every terminal test keeps its sidecars and home under its own temporary folder, and starts with an
empty fact cache."""

from pathlib import Path

import pytest

from app.apps.code_zov import terminal_shell_facts


@pytest.fixture(autouse=True)
def data_home(tmp_path, monkeypatch):
    monkeypatch.setenv("ZOV_DATA_HOME", str(tmp_path / "data"))
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    (tmp_path / "home").mkdir()


@pytest.fixture(autouse=True)
def empty_facts(monkeypatch):
    monkeypatch.setattr(terminal_shell_facts, "_facts", {})
    monkeypatch.setattr(terminal_shell_facts, "_facts_changed", None)


@pytest.fixture
def project(tmp_path) -> Path:
    root = tmp_path / "proj"
    root.mkdir()
    return root
