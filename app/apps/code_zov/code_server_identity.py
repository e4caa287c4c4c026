"""The managed code-server installation: its record, the one version it may have and where it lives."""

import dataclasses
from pathlib import Path

from app.zov_paths import zov_data_home

PINNED_CODE_SERVER_VERSION = "4.130.0"
MANAGED_SOURCE = "zov-managed"


@dataclasses.dataclass(frozen=True, slots=True)
class CodeServerInstallation:
    executable: Path
    vscode_root: Path | None
    source: str


def zov_managed_code_server_root() -> Path:
    return zov_data_home() / "code_server"


def versioned_code_server_root() -> Path:
    return zov_managed_code_server_root() / PINNED_CODE_SERVER_VERSION
