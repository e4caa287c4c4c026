"""Every app test fails after a time instead of hanging: most of them drive real threads and loops,
where a deadlock would otherwise stop the whole run."""

import pytest

DEFAULT_TIMEOUT_SECONDS = 120


def pytest_collection_modifyitems(items):
    for item in items:
        if item.get_closest_marker("timeout") is None:
            item.add_marker(pytest.mark.timeout(DEFAULT_TIMEOUT_SECONDS))
