"""The code app's directory layout: five roots and every file and folder of the app's own state,
each derived by a fixed name. Only composes paths; touches no disk."""

import functools
import os
from collections.abc import Mapping
from dataclasses import dataclass
from pathlib import Path

from app.zov_paths import ZovPaths, resolve_zov_paths

APP_DIR = "code_zov"
# The Node.js compile caches of the app's services, in the product's cache home.
NODE_COMPILE_DIR = "node_compile"


@dataclass(frozen=True, slots=True)
class CodeZovPaths:
    zov_cache_root: Path
    data_root: Path
    config_root: Path
    cache_root: Path
    runtime_root: Path

    @property
    def own_folders(self) -> tuple[Path, ...]:
        """Every folder that holds the app's files and nothing else's."""
        return (self.data_root, self.config_root, self.cache_root, self.runtime_root,
                self.zov_cache_root / NODE_COMPILE_DIR)

    @property
    def project_sidecars_dir(self) -> Path:
        return self.data_root / "projects"

    @property
    def history_path(self) -> Path:
        return self.data_root / "history.json"

    @property
    def start_project_path(self) -> Path:
        return self.data_root / "start_project.json"

    @property
    def preferences_path(self) -> Path:
        return self.config_root / "preferences.json"

    @property
    def intelligence_state_path(self) -> Path:
        return self.config_root / "intelligence.json"

    @property
    def agent_icons_dir(self) -> Path:
        return self.data_root / "agent_icons"

    @property
    def sidebar_backchannel_socket_path(self) -> Path:
        return self.runtime_root / "sidebar_backchannel.sock"

    @property
    def pending_writes_dir(self) -> Path:
        return self.cache_root / "pending_writes"

    @property
    def browser_console_log_path(self) -> Path:
        return self.cache_root / "browser_console.log"

    @property
    def code_server_data_dir(self) -> Path:
        return self.data_root / "code_server"

    @property
    def code_server_extensions_dir(self) -> Path:
        return self.code_server_data_dir / "extensions"

    @property
    def code_server_extensions_manifest_path(self) -> Path:
        return self.code_server_extensions_dir / "extensions.json"

    @property
    def code_server_user_settings_path(self) -> Path:
        return self.code_server_data_dir / "User" / "settings.json"

    @property
    def code_server_extension_storage_dir(self) -> Path:
        return self.code_server_data_dir / "User" / "zov-extension-storage"

    @property
    def code_server_webview_reconstruction_dir(self) -> Path:
        return self.code_server_data_dir / "User" / "zov-webview-reconstruction"

    @property
    def code_server_registry_path(self) -> Path:
        return self.code_server_data_dir / "zov_extension_registry.json"

    @property
    def code_server_socket_path(self) -> Path:
        return self.runtime_root / "code_server.sock"

    @property
    def code_server_probe_output_path(self) -> Path:
        return self.zov_cache_root / "code_server" / "probes" / "zov-probe.jsonl"


def resolve_code_zov_paths(
    environ: Mapping[str, str] | None = None,
    *,
    home: str | os.PathLike | None = None,
    uid: int | None = None,
    platform_temp: str | os.PathLike | None = None,
) -> CodeZovPaths:
    if uid is not None and (isinstance(uid, bool) or not isinstance(uid, int)):
        raise TypeError(f"uid must be an integer, not {type(uid).__name__}")
    return _layout(resolve_zov_paths(environ, home=home, uid=uid, platform_temp=platform_temp))


@functools.lru_cache(maxsize=16)
def _layout(homes: ZovPaths) -> CodeZovPaths:
    return CodeZovPaths(
        zov_cache_root=homes.cache_home,
        data_root=homes.data_home / APP_DIR,
        config_root=homes.config_home / APP_DIR,
        cache_root=homes.cache_home / APP_DIR,
        runtime_root=homes.runtime_home / APP_DIR,
    )


def code_zov_paths() -> CodeZovPaths:
    """Resolved from the environment on every call; callers that need one stable answer keep their own
    copy."""
    return resolve_code_zov_paths()
