import pytest

from app.apps.code_zov import sidebar_window_events
from app.tests.sidebar_ipc.support import Sidebars


@pytest.fixture
def sidebars(domain, monkeypatch, tmp_path) -> Sidebars:
    return Sidebars(domain, monkeypatch, tmp_path)


@pytest.fixture
def facts(monkeypatch) -> list[dict]:
    """The window-state facts published, each as its slot ids and the publication's fields."""
    published = []

    async def publish(state, **fields):
        published.append({"slots": sorted(state.get("slots", {})), **fields})

    monkeypatch.setattr(sidebar_window_events, "publish_sidebar_window_state_changed", publish)
    return published
