"""The velmor shell behind each node, python or custom run profile: one shell per project and
profile, found by its label; the run-profile shell facts say whether it runs."""

import hashlib
from dataclasses import dataclass

from app.apps.code_zov.run_profile_shell_facts import run_profile_shell_id
from app.apps.code_zov.worker_services.event_bus import _normalize_project_root

APP_ID = "code_zov"


@dataclass(frozen=True)
class RunnerProfileShellState:
    shell_id: str
    label: str
    running: bool


def _hash_text(value: str) -> str:
    return hashlib.sha1(value.encode("utf-8")).hexdigest()[:10]


def _project_hash(project_root: str) -> str:
    return _hash_text(project_root)


def runner_profile_shell_label(project_root: str, profile_id: str) -> str:
    return f"runner-profile:{APP_ID}:{_project_hash(project_root)}:{_hash_text(profile_id)}"


async def runner_profile_shell_state(*, project_root: str, profile_id: str) -> RunnerProfileShellState:
    label = runner_profile_shell_label(_normalize_project_root(project_root), profile_id)
    shell_id = run_profile_shell_id(label)
    return RunnerProfileShellState(shell_id=shell_id, label=label, running=bool(shell_id))
