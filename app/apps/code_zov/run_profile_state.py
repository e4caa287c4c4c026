"""The browser's view of the run profiles for one file of the active project. No run profile is
configured in this build, so nothing matches and nothing runs."""

import os
from pathlib import Path
from typing import Any

from app.apps.code_zov.run_profile_shell_facts import run_profile_shell_facts_ready
from app.apps.code_zov.stores import get_history_store


def _normalized(path: Any) -> str:
    if not isinstance(path, str) or not path.strip():
        return ""
    return os.path.normpath(str(Path(path).expanduser().absolute().resolve(strict=False)))


async def build_run_profile_state_projection(data: dict[str, Any] | None = None, *,
                                             reconcile_stale_route: bool = False,
                                             profiles: Any = None) -> dict[str, Any]:
    params = data or {}
    ready = run_profile_shell_facts_ready()
    return {
        "projectPath": _normalized(get_history_store().get_active_project()),
        "path": _normalized(params.get("path")),
        "matched": False,
        "running": False,
        "profileId": "",
        "runner": "",
        "shellId": "",
        "label": "",
        "selectionRequired": False,
        "candidateScope": "all" if params.get("includeAllProfiles") is True else "owners",
        "candidates": [],
        "runningProfiles": [],
        "shellStateReady": ready,
    }
