"""The save-warning setting (per profile, and the fallback for files no profile owns) and the
default Page Preview profile."""

import json
import os
from pathlib import Path
from typing import Any

from app.apps.code_zov import persistence_io
from app.apps.code_zov.runner_profiles.matching import _relative_posix
from app.apps.code_zov.runner_profiles.model import (DEFAULT_PAGE_PREVIEW_PROFILE_ID, DEFAULT_PAGE_PREVIEW_URL,
                                                     _config_lock, _config_object, _ensure_config_dir,
                                                     _fallback_show_save_warning, _first_set, _json_object,
                                                     _project_root_path, _text, _write_json,
                                                     load_run_profiles_config, parse_run_profiles_config,
                                                     run_profiles_config_path)

_DEFAULT_INCLUDE = ("index.html", "*.html", "*.htm", "*.css", "*.scss", "*.sass", "*.less", "*.js", "*.mjs",
                    "*.ts", "*.jsx", "*.tsx", "*.json", "src/**", "public/**", "assets/**")


def _stored_profile_id(element: Any) -> str:
    return _text(_first_set(element, "profileId", "profile_id")) if isinstance(element, dict) else ""


def fallback_show_save_warning(project_root: str | os.PathLike) -> bool:
    return _fallback_show_save_warning(load_run_profiles_config(project_root))


def set_run_save_warning(project_root: str | os.PathLike, *, profile_id: str | None,
                         enabled: bool) -> dict[str, Any]:
    root = _project_root_path(project_root)
    path = run_profiles_config_path(root)
    with _config_lock:
        config = load_run_profiles_config(root)
        if isinstance(profile_id, str) and profile_id:
            element = next((item for item in config["profiles"] if _stored_profile_id(item) == profile_id), None)
            if element is None:
                raise ValueError(f"Run profile '{profile_id}' no longer exists")
            element["showSaveWarning"] = enabled
        else:
            fallback = _json_object(config.get("fallback"))
            fallback["showSaveWarning"] = enabled
            config["fallback"] = fallback
        normalized = parse_run_profiles_config(config)
        _ensure_config_dir(path)
        _write_json(path, normalized)
        return normalized


def _unique_strings(values: list[str]) -> list[str]:
    return list(dict.fromkeys(values))


def _default_entry_for(root: Path, current_file: str | os.PathLike | None) -> str:
    if current_file is None:
        return "index.html"
    try:
        relative = _relative_posix(os.path.expanduser(os.fspath(current_file)), root)
    except ValueError:
        relative = ""
    name = relative.rsplit("/", 1)[-1]
    dot = name.rfind(".")
    extension = name[dot:].lower() if dot > 0 else ""
    if relative and relative != "." and extension in (".htm", ".html"):
        return relative
    return "index.html"


def _default_page_preview_profile(entry: str) -> dict[str, Any]:
    return {"profileId": DEFAULT_PAGE_PREVIEW_PROFILE_ID, "runner": "pagePreview", "entry": entry,
            "include": _unique_strings([entry, *_DEFAULT_INCLUDE]), "sidebarUrl": DEFAULT_PAGE_PREVIEW_URL,
            "runningBehavior": "just save", "saveDrafts": "included", "showSaveWarning": True, "devTools": False}


def install_default_page_preview_profile(project_root: str | os.PathLike, *,
                                         current_file: str | os.PathLike | None = None) -> dict[str, Any]:
    root = _project_root_path(project_root)
    path = run_profiles_config_path(root)
    _ensure_config_dir(path)
    entry = _default_entry_for(root, current_file)
    profile = _default_page_preview_profile(entry)
    # Under the writers' lock, so that a save between this read and write is never lost.
    with _config_lock:
        if os.path.lexists(path):
            config = _config_object(json.loads(persistence_io.read_bytes(path).decode("utf-8")))
        else:
            config = {"version": 1, "profiles": []}
        profiles = list(config["profiles"])
        created = not any(_stored_profile_id(item) == DEFAULT_PAGE_PREVIEW_PROFILE_ID for item in profiles)
        if created:
            profiles.append(profile)
            config["profiles"] = profiles
            _write_json(path, config)
    return {"profileId": DEFAULT_PAGE_PREVIEW_PROFILE_ID, "profilePath": str(path), "entry": entry,
            "created": created, "updated": created}
