"""Run profiles of one project: the records, reading and validating `.code_zov/run_profiles.json`,
and writing it. Nothing is cached: every call reads the file again."""

import json
import os
import re
import threading
import urllib.parse
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from app.apps.code_zov import persistence_io
from app.apps.code_zov.worker_services.event_bus import _normalize_project_root
from app.libs.durable_files import replace_project_file

CONFIG_DIR_NAME = ".code_zov"
CONFIG_FILE_NAME = "run_profiles.json"
KNOWN_RUNNERS = frozenset({"pagePreview", "node", "python", "custom"})
KNOWN_RUNNING_BEHAVIORS = frozenset({"just save", "relaunch"})
KNOWN_DRAFT_SAVE_MODES = frozenset({"included", "opened", "all", "none"})
DEFAULT_PAGE_PREVIEW_PROFILE_ID = "page-preview"
DEFAULT_PAGE_PREVIEW_URL = "http://127.0.0.1:3000/"
MAX_ADDITIONAL_PORTS = 8
ENV_NAME_RE = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")

# Held by every writer of the file, so that saves and read-change-write updates never interleave.
_config_lock = threading.RLock()

# The temporary file is made exclusively under this prefix; a fixed name could be a link a project holds.
_TEMPORARY_PREFIX = "." + CONFIG_FILE_NAME + "."
_PORT_TEXT_RE = re.compile(r"[+-]?[0-9]+(?:_[0-9]+)*")


@dataclass(frozen=True)
class RunProfileAdditionalPort:
    port: int
    label: str


@dataclass(frozen=True)
class RunProfile:
    profile_id: str
    runner: str
    entry: str
    include: tuple[str, ...]
    sidebar_url: str
    running_behavior: str
    exec_command: str
    cwd: str
    args: tuple[str, ...]
    env: dict[str, str]
    save_drafts: str
    show_save_warning: bool
    dev_tools: bool = False
    dev_runtime: bool = False
    port: int | None = None
    additional_ports: tuple[RunProfileAdditionalPort, ...] = field(default_factory=tuple)


def _project_root_path(project_root: str | os.PathLike) -> Path:
    return Path(_normalize_project_root(os.fspath(project_root)))


def run_profiles_config_path(project_root: str | os.PathLike) -> Path:
    return _project_root_path(project_root) / CONFIG_DIR_NAME / CONFIG_FILE_NAME


def _empty_config() -> dict[str, Any]:
    return {"version": 1, "profiles": []}


def _json_object(value: Any) -> dict[str, Any]:
    if not isinstance(value, dict):
        return {}
    return {key: item for key, item in value.items() if isinstance(key, str)}


def _text(value: Any) -> str:
    return value.strip() if isinstance(value, str) else ""


def _is_empty_value(value: Any) -> bool:
    return value is None or value is False or (isinstance(value, (int, float)) and not isinstance(value, bool)
                                               and value == 0) or value in ("", [], {})


def _first_set(data: dict[str, Any], first: str, second: str) -> Any:
    value = data.get(first)
    return data.get(second) if _is_empty_value(value) else value


def _first_present(data: dict[str, Any], first: str, second: str) -> Any:
    return data[first] if first in data else data.get(second)


def _is_single_profile_object(data: dict[str, Any]) -> bool:
    return bool(_text(_first_set(data, "profileId", "profile_id")))


def _string_tuple(value: Any) -> tuple[str, ...]:
    if isinstance(value, str):
        return (value,)
    if isinstance(value, list):
        return tuple(item.strip() for item in value if isinstance(item, str) and item.strip())
    return ()


def _bool_setting(value: Any, *, default: bool, field_name: str) -> bool:
    if value is None:
        return default
    if isinstance(value, bool):
        return value
    if isinstance(value, int) and value in (0, 1):
        return value == 1
    raise ValueError(f"{field_name} must be true, false, 1, or 0")


def _optional_port(value: Any, *, profile_id: str) -> int | None:
    if value is None or value == "":
        return None
    if isinstance(value, bool):
        raise ValueError(f"Run profile {profile_id} port must be an integer")
    port: int | None = None
    if isinstance(value, int):
        port = value
    elif isinstance(value, str) and _PORT_TEXT_RE.fullmatch(value.strip()):
        port = int(value.strip())
    if port is None or not 1 <= port <= 65535:
        raise ValueError(f"Run profile {profile_id} port must be between 1 and 65535")
    return port


