"""The folder the workbench was started in (`scripts/start [folder]` names it in CODE_ZOV_START_PROJECT),
made the active project once per run of the server, as if opened from the page: a worker that the
same server starts again keeps the project the user switched to meanwhile. What was applied, and for
which run, is kept beside the history."""

import os
from collections.abc import Mapping
from pathlib import Path
from typing import Any

from app.apps.code_zov import persistence_io
from app.apps.code_zov.code_zov_paths import code_zov_paths
from app.libs.log_lines import log_line
from app.libs.private_files import make_private_directories

START_PROJECT_ENV = "CODE_ZOV_START_PROJECT"
RUN_ENV = "FRAMEWORK_SHELLS_RUN_ID"


def _applied(path: Path) -> Any:
    try:
        return persistence_io.decode_json(persistence_io.decode_utf8(persistence_io.read_bytes(path)))
    except (OSError, ValueError):
        return None


def apply_start_project(history: Any, environ: Mapping[str, str] = os.environ, *,
                        record_path: Path | None = None) -> str | None:
    """Makes the start folder the active project unless this server run did so already; answers the
    project made active, or None."""
    folder = environ.get(START_PROJECT_ENV, "").strip()
    if not folder:
        return None
    record_path = record_path or code_zov_paths().start_project_path
    # Without a run id every start of the worker counts as a new run.
    run = environ.get(RUN_ENV, "")
    wanted = {"path": folder, "run": run}
    if run and _applied(record_path) == wanted:
        return None
    if not os.path.isdir(folder):
        log_line(f"[code_zov] start project not opened: Folder not found: {folder}", stderr=True)
        return None
    active = history.set_active_project(folder)
    make_private_directories(record_path.parent)
    persistence_io.write_bytes_atomic(record_path, persistence_io.encode_json(wanted, indent=2, trailing_newline=True))
    return active
