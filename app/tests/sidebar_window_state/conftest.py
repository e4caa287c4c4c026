import pytest

from app.tests.sidebar_window_state.support import Home


@pytest.fixture
def home(tmp_path, monkeypatch) -> Home:
    return Home(tmp_path, monkeypatch)
