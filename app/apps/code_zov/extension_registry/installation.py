"""Which managed code-server installation the registry works against, where its built-in
extensions are, and the environment its command line runs with. Only reads the file system."""

import os
from pathlib import Path

from app.apps.code_zov import code_server_install_state
from app.apps.code_zov.code_server_identity import (MANAGED_SOURCE, PINNED_CODE_SERVER_VERSION,
                                                    CodeServerInstallation, zov_managed_code_server_root)
from app.apps.code_zov.extension_registry.values import path_within


def _path_is_executable(path: str | os.PathLike) -> bool:
    return os.path.isfile(path) and os.access(path, os.X_OK)


def _distribution_candidates(version_root: Path, version: str) -> list[Path]:
    return [version_root / "lib" / f"code-server-{version}" / "lib" / "vscode",
            version_root / "lib" / "code-server" / "lib" / "vscode",
            version_root / "lib" / "vscode",
            version_root / "vscode"]


def zov_managed_code_server_installation(version: str) -> CodeServerInstallation | None:
    version_root = zov_managed_code_server_root() / version
    launcher = version_root / "bin" / "code-server"
    if not _path_is_executable(launcher):
        return None
    resolved_root = os.path.realpath(version_root)
    for candidate in _distribution_candidates(version_root, version):
        if not path_within(os.path.realpath(candidate), resolved_root):
            continue  # a link out of the installation never counts
        if (candidate / "extensions").is_dir():
            return CodeServerInstallation(executable=launcher, vscode_root=candidate, source=MANAGED_SOURCE)
    return CodeServerInstallation(executable=launcher, vscode_root=None, source=MANAGED_SOURCE)


def resolve_code_server_installation() -> CodeServerInstallation | None:
    return code_server_install_state.selected_installation()


def resolve_code_server_executable() -> str | None:
    installation = resolve_code_server_installation()
    return None if installation is None else str(installation.executable)


def _code_server_subprocess_env(installation: CodeServerInstallation) -> dict[str, str]:
    env = dict(os.environ)
    launcher_dir = str(Path(installation.executable).parent)
    current = env.get("PATH", "")
    env["PATH"] = f"{launcher_dir}{os.pathsep}{current}" if current else launcher_dir
    return env


def _missing_installation_sentinel() -> Path:
    return zov_managed_code_server_root() / PINNED_CODE_SERVER_VERSION / ".missing" / "extensions"


def _find_builtin_extensions_dir() -> str:
    installation = resolve_code_server_installation()
    if installation is not None and installation.vscode_root is not None:
        return str(Path(installation.vscode_root) / "extensions")
    return str(_missing_installation_sentinel())