def _additional_ports(value: Any, *, profile_id: str,
                      primary_port: int | None) -> tuple[RunProfileAdditionalPort, ...]:
    prefix = f"Run profile {profile_id} additionalPorts"
    if value is None:
        return ()
    if not isinstance(value, list):
        raise ValueError(f"{prefix} must be a list")
    if len(value) > MAX_ADDITIONAL_PORTS:
        raise ValueError(f"{prefix} supports at most {MAX_ADDITIONAL_PORTS} entries")
    if value and primary_port is None:
        raise ValueError(f"{prefix} requires a primary port")
    seen = {primary_port} if primary_port is not None else set()
    ports = []
    for index, entry in enumerate(value):
        if not isinstance(entry, dict) or not entry:
            raise ValueError(f"{prefix} entry {index} must be an object")
        port = _optional_port(entry.get("port"), profile_id=profile_id)
        if port is None:
            raise ValueError(f"{prefix} entry {index} requires port")
        label = _text(entry.get("label"))
        if not label:
            raise ValueError(f"{prefix} entry {index} requires label")
        if port in seen:
            raise ValueError(f"{prefix} contains duplicate port {port}")
        seen.add(port)
        ports.append(RunProfileAdditionalPort(port=port, label=label))
    return tuple(ports)


def _validate_routed_sidebar_url(*, profile_id: str, runner: str, sidebar_url: str, port: int | None,
                                 additional_ports: tuple[RunProfileAdditionalPort, ...]) -> None:
    prefix = f"Run profile {profile_id}"
    if port is None and not additional_ports:
        return
    if not sidebar_url:
        raise ValueError(f"{prefix} port requires sidebarUrl")
    try:
        parts = urllib.parse.urlsplit(sidebar_url)
        url_port = parts.port
    except ValueError as error:
        raise ValueError(f"{prefix} sidebarUrl is invalid: {error}") from None
    if parts.scheme.lower() != "http":
        raise ValueError(f"{prefix} routed sidebarUrl must use http://")
    if (parts.hostname or "").lower() not in ("127.0.0.1", "::1", "localhost"):
        raise ValueError(f"{prefix} routed sidebarUrl must use loopback")
    if parts.username or parts.password:
        raise ValueError(f"{prefix} routed sidebarUrl cannot include credentials")
    if url_port != port:
        raise ValueError(f"{prefix} sidebarUrl port must match port {port}")


def _env_map(value: Any, *, profile_id: str) -> dict[str, str]:
    prefix = f"Run profile {profile_id}"
    if value is None:
        return {}
    if not isinstance(value, dict):
        raise ValueError(f"{prefix} env must be an object")
    env: dict[str, str] = {}
    for name, item in value.items():
        if not isinstance(name, str) or not ENV_NAME_RE.fullmatch(name):
            raise ValueError(f"{prefix} has invalid env name '{name}'")
        if not isinstance(item, str):
            raise ValueError(f"{prefix} env value for '{name}' must be a string")
        if "\0" in item:
            raise ValueError(f"{prefix} env value for '{name}' contains NUL")
        env[name] = item
    return env


def _normalize_rel_pattern(value: str) -> str:
    pattern = value.strip().replace("\\", "/")
    while pattern.startswith("./"):
        pattern = pattern[2:]
    return pattern.lstrip("/")


def _profile_from_json(data: dict[str, Any], *, index: int) -> RunProfile:
    profile_id = _text(_first_set(data, "profileId", "profile_id"))
    if not profile_id:
        raise ValueError(f"Run profile at index {index} is missing profileId")
    prefix = f"Run profile {profile_id}"
    runner = _text(data.get("runner")) or "custom"
    if runner not in KNOWN_RUNNERS:
        raise ValueError(f"{prefix} has unknown runner '{runner}'")
    entry = _text(data.get("entry"))
    include = _string_tuple(data.get("include"))
    if not include and runner == "pagePreview" and entry:
        include = (entry,)
    if not include:
        raise ValueError(f"{prefix} must define include paths")
    running_behavior = "just save"
    if runner != "pagePreview":
        running_behavior = _text(_first_set(data, "runningBehavior", "running_behavior")) or "just save"
        if running_behavior not in KNOWN_RUNNING_BEHAVIORS:
            raise ValueError(f"{prefix} has unknown runningBehavior '{running_behavior}'")
    save_drafts = _text(_first_set(data, "saveDrafts", "save_drafts")) or "included"
    if save_drafts not in KNOWN_DRAFT_SAVE_MODES:
        raise ValueError(f"{prefix} has unknown saveDrafts '{save_drafts}'")
    show_save_warning = _bool_setting(_first_present(data, "showSaveWarning", "show_save_warning"), default=True,
                                      field_name=f"{prefix} showSaveWarning")
    dev_tools = _bool_setting(data.get("devTools"), default=False, field_name=f"{prefix} devTools")
    if runner == "pagePreview":
        sidebar_url, exec_command, cwd, args, env = DEFAULT_PAGE_PREVIEW_URL, "", "", (), {}
        dev_runtime, port, additional = False, None, ()
    else:
        dev_runtime = _bool_setting(_first_present(data, "devRuntime", "dev_runtime"), default=False,
                                    field_name=f"{prefix} devRuntime")
        sidebar_url = _text(_first_set(data, "sidebarUrl", "sidebar_url"))
        port = _optional_port(data.get("port"), profile_id=profile_id)
        additional = _additional_ports(_first_present(data, "additionalPorts", "additional_ports"),
                                       profile_id=profile_id, primary_port=port)
        _validate_routed_sidebar_url(profile_id=profile_id, runner=runner, sidebar_url=sidebar_url, port=port,
                                     additional_ports=additional)
        exec_command = _text(data.get("exec"))
        if not exec_command:
            raise ValueError(f"{prefix} must define exec")
        cwd = _text(data.get("cwd"))
        args = _string_tuple(data.get("args"))
        env = _env_map(data.get("env"), profile_id=profile_id)
    if not entry and runner == "pagePreview":
        entry = "index.html"
    patterns = tuple(_normalize_rel_pattern(item) for item in include if item.strip())
    return RunProfile(profile_id=profile_id, runner=runner, entry=entry, include=patterns, sidebar_url=sidebar_url,
                      running_behavior=running_behavior, exec_command=exec_command, cwd=cwd, args=args, env=env,
                      save_drafts=save_drafts, show_save_warning=show_save_warning, dev_tools=dev_tools,
                      dev_runtime=dev_runtime, port=port, additional_ports=additional)


