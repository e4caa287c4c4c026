"""The app's two process-wide stores, created once when this module first loads: the history store
(`history.json`) and the preferences store (`preferences.json`). Every part of the app reaches
them only through the getters here, so all share one instance, one lock and one document each."""

from app.apps.code_zov.history_store import HistoryStore
from app.apps.code_zov.preferences_store import PreferencesStore
from app.apps.code_zov.project_sidecar import ProjectSidecar

_history_store = HistoryStore()
_preferences_store = PreferencesStore()


def get_history_store() -> HistoryStore:
    store = _history_store
    if not isinstance(store, HistoryStore):
        raise TypeError(f"the history store is a {type(store).__name__}, not a HistoryStore")
    return store


def get_preferences_store() -> PreferencesStore:
    return _preferences_store


def get_project_sidecar(project_path: str | None) -> ProjectSidecar | None:
    """The project's sidecar (found through home expansion and links resolved), or None for an empty
    path or a sidecar that cannot be opened."""
    if project_path is not None and not isinstance(project_path, str):
        raise TypeError(f"project_path must be text, not {type(project_path).__name__}")
    if not project_path:
        return None
    try:
        return ProjectSidecar.load_or_create(project_path)
    except Exception:
        return None
