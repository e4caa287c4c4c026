"""Which managed code-server installation the app uses, and its entry in the intelligence state. The
record is always rebuilt from the layout and the pinned version, never from stored paths, so a
change of the data home moves the selection with it."""

import os
from typing import Literal

from app.apps.code_zov.code_server_identity import (MANAGED_SOURCE, PINNED_CODE_SERVER_VERSION,
                                                    CodeServerInstallation, versioned_code_server_root)
from app.apps.code_zov.intelligence_state import IntelligenceStateStore

Layout = Literal["termux", "standalone"]
LAYOUTS: tuple[Layout, ...] = ("termux", "standalone")


def _state_store() -> IntelligenceStateStore:
    return IntelligenceStateStore()


def installation_for_layout(layout: str) -> CodeServerInstallation:
    root = versioned_code_server_root()
    package = "code-server" if layout == "termux" else f"code-server-{PINNED_CODE_SERVER_VERSION}"
    return CodeServerInstallation(executable=root / "bin" / "code-server",
                                  vscode_root=root / "lib" / package / "lib" / "vscode", source=MANAGED_SOURCE)


def default_layout() -> Layout:
    if os.environ.get("ANDROID_ROOT") or os.environ.get("ANDROID_DATA"):
        return "termux"
    if "/com.termux/" in os.environ.get("PREFIX", ""):
        return "termux"
    return "standalone"


def selected_installation() -> CodeServerInstallation | None:
    state = _state_store().read()
    entry = state.installation
    if entry is None:
        return None if state.web_workers_enabled else installation_for_layout(default_layout())
    if entry.get("installed") is not True or entry.get("version") != PINNED_CODE_SERVER_VERSION:
        return None
    layout = entry.get("layout")
    if layout not in LAYOUTS:
        return None
    return installation_for_layout(layout)


def record_installation(installation: CodeServerInstallation) -> None:
    for layout in LAYOUTS:
        managed = installation_for_layout(layout)
        if installation.executable == managed.executable and installation.vscode_root == managed.vscode_root:
            _state_store().set_code_server_installation(
                {"installed": True, "version": PINNED_CODE_SERVER_VERSION, "layout": layout})
            return
    raise ValueError("Code Server installation does not match a managed package layout")


def clear_installation() -> None:
    _state_store().set_code_server_installation({"installed": False})
