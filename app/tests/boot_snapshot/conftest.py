"""Every boot snapshot test has its own homes, fresh stores, the app's real editor snapshot builder and
watcher test installed, and an empty shared-build slot and priming table."""

from pathlib import Path

import pytest

from app import zov_paths
from app.apps.code_zov import boot_snapshot_backend, code_server_runtime_hooks, stores
from app.apps.code_zov.history_store import HistoryStore
from app.apps.code_zov.monaco_editor.editor_ws import editor_runtime_build_connect_snapshot
from app.apps.code_zov.monaco_editor.editor_ws import state as editor_ws_state
from app.apps.code_zov.preferences_store import PreferencesStore
from app.apps.code_zov.watchexec_shell_manager import is_watchexec_available
from app.tests.worker_core.support import home_env


@pytest.fixture(autouse=True)
def homes(tmp_path, monkeypatch):
    for name, value in home_env(tmp_path).items():
        monkeypatch.setenv(name, value)
    for name in ("ANDROID_ROOT", "ANDROID_DATA", "PREFIX"):
        monkeypatch.delenv(name, raising=False)
    (tmp_path / "home").mkdir()
    zov_paths.zov_data_home.cache_clear()
    history, preferences = HistoryStore(), PreferencesStore()
    for module in (stores, editor_ws_state):
        monkeypatch.setattr(module, "_history_store", history)
        monkeypatch.setattr(module, "_preferences_store", preferences)
    monkeypatch.setattr(boot_snapshot_backend, "_boot_snapshot_task", None)
    monkeypatch.setattr(boot_snapshot_backend, "_boot_prepare_tasks", {})
    monkeypatch.setattr(code_server_runtime_hooks, "_runtime_primer", None)
    boot_snapshot_backend.configure_boot_snapshot_dependencies(
        editor_snapshot_builder=editor_runtime_build_connect_snapshot, watcher_availability=is_watchexec_available)
    yield
    zov_paths.zov_data_home.cache_clear()


@pytest.fixture
def project(tmp_path) -> Path:
    root = tmp_path / "proj"
    root.mkdir()
    return root


@pytest.fixture
def active(project) -> Path:
    stores.get_history_store().set_active_project(str(project))
    return project
