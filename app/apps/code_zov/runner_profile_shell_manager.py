"""The velmor shell behind each node, python or custom run profile: one shell per project and
profile, found by its label. The command is built here (no shell ever parses it), handed to the
launcher as a payload in its environment, and the run-profile shell facts follow every start and
stop."""

import asyncio
import base64
import hashlib
import json
import os
import shlex
import shutil
import sys
from collections.abc import Awaitable, Callable
from dataclasses import dataclass
from pathlib import Path

from app.apps.code_zov.native_shells import Orchestrator, ShellManager, ShellRecord, get_manager
from app.apps.code_zov.run_profile_shell_facts import (record_run_profile_shell, remove_run_profile_shell,
                                                       run_profile_shell_id)
from app.apps.code_zov.runner_profiles import RunProfile
from app.apps.code_zov.worker_services.event_bus import _normalize_project_root

APP_ID = "code_zov"
SHELLSPEC_DIR = Path(__file__).resolve().parent / "shellspec"
SHELLSPEC_REF = "runner_profile.yaml#runner-profile"
LAUNCHER_ENTRYPOINT = Path(__file__).resolve().parent / "runner_profile" / "launcher.py"
RECORD_SPEC_ID = f"service:{APP_ID}:runner-profile"
RELAUNCH_PAUSE_SECONDS = 0.2

ManagerGetter = Callable[[], Awaitable[ShellManager]]
OrchestratorFactory = Callable[[ShellManager], Orchestrator]

_spawn_locks: dict[str, asyncio.Lock] = {}


@dataclass(frozen=True)
class RunnerProfileShell:
    shell_id: str
    label: str
    runner: str
    reused: bool
    command_preview: str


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


def _resolved(path: str | os.PathLike) -> Path:
    return Path(os.path.abspath(os.fspath(path))).resolve(strict=False)


def _require_inside_project(path: Path, root: Path, *, what: str) -> None:
    resolved_root = _resolved(root)
    if path != resolved_root and resolved_root not in path.parents:
        raise ValueError(f"Run profile {what} must be inside the active project")


def _runner_cwd(root: Path, profile: RunProfile) -> Path:
    raw = profile.cwd.strip()
    if "\0" in raw:
        raise ValueError(f"Run profile '{profile.profile_id}' cwd contains NUL")
    if not raw:
        return root
    candidate = _resolved(raw if os.path.isabs(raw) else os.path.join(root, raw))
    _require_inside_project(candidate, root, what="cwd")
    if not candidate.exists():
        raise ValueError(f"Run profile '{profile.profile_id}' cwd does not exist: {raw}")
    if not candidate.is_dir():
        raise ValueError(f"Run profile '{profile.profile_id}' cwd is not a directory: {raw}")
    return candidate


def _exec_text(profile: RunProfile) -> str:
    text = profile.exec_command.strip()
    if not text:
        raise ValueError(f"Run profile '{profile.profile_id}' must define exec")
    if "\0" in text:
        raise ValueError(f"Run profile '{profile.profile_id}' exec contains NUL")
    return text


def _custom_exec_argv(profile: RunProfile) -> list[str]:
    # POSIX word splitting only: no comments, variables or globbing, and nothing runs a shell.
    text = _exec_text(profile)
    try:
        words = shlex.split(text, comments=False, posix=True)
    except ValueError as error:
        raise ValueError(f"Run profile '{profile.profile_id}' has invalid exec: {error}") from None
    if not words:
        raise ValueError(f"Run profile '{profile.profile_id}' must define exec")
    return words


def _project_exec_arg(root: Path, cwd: Path, profile: RunProfile) -> str:
    # The text checked is the text handed on: "\" becomes "/" first, so "..\x.py" cannot pass as one name.
    text = _exec_text(profile).replace("\\", "/")
    absolute = os.path.isabs(text)
    path = _resolved(text if absolute else os.path.join(cwd, text))
    _require_inside_project(path, root, what="exec")
    return str(path) if absolute else text


def _runner_argv(root: Path, cwd: Path, profile: RunProfile) -> list[str]:
    if profile.runner == "custom":
        return [*_custom_exec_argv(profile), *profile.args]
    if profile.runner in ("node", "python"):
        return [profile.runner, _project_exec_arg(root, cwd, profile), *profile.args]
    raise ValueError(f"Run profile '{profile.profile_id}' has unsupported runner '{profile.runner}'")


def _command_preview(argv: list[str]) -> str:
    return shlex.join(argv)


def _runner_env(profile: RunProfile, *, cwd: Path, matched_path: str) -> dict[str, str]:
    env = dict(profile.env)
    for key, value in (("ZOV_RUN_PROFILE_ID", profile.profile_id), ("ZOV_RUN_PROFILE_RUNNER", profile.runner),
                       ("ZOV_RUN_PROFILE_EXEC", profile.exec_command), ("ZOV_RUN_PROFILE_CWD", str(cwd)),
                       ("ZOV_RUN_PROFILE_MATCHED_PATH", matched_path)):
        env.setdefault(key, value)
    return env