def _fallback_show_save_warning(config: dict[str, Any]) -> bool:
    fallback = config.get("fallback")
    if fallback is None:
        return True
    if not isinstance(fallback, dict):
        raise ValueError("Run profile config field 'fallback' must be an object")
    return _bool_setting(fallback.get("showSaveWarning"), default=True,
                         field_name="Run profile fallback showSaveWarning")


def _config_object(decoded: Any) -> dict[str, Any]:
    if isinstance(decoded, dict):
        config = _json_object(decoded)
        if _is_single_profile_object(config):
            return {"version": 1, "profiles": [config]}
        if config.get("profiles") is None:
            config["profiles"] = []
        elif not isinstance(config["profiles"], list):
            raise ValueError("Run profile config field 'profiles' must be a list")
        _fallback_show_save_warning(config)
        return config
    if isinstance(decoded, list):
        return {"version": 1, "profiles": list(decoded)}
    raise ValueError("Run profile config must be an object or profile list")


def _profiles_from_config(config: dict[str, Any]) -> list[RunProfile]:
    profiles = config.get("profiles", [])
    if not isinstance(profiles, list):
        raise ValueError("Run profile config field 'profiles' must be a list")
    records: list[RunProfile] = []
    seen: set[str] = set()
    for index, element in enumerate(profiles):
        if not isinstance(element, dict):
            raise ValueError(f"Run profile at index {index} must be an object")
        record = _profile_from_json(_json_object(element), index=index)
        if record.profile_id in seen:
            raise ValueError(f"Duplicate run profile id '{record.profile_id}'")
        seen.add(record.profile_id)
        records.append(record)
    return records


def _read_run_profiles_config(project_root: str | os.PathLike) -> dict[str, Any]:
    path = run_profiles_config_path(project_root)
    if not os.path.lexists(path):
        return _empty_config()
    text = persistence_io.read_bytes(path).decode("utf-8")
    try:
        decoded = json.loads(text)
    except json.JSONDecodeError as error:
        raise ValueError(f"Invalid run profile JSON: {error}") from None
    return _config_object(decoded)


def load_run_profiles(project_root: str | os.PathLike) -> list[RunProfile]:
    return _profiles_from_config(_read_run_profiles_config(project_root))


def load_run_profiles_config(project_root: str | os.PathLike) -> dict[str, Any]:
    config = _read_run_profiles_config(project_root)
    _profiles_from_config(config)
    return config


def parse_run_profiles_config(decoded: Any) -> dict[str, Any]:
    config = _config_object(decoded)
    _profiles_from_config(config)
    return config


def parse_run_profiles_config_json(raw_text: str) -> dict[str, Any]:
    text = raw_text.strip()
    if not text:
        return _empty_config()
    return parse_run_profiles_config(json.loads(text))


def _config_text(data: dict[str, Any]) -> str:
    """The file's text of a configuration, as it is stored and as the editor shows it."""
    return json.dumps(data, indent=2, ensure_ascii=True) + "\n"


def _write_json(path: str | os.PathLike, data: dict[str, Any]) -> None:
    # A whole new file moved over the name: readers on other threads never see half a write, a
    # crash keeps the old file, and a link at the name is replaced rather than written through. A
    # file of the project: whoever shares the checkout reads it.
    payload = _config_text(data).encode("utf-8")
    replace_project_file(path, payload, _TEMPORARY_PREFIX)


def _ensure_config_dir(path: Path) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)


def save_run_profiles_config(project_root: str | os.PathLike, raw_text: str) -> dict[str, Any]:
    root = _project_root_path(project_root)
    config = parse_run_profiles_config_json(raw_text)
    path = run_profiles_config_path(root)
    with _config_lock:
        _ensure_config_dir(path)
        _write_json(path, config)
    return config
