"""Every app test fails after a time instead of hanging: most of them drive real threads and loops,
where a deadlock would otherwise stop the whole run. No test touches the real user's files: the
app's stores resolve below HOME, which points at a folder of this run's own."""

import atexit
import os
import shutil
import tempfile
from pathlib import Path

import pytest

_user_git_config = Path.home() / ".gitconfig"
if _user_git_config.is_file():
    os.environ.setdefault("GIT_CONFIG_GLOBAL", str(_user_git_config))  # commits keep the user's identity
os.environ["HOME"] = tempfile.mkdtemp(prefix="zov-app-tests-home-")
atexit.register(shutil.rmtree, os.environ["HOME"], ignore_errors=True)
for _name in ("ZOV_DATA_HOME", "ZOV_CONFIG_HOME", "ZOV_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
              "XDG_CACHE_HOME", "SPDLOG_LEVEL"):
    os.environ.pop(_name, None)

DEFAULT_TIMEOUT_SECONDS = 120


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "alone: timing or load that needs the whole machine; run in a serial pass after the parallel one")
    config.addinivalue_line("markers", "long: runs for most of a minute or more; started first, so the parallel pass ends sooner")


def pytest_collection_modifyitems(items):
    items.sort(key=lambda item: item.get_closest_marker("long") is None)  # stable: the rest keep their order
    for item in items:
        if item.get_closest_marker("timeout") is None:
            item.add_marker(pytest.mark.timeout(DEFAULT_TIMEOUT_SECONDS))


@pytest.fixture
def umask(request):
    """The process's umask set to the test's parameter (022 when none is given); put back afterwards."""
    wanted = getattr(request, "param", 0o022)
    previous = os.umask(wanted)
    yield wanted
    os.umask(previous)


@pytest.fixture
def traces(monkeypatch):
    """The app's trace lines written, as the log filter "debug" has them."""
    from app.libs import log_lines

    monkeypatch.setenv("SPDLOG_LEVEL", "debug")
    log_lines.traces_enabled.cache_clear()
    yield
    log_lines.traces_enabled.cache_clear()


@pytest.fixture
def domain():
    """A domain loop on its own thread, stopped after the test."""
    from app.tests.worker_core.support import Loop

    loop = Loop()
    yield loop
    loop.stop()


@pytest.fixture
def bus(monkeypatch, domain, request):
    """The fact bus reloaded fresh (metrics off unless the test's parameter sets its environment) and
    bound to the domain loop; fresh and unbound again afterwards."""
    import importlib

    from app.apps.code_zov.worker_services import event_bus

    monkeypatch.delenv("CODE_ZOV_EVENT_METRICS", raising=False)
    for name, value in getattr(request, "param", {}).items():
        monkeypatch.setenv(name, value)
    module = importlib.reload(event_bus)
    domain.call(lambda: module.set_worker_event_loop(domain.loop))
    yield module
    domain.run(module.stop_worker_event_loop())
    importlib.reload(event_bus)  # later tests that bind no bus find it fresh, not stopped
