"""The managed code-server as the language back end can use it. The app downloads no code-server:
an installation of the pinned version must already lie in the managed layout, and it is confirmed
by asking the launcher for its version, bounded in time."""

import dataclasses
import os
import subprocess
from typing import Any

from app.apps.code_zov.code_server_identity import (PINNED_CODE_SERVER_VERSION, CodeServerInstallation,
                                                    versioned_code_server_root)
from app.apps.code_zov.code_server_install_state import (LAYOUTS, default_layout, installation_for_layout,
                                                         record_installation, selected_installation)

VERSION_TIMEOUT_SECONDS = 10.0
_VERSION_OUTPUT_LIMIT = 4096


@dataclasses.dataclass(frozen=True, slots=True)
class CodeServerPrerequisite:
    compatible: bool
    installed: bool
    version: str | None
    layout: str | None
    executable: str | None
    reason: str

    def payload(self) -> dict[str, Any]:
        return {"installed": self.installed, "version": self.version, "layout": self.layout,
                "executable": self.executable, "reason": self.reason}


def _layout_of(installation: CodeServerInstallation) -> str | None:
    for layout in LAYOUTS:
        if installation_for_layout(layout).vscode_root == installation.vscode_root:
            return layout
    return None


def _problem(installation: CodeServerInstallation) -> str | None:
    """Why the installation cannot serve, or None when it answers with the pinned version."""
    executable = installation.executable
    if not os.path.isfile(executable) or not os.access(executable, os.X_OK):
        return f"launcher missing: {executable}"
    if installation.vscode_root is None or not os.path.isdir(installation.vscode_root):
        return f"editor distribution missing: {installation.vscode_root}"
    try:
        completed = subprocess.run([str(executable), "--version"], stdin=subprocess.DEVNULL, capture_output=True,
                                   timeout=VERSION_TIMEOUT_SECONDS, check=False)
    except subprocess.TimeoutExpired:
        return f"launcher did not answer --version within {VERSION_TIMEOUT_SECONDS:g} s"
    except OSError as error:
        return f"launcher failed to start: {error}"
    if completed.returncode != 0:
        return f"launcher --version exited with {completed.returncode}"
    words = completed.stdout[:_VERSION_OUTPUT_LIMIT].decode("utf-8", "replace").split()
    version = words[0] if words else ""
    if version != PINNED_CODE_SERVER_VERSION:
        return f"launcher reports version {version or '(none)'}, not {PINNED_CODE_SERVER_VERSION}"
    return None


def inspect_code_server_prerequisite() -> CodeServerPrerequisite:
    """Blocking; never raises for a missing or broken launcher."""
    installation = selected_installation()
    if installation is None:
        return CodeServerPrerequisite(compatible=False, installed=False, version=None, layout=None,
                                      executable=None, reason="no managed code-server installation is selected")
    problem = _problem(installation)
    return CodeServerPrerequisite(compatible=problem is None, installed=problem is None,
                                  version=PINNED_CODE_SERVER_VERSION if problem is None else None,
                                  layout=_layout_of(installation), executable=str(installation.executable),
                                  reason=problem or "")


def install_code_server_installation() -> CodeServerInstallation:
    """Confirms the managed installation of the default layout and records it; blocking."""
    installation = installation_for_layout(default_layout())
    problem = _problem(installation)
    if problem is not None:
        raise RuntimeError(f"no code-server {PINNED_CODE_SERVER_VERSION} under {versioned_code_server_root()} "
                           f"({problem})")
    record_installation(installation)
    return installation
