"""The open state of a project: its recent files, its open-state revision and each browser window's
foreground document, all kept in the project sidecar. Every operation reloads the sidecar, changes
it where it writes, saves it and answers plain records built from it, under one process-wide lock:
callers are the domain loop and worker threads. Nothing here publishes; callers announce changes
through `open_state_events`."""

import os
import threading
import time
from typing import Any

from app.apps.code_zov.client_presentation import normalize_client_instance_id, normalize_client_role
from app.apps.code_zov.project_sidecar import ProjectSidecar
from app.libs.resolved_roots import relative_inside, resolve_path, resolved_root

JsonObject = dict[str, Any]

MAX_RECENTS = 12

OpenStateReason = ("file_open", "project_open", "project_open_with_file", "reconnect", "sidecar_replay", "no_file",
                   "recent_file_closed", "tracked_edit")

_OPEN_STATE_LOCK = threading.RLock()


def _now_ms() -> int:
    return int(time.time() * 1000)


# ------------------------------------------------------------------------------------ paths

def _resolve(path: str) -> str:
    return resolve_path(path)


def _normalize_path(path: str) -> str:
    try:
        return _resolve(path)
    except Exception:
        return path.strip() if isinstance(path, str) else str(path)


def _is_under_project(project_path: str, abs_path: str) -> bool:
    return _rel_to_project(project_path, abs_path) is not None


def _rel_to_project(project_path: str, abs_path: str) -> str | None:
    try:
        return relative_inside(resolved_root(project_path), _resolve(abs_path))
    except Exception:
        return None


def _is_regular_file(path: str) -> bool:
    try:
        return os.path.isfile(path)
    except (OSError, ValueError):
        return False


# ---------------------------------------------------------------------------------- records

def _recent_files_from_sidecar(sidecar: ProjectSidecar) -> list[JsonObject]:
    entries = sidecar.list_recent_files()
    if not isinstance(entries, list):
        raise TypeError("recent files must be a list")
    records: list[JsonObject] = []
    for entry in entries:
        if not isinstance(entry, dict):
            raise TypeError("a recent file must be an object")
        raw = entry.get("path")
        if not isinstance(raw, str) or not raw.strip():
            continue
        path = _normalize_path(raw)
        label = entry.get("label")
        if not isinstance(label, str) or not label:
            label = os.path.basename(path) or path
        records.append({
            "path": path,
            "label": label,
            "opened_at": entry.get("opened_at"),
            "exists": _is_regular_file(path),
            "scroll_line": entry.get("scroll_line"),
        })
    return records[:MAX_RECENTS]


def _valid_member_paths(project_path: str, sidecar: ProjectSidecar) -> list[str]:
    return [record["path"] for record in _recent_files_from_sidecar(sidecar)
            if record["exists"] and _is_under_project(project_path, record["path"])]


def _payload_from_sidecar(*, project_path: str, sidecar: ProjectSidecar, reason: str) -> JsonObject:
    project = _normalize_path(project_path)
    revision = sidecar.get_open_state_revision()
    if isinstance(revision, bool) or not isinstance(revision, int):
        raise TypeError("open-state revision must be an integer")
    return {
        "projectPath": project,
        "sidecarPath": str(ProjectSidecar.get_sidecar_path(project)),
        "openFile": None,
        "openFileRel": None,
        "openFileExists": False,
        "invalidOpenFile": None,
        "revision": revision,
        "reason": reason,
        "ts": _now_ms(),
        "recents": _recent_files_from_sidecar(sidecar),
    }


def _client_foreground_payload(*, project_path: str, sidecar: ProjectSidecar, client_instance_id: str,
                               reason: str) -> JsonObject:
    if not isinstance(client_instance_id, str):
        raise TypeError("client instance id must be text")
    entry = sidecar.get_client_foreground_entry(client_instance_id) or {}
    if not isinstance(entry, dict):
        raise TypeError("a foreground entry must be an object")
    raw = entry.get("path")
    candidate = _normalize_path(raw) if isinstance(raw, str) and raw else None
    exists = bool(candidate) and _is_under_project(project_path, candidate) and _is_regular_file(candidate)
    revision = entry.get("revision")
    return {
        "projectPath": project_path,
        "clientInstanceId": client_instance_id,
        "path": candidate if exists else None,
        "rel": _rel_to_project(project_path, candidate) if exists else None,
        "exists": exists,
        "revision": revision if isinstance(revision, int) and not isinstance(revision, bool) else 0,
        "seededFromLegacy": entry.get("seeded_from_legacy") is True,
        "clientRole": normalize_client_role(entry.get("client_role")),
        "reason": reason,
        "ts": _now_ms(),
    }


