import pytest

from app.tests.sidebar_ipc.support import Sidebars


@pytest.fixture
def sidebars(domain, monkeypatch, tmp_path) -> Sidebars:
    return Sidebars(domain, monkeypatch, tmp_path)
