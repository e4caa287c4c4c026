"""The Page Preview server of a run profile as a velmor shell: one per project and profile, and at
most one of the app running at a time (they share the preview port)."""

from dataclasses import dataclass

from app.apps.code_zov.run_profile_shell_facts import run_profile_shell_id
from app.apps.code_zov.runner_profile_shell_manager import APP_ID, _hash_text, _project_hash
from app.apps.code_zov.worker_services.event_bus import _normalize_project_root

DEFAULT_PORT = 3000


@dataclass(frozen=True)
class PagePreviewShellState:
    shell_id: str
    label: str
    running: bool


def page_preview_shell_label(project_root: str, profile_id: str) -> str:
    return f"page-preview:{APP_ID}:{_project_hash(project_root)}:{_hash_text(profile_id)}"


async def page_preview_shell_state(*, project_root: str, profile_id: str) -> PagePreviewShellState:
    label = page_preview_shell_label(_normalize_project_root(project_root), profile_id)
    shell_id = run_profile_shell_id(label)
    return PagePreviewShellState(shell_id=shell_id, label=label, running=bool(shell_id))
