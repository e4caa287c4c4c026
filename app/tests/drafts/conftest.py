"""The hub's fixtures: a real domain loop, the app's socket server over a recording bridge and fresh
stores in a temporary home, which the app's store getters hand out too."""

import pytest

from app.apps.code_zov import stores as app_stores
from app.apps.code_zov.explorer.services import runtime_notifications
from app.tests.editor_hub.conftest import bridge, home  # noqa: F401
from app.tests.editor_hub.conftest import stores as hub_stores


@pytest.fixture
def stores(home, tmp_path, monkeypatch):  # noqa: F811
    history, preferences = hub_stores.__wrapped__(home, tmp_path, monkeypatch)
    monkeypatch.setattr(app_stores, "_history_store", history)
    monkeypatch.setattr(app_stores, "_preferences_store", preferences)
    return history, preferences


@pytest.fixture
def notified(monkeypatch):
    """The projects the explorer's draft-state hook is told about."""
    calls = []
    monkeypatch.setattr(runtime_notifications, "notify_draft_state_changed", lambda project=None: calls.append(project))
    return calls