# ------------------------------------------------------------------------------- refusals

def _require_sidecar(project: str, required: bool) -> None:
    if required and not ProjectSidecar.sidecar_exists(project):
        raise FileNotFoundError("project_sidecar_missing")


def _require_inside(project: str, file: str) -> None:
    if not _is_under_project(project, file):
        raise PermissionError("outside_project")


def _require_file(file: str) -> None:
    if not _is_regular_file(file):
        raise FileNotFoundError("file_missing")


def _require_openable(project: str, file: str, require_existing_sidecar: bool) -> None:
    """The refusals of opening a document, in their order, before the lock is taken."""
    _require_sidecar(project, require_existing_sidecar)
    _require_inside(project, file)
    _require_file(file)


def _require_client_instance_id(value: Any) -> str:
    normalized = normalize_client_instance_id(value)
    if normalized is None:
        raise ValueError("invalid_client_instance_id")
    return normalized


def _loaded(project: str, *, reload: bool = True) -> ProjectSidecar:
    sidecar = ProjectSidecar.load_or_create(project)
    if reload:
        sidecar.reload()
    return sidecar


# ------------------------------------------------------------------------- project state

def read_sidecar_open_state(project_path: str, *, reason: str, reload_from_disk: bool = True,
                            require_existing_sidecar: bool = False) -> JsonObject:
    project = _normalize_path(project_path)
    _require_sidecar(project, require_existing_sidecar)
    with _OPEN_STATE_LOCK:
        sidecar = _loaded(project, reload=reload_from_disk)
        return _payload_from_sidecar(project_path=project, sidecar=sidecar, reason=reason)


def _change_project_state(project: str, reason: str, change) -> JsonObject:
    """One change of the project's open state, which advances its revision."""
    with _OPEN_STATE_LOCK:
        sidecar = _loaded(project)
        change(sidecar)
        sidecar.bump_open_state_revision()
        sidecar.save()
        return _payload_from_sidecar(project_path=project, sidecar=sidecar, reason=reason)


def write_sidecar_open_file(project_path: str, file_path: str, *, reason: str = "file_open",
                            require_existing_sidecar: bool = True) -> JsonObject:
    project, file = _normalize_path(project_path), _normalize_path(file_path)
    _require_openable(project, file, require_existing_sidecar)
    return _change_project_state(project, reason, lambda sidecar: sidecar.record_document_activity(file))


def clear_sidecar_open_file(project_path: str, *, reason: str = "no_file",
                            require_existing_sidecar: bool = True) -> JsonObject:
    project = _normalize_path(project_path)
    _require_sidecar(project, require_existing_sidecar)
    return _change_project_state(project, reason, lambda sidecar: sidecar.set_last_file(None))


def remove_sidecar_recent_file(project_path: str, file_path: str, *, reason: str = "recent_file_closed",
                               require_existing_sidecar: bool = True) -> tuple[bool, JsonObject, list[JsonObject]]:
    project, file = _normalize_path(project_path), _normalize_path(file_path)
    _require_sidecar(project, require_existing_sidecar)
    _require_inside(project, file)
    with _OPEN_STATE_LOCK:
        sidecar = _loaded(project)
        answer = sidecar.remove_recent_file(file)
        if not (isinstance(answer, tuple) and len(answer) == 2 and isinstance(answer[0], bool)
                and isinstance(answer[1], list)):
            raise TypeError("a removal answers a flag and a list")
        removed, client_ids = answer
        if removed:
            sidecar.bump_open_state_revision()
            sidecar.save()
        open_state = _payload_from_sidecar(project_path=project, sidecar=sidecar, reason=reason)
        foregrounds = [_client_foreground_payload(project_path=project, sidecar=sidecar, client_instance_id=client_id,
                                                  reason=reason) for client_id in client_ids]
        return removed, open_state, foregrounds


def clear_sidecar_recent_files(project_path: str, *, reason: str = "no_file",
                               require_existing_sidecar: bool = True) -> JsonObject:
    project = _normalize_path(project_path)
    _require_sidecar(project, require_existing_sidecar)
    return _change_project_state(project, reason, lambda sidecar: sidecar.clear_recent_files())


