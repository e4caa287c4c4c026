"""The Page Preview server of a run profile as a velmor shell: one per project and profile, and at
most one of the app running at a time (they share the preview port). The velmor runtime says which
shells run; the run-profile shell facts follow every start, adoption and stop."""

import asyncio
from dataclasses import dataclass
from pathlib import Path

from app.apps.code_zov.native_shells import Orchestrator, ShellManager, ShellRecord, get_manager
from app.apps.code_zov.run_profile_shell_facts import record_run_profile_shell, run_profile_shell_id
from app.apps.code_zov.runner_profile_shell_manager import (APP_ID, ManagerGetter, OrchestratorFactory, _hash_text,
                                                             _is_running, _project_hash, _stop_shell_by_label)
from app.apps.code_zov.worker_services.event_bus import _normalize_project_root

SHELLSPEC_DIR = Path(__file__).resolve().parent / "shellspec"
SHELLSPEC_REF = "page_preview.yaml#page-preview"
SERVER_ENTRYPOINT = Path(__file__).resolve().parent / "page_preview" / "server.cjs"
DEFAULT_PORT = 3000
LABEL_PREFIX = f"page-preview:{APP_ID}:"
RECORD_SPEC_ID = f"service:{APP_ID}:page-preview"

_spawn_locks: dict[str, asyncio.Lock] = {}


@dataclass(frozen=True)
class PagePreviewShell:
    shell_id: str
    label: str
    url: str
    reused: bool


@dataclass(frozen=True)
class PagePreviewShellState:
    shell_id: str
    label: str
    running: bool


def page_preview_shell_label(project_root: str, profile_id: str) -> str:
    return f"{LABEL_PREFIX}{_project_hash(project_root)}:{_hash_text(profile_id)}"


def _url(port: int) -> str:
    return f"http://127.0.0.1:{port}/"


def _framework_get_manager() -> ManagerGetter:
    return get_manager


def _orchestrator_factory() -> OrchestratorFactory:
    return Orchestrator


def _label_lock(label: str) -> asyncio.Lock:
    return _spawn_locks.setdefault(label, asyncio.Lock())


async def _find_preview_port_conflict(mgr: ShellManager, current_label: str) -> ShellRecord | None:
    for record in await mgr.list_shells():
        label = record.label or ""
        if _is_running(record) and label != current_label and label.startswith(LABEL_PREFIX):
            return record
    return None


async def ensure_page_preview_shell(*, project_root: str, profile_id: str, entry: str,
                                    port: int = DEFAULT_PORT) -> PagePreviewShell:
    root = _normalize_project_root(project_root)
    label = page_preview_shell_label(root, profile_id)
    async with _label_lock(label):
        manager = await _framework_get_manager()()
        existing = await manager.find_shell_by_label(label, status="running")
        if _is_running(existing):
            record_run_profile_shell(existing.id, label)
            return PagePreviewShell(shell_id=existing.id, label=label, url=_url(port), reused=True)
        conflict = await _find_preview_port_conflict(manager, label)
        if conflict is not None:
            raise RuntimeError(f"Page Preview already has a running port {port} shell: {conflict.label}")
        ctx = {"APP_ID": APP_ID, "PROJECT_ROOT": root, "PROJECT_HASH": _project_hash(root), "PROFILE_ID": profile_id,
               "PROFILE_HASH": _hash_text(profile_id), "PAGE_PREVIEW_ENTRYPOINT": str(SERVER_ENTRYPOINT),
               "PAGE_PREVIEW_ENTRY": entry, "PAGE_PREVIEW_PORT": str(port)}
        record = await _orchestrator_factory()(manager).start_from_ref(
            SHELLSPEC_REF, base_dir=SHELLSPEC_DIR, ctx=ctx, label=label, record_spec_id=RECORD_SPEC_ID,
            wait_ready=True)
        record_run_profile_shell(record.id, label)
        return PagePreviewShell(shell_id=record.id, label=label, url=_url(port), reused=False)


async def page_preview_shell_state(*, project_root: str, profile_id: str) -> PagePreviewShellState:
    label = page_preview_shell_label(_normalize_project_root(project_root), profile_id)
    shell_id = run_profile_shell_id(label)
    return PagePreviewShellState(shell_id=shell_id, label=label, running=bool(shell_id))


async def stop_page_preview_shell(*, project_root: str, profile_id: str) -> PagePreviewShellState:
    label = page_preview_shell_label(_normalize_project_root(project_root), profile_id)
    shell_id = await _stop_shell_by_label(label, lock=_label_lock(label), manager_getter=_framework_get_manager())
    return PagePreviewShellState(shell_id=shell_id, label=label, running=False)
