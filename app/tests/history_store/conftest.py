"""Fixtures of the state-file tests."""

import shutil
import tempfile
from pathlib import Path

import pytest


@pytest.fixture
def shared_dir():
    """A folder that another user can reach (pytest's own is private to its user)."""
    path = Path(tempfile.mkdtemp(prefix="zov-state-"))
    path.chmod(0o777)
    yield path
    path.chmod(0o755)
    shutil.rmtree(path)
