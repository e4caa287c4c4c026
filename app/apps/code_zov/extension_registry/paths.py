"""Where the registry's files live: taken once when the registry is loaded, so one worker keeps one
answer for its lifetime. Every other part of the registry reads them from here."""

from app.apps.code_zov.code_zov_paths import code_zov_paths
from app.libs.log_lines import log_line

_PATHS = code_zov_paths()
_CODE_SERVER_DATA_DIR = _PATHS.code_server_data_dir
_EXTENSIONS_DIR = _PATHS.code_server_extensions_dir
_REGISTRY_PATH = _PATHS.code_server_registry_path
_USER_SETTINGS_PATH = _PATHS.code_server_user_settings_path
del _PATHS


def say(text: str) -> None:
    """The registry's diagnostic lines go to the console at once, not through a logger."""
    log_line(f"[ext_registry] {text}")
