"""The shells that run profiles and page previews started, by id: a revisioned table that the velmor
event bridge keeps current from the hub's snapshot and notifications."""

import threading
from collections.abc import Mapping
from typing import Any

RUN_PROFILE_LABEL_PREFIXES = ("runner-profile:code_zov:", "page-preview:code_zov:")

_lock = threading.Lock()
_labels: dict[str, str] = {}
_revision = 0
_initialised = False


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
        doomed = {key for key, value in _labels.items() if (shell_id and key == shell_id) or (label and value == label)}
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
    with _lock:
        return _labels.get(shell_id, "") if shell_id else ""


def run_profile_shell_id(label: str) -> str:
    """The first shell, in the order they were recorded, that carries the label; "" when none does."""
    label = _trimmed(label)
    with _lock:
        return next((key for key, value in _labels.items() if value == label), "")


def run_profile_shell_facts_ready() -> bool:
    """Whether a snapshot of the hub has filled the table at least once."""
    with _lock:
        return _initialised


def run_profile_shell_facts_revision() -> int:
    with _lock:
        return _revision
