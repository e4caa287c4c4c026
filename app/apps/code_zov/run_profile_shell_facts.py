"""The shells that run profiles and page previews started, by id: a revisioned table that the velmor
event bridge keeps current from the hub's snapshot and notifications."""

import threading
from collections.abc import Mapping
from typing import Any, TypedDict

RUN_PROFILE_LABEL_PREFIXES = ("runner-profile:code_zov:", "page-preview:code_zov:")

_lock = threading.Lock()
_labels: dict[str, str] = {}
_revision = 0
_initialised = False


class RunProfileShellFactsSnapshot(TypedDict):
    initialized: bool
    revision: int
    shellsById: dict[str, str]


def _trimmed(value: Any) -> str:
    return value.strip() if isinstance(value, str) else ""


def is_run_profile_shell_label(label: str) -> bool:
    return isinstance(label, str) and label.startswith(RUN_PROFILE_LABEL_PREFIXES)


def record_run_profile_shell(shell_id: str, label: str) -> bool:
    global _revision
    shell_id, label = _trimmed(shell_id), _trimmed(label)
    if not shell_id or not is_run_profile_shell_label(label):
        return False
    with _lock:
        if _labels.get(shell_id) == label:
            return False
        _labels[shell_id] = label
        _revision += 1
        return True


def remove_run_profile_shell(*, shell_id: str = "", label: str = "") -> bool:
    global _revision
    shell_id, label = _trimmed(shell_id), _trimmed(label)
    with _lock:
        doomed = [shell_id] if shell_id in _labels else []
        if label:
            doomed += [key for key, value in _labels.items() if value == label and key != shell_id]
        for key in doomed:
            del _labels[key]
        if doomed:
            _revision += 1
        return bool(doomed)


def replace_run_profile_shell_facts(shell_labels_by_id: Mapping[str, str]) -> None:
    global _revision, _initialised
    kept = {_trimmed(key): _trimmed(value) for key, value in shell_labels_by_id.items()}
    kept = {key: value for key, value in kept.items() if key and is_run_profile_shell_label(value)}
    with _lock:
        _labels.clear()
        _labels.update(kept)
        _initialised = True
        _revision += 1


def run_profile_shell_label_for_id(shell_id: str) -> str:
    shell_id = _trimmed(shell_id)
    if not shell_id:
        return ""
    with _lock:
        return _labels.get(shell_id, "")


def run_profile_shell_id(label: str) -> str:
    """The first shell, in the order they were recorded, that carries the label; "" when none does."""
    label = _trimmed(label)
    if not label:
        return ""
    with _lock:
        return next((key for key, value in _labels.items() if value == label), "")


def run_profile_shell_facts_ready() -> bool:
    """Whether a snapshot of the hub has filled the table at least once."""
    with _lock:
        return _initialised


def get_run_profile_shell_facts() -> RunProfileShellFactsSnapshot:
    """A copy the caller owns: the table's state, revision and shells."""
    with _lock:
        return {"initialized": _initialised, "revision": _revision, "shellsById": dict(_labels)}


def reset_run_profile_shell_facts() -> None:
    """Back to the start: empty, not initialised, revision 0."""
    global _revision, _initialised
    with _lock:
        _labels.clear()
        _initialised = False
        _revision = 0
