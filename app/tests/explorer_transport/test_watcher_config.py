"""The file-watcher configuration the explorer is sent: a project that chose no mode is watched by
watchexec where it can run and polled by the page where it cannot; a chosen mode stays."""

import pytest

from app.apps.code_zov.explorer.contracts.watcher import build_watcher_config_payload


@pytest.mark.parametrize("stored, available, mode", [
    (None, True, "watchexec"),
    (None, False, "poll"),
    ({"mode": "bogus"}, True, "watchexec"),
    ({"mode": "poll"}, True, "poll"),
    ({"mode": "off"}, True, "off"),
    ({"mode": "watchexec"}, False, "watchexec"),
])
def test_the_mode(stored, available, mode):
    config = build_watcher_config_payload(stored, watchexec_available=available)
    assert config == {"mode": mode, "watchexec_available": available, "poll_interval_ms": 1500}