# ------------------------------------------------------------------------ window foregrounds

def _text_or_none(value: Any, what: str) -> str | None:
    if value is not None and not isinstance(value, str):
        raise TypeError(f"{what} must be text or null")
    return value


def read_client_foreground(project_path: str, client_instance_id: str, *, reason: str = "reconnect",
                           seed_if_missing: bool = True, client_role: str | None = None) -> JsonObject:
    project = _normalize_path(project_path)
    client_id = _require_client_instance_id(client_instance_id)
    with _OPEN_STATE_LOCK:
        sidecar = _loaded(project)
        entry = sidecar.get_client_foreground_entry(client_id)
        if entry is not None and not isinstance(entry, dict):
            raise TypeError("a foreground entry must be an object or null")
        admitted = _valid_member_paths(project, sidecar)
        current = _text_or_none(sidecar.get_client_foreground(client_id), "foreground")
        if entry is None and seed_if_missing:
            last = _text_or_none(sidecar.get_last_file(), "last file")
            legacy = bool(last) and last in admitted
            role = normalize_client_role(client_role)
            if role == "secondary":
                seed = None
            elif legacy:
                seed = last
            else:
                seed = admitted[0] if admitted else None
            sidecar.set_client_foreground(client_id, seed, client_role=role,
                                          seeded_from_legacy=legacy and role == "primary")
            if last is not None and role == "primary":
                sidecar.set_last_file(None)
            sidecar.save()
        elif entry is None:
            pass
        elif current is not None and current not in admitted:
            role = normalize_client_role(client_role if client_role is not None else entry.get("client_role"))
            replacement = admitted[0] if role == "primary" and admitted else None
            sidecar.set_client_foreground(client_id, replacement, client_role=role)
            sidecar.save()
        elif client_role is not None:
            role = normalize_client_role(client_role)
            if entry.get("client_role") != role:
                sidecar.set_client_foreground(client_id, current, client_role=role,
                                              seeded_from_legacy=entry.get("seeded_from_legacy") is True)
                sidecar.save()
        return _client_foreground_payload(project_path=project, sidecar=sidecar, client_instance_id=client_id,
                                          reason=reason)


def write_client_foreground(project_path: str, file_path: str | None, client_instance_id: str, *,
                            reason: str = "foreground_change", client_role: str | None = None) -> JsonObject:
    project = _normalize_path(project_path)
    client_id = _require_client_instance_id(client_instance_id)
    path = _normalize_path(file_path) if isinstance(file_path, str) and file_path else None
    with _OPEN_STATE_LOCK:
        sidecar = _loaded(project)
        if path is not None and path not in _valid_member_paths(project, sidecar):
            raise ValueError("foreground_document_not_admitted")
        sidecar.set_client_foreground(client_id, path, client_role=client_role)
        sidecar.set_last_file(None)
        sidecar.save()
        return _client_foreground_payload(project_path=project, sidecar=sidecar, client_instance_id=client_id,
                                          reason=reason)


def write_client_document_open(project_path: str, file_path: str, client_instance_id: str, *,
                               reason: str = "file_open",
                               require_existing_sidecar: bool = True) -> tuple[JsonObject, JsonObject]:
    project, file = _normalize_path(project_path), _normalize_path(file_path)
    client_id = _require_client_instance_id(client_instance_id)
    _require_openable(project, file, require_existing_sidecar)
    with _OPEN_STATE_LOCK:
        sidecar = _loaded(project)
        sidecar.record_document_activity(file)
        sidecar.bump_open_state_revision()
        sidecar.set_client_foreground(client_id, file)
        sidecar.set_last_file(None)
        sidecar.save()
        open_state = _payload_from_sidecar(project_path=project, sidecar=sidecar, reason=reason)
        foreground = _client_foreground_payload(project_path=project, sidecar=sidecar, client_instance_id=client_id,
                                                reason=reason)
        return open_state, foreground


def list_client_foregrounds(project_path: str, *, reason: str) -> list[JsonObject]:
    project = _normalize_path(project_path)
    with _OPEN_STATE_LOCK:
        sidecar = _loaded(project)
        entries = sidecar.list_client_foreground_entries()
        if not isinstance(entries, dict):
            raise TypeError("foreground entries must be an object")
        return [_client_foreground_payload(project_path=project, sidecar=sidecar, client_instance_id=client_id,
                                           reason=reason) for client_id in entries]