def _command_payload_b64(*, argv: list[str], env: dict[str, str]) -> str:
    text = json.dumps({"argv": list(argv), "env": dict(env)}, separators=(",", ":"), ensure_ascii=True)
    return base64.b64encode(text.encode("ascii")).decode("ascii")


def _python_executable() -> str:
    """A Python for the launcher: the host's when named, else the interpreter the worker embeds, else
    one on PATH. A python3 found on PATH can be a version manager's shim that takes seconds to
    start, and it would delay every run by that much."""
    configured = os.environ.get("CODE_ZOV_HOST_PYTHON_EXECUTABLE", "")
    if configured:
        return configured
    own = sys.executable
    if own and os.path.basename(own).startswith("python") and os.path.isfile(own) and os.access(own, os.X_OK):
        return own
    return shutil.which("python3") or shutil.which("python") or "/usr/bin/python3"


def _launch_context(root: Path, cwd: Path, profile: RunProfile, argv: list[str], *,
                    matched_path: str) -> dict[str, str]:
    return {"APP_ID": APP_ID, "PROJECT_ROOT": str(root), "RUN_PROFILE_CWD": str(cwd),
            "PROJECT_HASH": _project_hash(str(root)), "PROFILE_ID": profile.profile_id,
            "PROFILE_HASH": _hash_text(profile.profile_id), "RUNNER": profile.runner,
            "PYTHON_EXECUTABLE": _python_executable(), "RUN_PROFILE_LAUNCHER": str(LAUNCHER_ENTRYPOINT),
            "RUN_PROFILE_COMMAND_B64": _command_payload_b64(
                argv=argv, env=_runner_env(profile, cwd=cwd, matched_path=matched_path))}


def _is_running(record: ShellRecord | None) -> bool:
    return record is not None and record.status == "running" and bool(record.pid)


def _framework_get_manager() -> ManagerGetter:
    return get_manager


def _orchestrator_factory() -> OrchestratorFactory:
    return Orchestrator


def _label_lock(label: str) -> asyncio.Lock:
    return _spawn_locks.setdefault(label, asyncio.Lock())


async def ensure_runner_profile_shell(*, project_root: str, profile: RunProfile,
                                      matched_path: str) -> RunnerProfileShell:
    if profile.runner == "pagePreview":
        raise ValueError("pagePreview profiles must use the page preview runner")
    root = Path(_normalize_project_root(project_root))
    cwd = _runner_cwd(root, profile)
    argv = _runner_argv(root, cwd, profile)
    preview = _command_preview(argv)
    label = runner_profile_shell_label(str(root), profile.profile_id)
    async with _label_lock(label):
        manager = await _framework_get_manager()()
        existing = await manager.find_shell_by_label(label, status="running")
        if _is_running(existing):
            record_run_profile_shell(existing.id, label)
            if profile.running_behavior == "just save":
                return RunnerProfileShell(shell_id=existing.id, label=label, runner=profile.runner, reused=True,
                                          command_preview=preview)
            await manager.terminate_shell(existing.id, force=True)
            remove_run_profile_shell(shell_id=existing.id, label=label)
            await asyncio.sleep(RELAUNCH_PAUSE_SECONDS)
        orchestrator = _orchestrator_factory()(manager)
        record = await orchestrator.start_from_ref(
            SHELLSPEC_REF, base_dir=SHELLSPEC_DIR,
            ctx=_launch_context(root, cwd, profile, argv, matched_path=matched_path), label=label,
            record_spec_id=RECORD_SPEC_ID, wait_ready=True)
        record_run_profile_shell(record.id, label)
        return RunnerProfileShell(shell_id=record.id, label=label, runner=profile.runner, reused=False,
                                  command_preview=preview)


async def runner_profile_shell_state(*, project_root: str, profile_id: str) -> RunnerProfileShellState:
    label = runner_profile_shell_label(_normalize_project_root(project_root), profile_id)
    shell_id = run_profile_shell_id(label)
    return RunnerProfileShellState(shell_id=shell_id, label=label, running=bool(shell_id))


async def _stop_shell_by_label(label: str, *, lock: asyncio.Lock, manager_getter: ManagerGetter) -> str:
    """Stops the running shell of `label` under its spawn lock and drops its fact; answers the id of
    the shell stopped, empty when none ran. Shared by the runner and Page Preview managers."""
    async with lock:
        manager = await manager_getter()
        record = await manager.find_shell_by_label(label, status="running")
        if not _is_running(record):
            remove_run_profile_shell(label=label)
            return ""
        await manager.terminate_shell(record.id, force=True)
        remove_run_profile_shell(shell_id=record.id, label=label)
        return record.id


async def stop_runner_profile_shell(*, project_root: str, profile_id: str) -> RunnerProfileShellState:
    label = runner_profile_shell_label(_normalize_project_root(project_root), profile_id)
    shell_id = await _stop_shell_by_label(label, lock=_label_lock(label), manager_getter=_framework_get_manager())
    return RunnerProfileShellState(shell_id=shell_id, label=label, running=False)
