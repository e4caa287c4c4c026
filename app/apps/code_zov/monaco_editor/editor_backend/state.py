"""The older editor model's process-wide state, set once at load and then changed only by the
package's operations on the app's event loop (no lock): the two stores, the editors held per client,
the current file, the pending draft persist and the host's values."""

import asyncio
from collections.abc import Callable
from typing import Any

from app.apps.code_zov.history_store import HistoryStore
from app.apps.code_zov.monaco_editor.editor_backend_services.protocols import EditorLike
from app.apps.code_zov.preferences_store import PreferencesStore
from app.apps.code_zov.stores import get_history_store, get_preferences_store

JsonMap = dict[str, Any]

_history_store: HistoryStore = get_history_store()
_preferences_store: PreferencesStore = get_preferences_store()

WriteFullJsonFn = Callable[..., JsonMap]
NormalizeRelPathFn = Callable[[Any, str], str]
CollectDiffFn = Callable[..., JsonMap]
ComputeDraftDiffFn = Callable[[str, str, str], JsonMap]

_active_editor: EditorLike | None = None
_active_editor_client_id: str | None = None
_active_editors: dict[str, EditorLike] = {}
_current_file_path: str | None = None
_current_file_sha256: str | None = None
_current_watcher_token: Any = None
_cache_persist_timer: asyncio.TimerHandle | None = None
_cache_persist_source_editor: EditorLike | None = None
_cache_persist_source_client_id: str | None = None
_cache_persist_debounce_ms = 1000
_suppress_on_change_until = 0.0

THEME_MAP: dict[str, str] = {
    "one-dark": "oneDark", "termux": "consoleDark", "github-dark": "githubDark", "github-light": "githubLight",
    "vscode-dark": "vscodeDark", "vscode-light": "vscodeLight", "xcode-dark": "xcodeDark",
    "xcode-light": "xcodeLight", "solarized-dark": "solarizedDark", "solarized-light": "solarizedLight",
    "nord": "nord", "dracula": "dracula", "okaidia": "okaidia", "sublime": "sublime",
    "androidstudio": "androidstudio", "darcula": "darcula", "basic-dark": "basicDark", "basic-light": "basicLight",
}
