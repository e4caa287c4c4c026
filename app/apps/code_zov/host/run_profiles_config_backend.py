"""The run profile editor's requests: the active project's run_profiles.json as editable text with
its profiles and the editor's form, and saving the edited text."""

import os
from typing import Any

from app.apps.code_zov.host.runner_profiles_backend.surfaces import refresh_run_profile_state
from app.apps.code_zov.run_profile_state import _active_project
from app.apps.code_zov.runner_profiles import (DEFAULT_PAGE_PREVIEW_URL, MAX_ADDITIONAL_PORTS,
                                               load_run_profiles_config, run_profiles_config_path,
                                               save_run_profiles_config)
from app.apps.code_zov.runner_profiles.model import _config_text

_NOT_PAGE_PREVIEW = {"field": "runner", "notEquals": "pagePreview"}
_PAGE_PREVIEW = {"field": "runner", "equals": "pagePreview"}


def _failure(message: str) -> dict[str, Any]:
    return {"ok": False, "error": message}


def _read_raw_json(path) -> str:
    try:
        with open(path, encoding="utf-8", newline=None) as file:
            return file.read()
    except OSError:
        return ""



def _empty_config() -> dict[str, Any]:
    return {"version": 1, "profiles": []}


def _profiles(config: dict[str, Any]) -> list[Any]:
    profiles = config.get("profiles")
    if not isinstance(profiles, list):
        return []
    prepared = []
    for element in profiles:
        if isinstance(element, dict):
            element = dict(element)
            for key, default in (("saveDrafts", "included"), ("showSaveWarning", True), ("devRuntime", False)):
                element.setdefault(key, default)
        prepared.append(element)
    return prepared


def _option(value: str, label: str) -> dict[str, str]:
    return {"value": value, "label": label}


def _field(key: str, label: str, kind: str, *, description: str = "", placeholder: str = "",
           required: bool = False, rows: int | None = None, options: list[dict[str, str]] | None = None,
           secondary_placeholder: str = "", max_items: int | None = None,
           visible_when: dict[str, str] | None = None) -> dict[str, Any]:
    field: dict[str, Any] = {"key": key, "label": label, "kind": kind, "description": description,
                             "placeholder": placeholder, "required": required}
    if rows is not None:
        field["rows"] = rows
    if options is not None:
        field["options"] = options
    if secondary_placeholder:
        field["secondaryPlaceholder"] = secondary_placeholder
    if max_items is not None:
        field["maxItems"] = max_items
    if visible_when is not None:
        field["visibleWhen"] = dict(visible_when)
    return field


