import importlib

import pytest

from app.apps.code_zov import run_profile_events
from app.tests.run_profiles.support import project  # noqa: F401 - a fixture of this folder's tests
from app.tests.sidebar_ipc.conftest import facts, sidebars  # noqa: F401 - the sidebar window store on a temporary home


@pytest.fixture
def events(bus):
    """The run-profile notices loaded on the test's bus."""
    importlib.reload(run_profile_events)
    yield
    importlib.reload(run_profile_events)