def _run_profile_contract() -> dict[str, Any]:
    return {"fields": [
        _field("profileId", "Profile ID", "text", placeholder="page-preview", required=True),
        _field("runner", "Runner", "select", required=True, options=[
            _option("pagePreview", "Page Preview"), _option("node", "Node"), _option("python", "Python"),
            _option("custom", "Custom")]),
        _field("include", "Included Files", "stringList", required=True, placeholder="index.html\nsrc/**", rows=7,
               description="One project-relative path or glob per line. Clicking Play on any included file uses "
                           "this profile."),
        _field("saveDrafts", "Draft Save Policy", "select", options=[
            _option("included", "Save included drafts"), _option("opened", "Save opened drafts"),
            _option("all", "Save all drafts"), _option("none", "Do not save drafts")],
            description="Select which unsaved drafts are written before this profile runs."),
        _field("showSaveWarning", "Show save warning before Run", "checkbox",
               description="Uncheck to run this profile without the confirmation dialog."),
        _field("devTools", "Enable native developer tools for Sidebar URL", "checkbox",
               description="Expose this profile's Sidebar URL as a selectable GeckoView Inspector target."),
        _field("exec", "Exec", "text", placeholder="server.js", visible_when=_NOT_PAGE_PREVIEW,
               description="Required for node/python/custom. Ignored for Page Preview."),
        _field("entry", "Entry", "text", placeholder="index.html", visible_when=_PAGE_PREVIEW,
               description="Used by Page Preview. Ignored for node/python/custom."),
        _field("args", "Args", "stringList", placeholder="--port\n3000", rows=4, visible_when=_NOT_PAGE_PREVIEW,
               description="One process argument per line."),
        _field("cwd", "Working Directory", "text", placeholder=".", visible_when=_NOT_PAGE_PREVIEW,
               description="Optional project-relative working directory for node/python/custom profiles."),
        _field("env", "Environment", "jsonTextmate", placeholder='{ "PORT": "3000" }', rows=5,
               visible_when=_NOT_PAGE_PREVIEW,
               description="JSON object of environment variables. Keys must be valid shell environment names."),
        _field("sidebarUrl", "Sidebar URL", "text", placeholder=DEFAULT_PAGE_PREVIEW_URL,
               visible_when=_NOT_PAGE_PREVIEW,
               description="Optional URL opened in a sidebar slot. Page Preview defaults to port 3000."),
        _field("port", "Preferred Client Port", "number", placeholder="3000", visible_when=_NOT_PAGE_PREVIEW,
               description="Optional for node/python/custom profiles with a loopback HTTP Sidebar URL. Native remote "
                           "clients bind this port locally and tunnel it to the runner. Not used by Page Preview."),
        _field("additionalPorts", "Additional Service Ports", "labeledPortList", placeholder="5173",
               secondary_placeholder="Vite / HMR", max_items=MAX_ADDITIONAL_PORTS, visible_when=_NOT_PAGE_PREVIEW,
               description="Optional auxiliary services such as Vite/HMR. Native remote clients relay each declared "
                           "port alongside the primary Sidebar URL port. Vite commonly uses port 5173; "
                           "middleware-based setups may additionally use port 24678 for HMR. Declare every port "
                           "reported by the development runtime."),
        _field("devRuntime", "Enable development runtime for Sidebar URL", "checkbox", visible_when=_NOT_PAGE_PREVIEW,
               description="Refresh after included files are saved and, in native clients, enable console "
                           "inspection plus no-cache HTTP handling. Page Preview provides this behavior "
                           "automatically."),
        _field("runningBehavior", "When Already Running", "select", visible_when=_NOT_PAGE_PREVIEW,
               options=[_option("just save", "Just save"), _option("relaunch", "Relaunch")]),
    ]}


def _reply(config_path, *, exists: bool, raw_json: str, config: dict[str, Any], validation_error: str) -> dict:
    return {"ok": True, "data": {"configPath": str(config_path), "exists": exists, "rawJson": raw_json,
                                 "profiles": _profiles(config), "validationError": validation_error,
                                 "profileContract": _run_profile_contract()}}


async def handle_host_run_profiles_get_request(data: dict[str, Any], *, source_name: str) -> dict[str, Any]:
    project_root = _active_project()
    if not project_root:
        return _failure("No active project selected")
    config_path = run_profiles_config_path(project_root)
    exists = os.path.lexists(config_path)
    raw_json = _read_raw_json(config_path) if exists else _config_text(_empty_config())
    validation_error, config = "", _empty_config()
    try:
        config = load_run_profiles_config(project_root)
        raw_json = _config_text(config)
    except Exception as error:
        validation_error, config = str(error), _empty_config()
    return _reply(config_path, exists=exists, raw_json=raw_json, config=config, validation_error=validation_error)


async def handle_host_run_profiles_save_request(data: dict[str, Any], *, source_name: str) -> dict[str, Any]:
    project_root = _active_project()
    if not project_root:
        return _failure("No active project selected")
    raw_json = data.get("rawJson") if isinstance(data, dict) else None
    if not isinstance(raw_json, str):
        return _failure("Run profile save requires rawJson")
    try:
        config = save_run_profiles_config(project_root, raw_json)
    except Exception as error:
        return _failure(f"Invalid run profile config: {error}")
    config_path = run_profiles_config_path(project_root)
    await refresh_run_profile_state(source="run_profiles_config_saved", force=True)
    return _reply(config_path, exists=True, raw_json=_config_text(config), config=config, validation_error="")
