"""Installing and removing user extensions through code-server's own command line, then rescanning
so that the registry and the gate follow what code-server did. Only a package file the user handed
over reaches the command line, and only when everything it would fetch besides is installed."""

import os
import signal
import subprocess
import zipfile
from pathlib import Path
from typing import Any

from app.apps.code_zov.code_server_identity import CodeServerInstallation
from app.apps.code_zov.extension_registry import installation, paths
from app.apps.code_zov.extension_registry.registry_file import REGISTRY_LOCK, load_registry, scan_and_rebuild
from app.apps.code_zov.extension_registry.scan import _scan_user_extensions
from app.apps.code_zov.extension_registry.settings_gate import rebuild_settings_gate
from app.apps.code_zov.extension_registry.values import (JsonObject, Registry, _entry_string, _extension_map,
                                                           _json_object_from_text, _registry_extension_count,
                                                           _registry_slot_count, _str_list)

INSTALL_TIMEOUT_S = 120.0
UNINSTALL_TIMEOUT_S = 60.0
MAX_VSIX_MANIFEST_BYTES = 1024 * 1024
VSIX_SUFFIX = ".vsix"


def _require_code_server_installation() -> CodeServerInstallation:
    found = installation.resolve_code_server_installation()
    if found is None:
        raise RuntimeError("ZOV's managed Code Server is not installed. Select Code Server in Languages & Extensions "
                           "first.")
    return found


def _run_command(action: str, arguments: list[str], current: CodeServerInstallation, timeout: float) -> None:
    """Runs the command line in a session of its own: at the time limit its whole group is killed,
    so the call returns even while something it started still holds the output pipes."""
    paths.say(f"{action}ing: {' '.join(arguments)}")
    child = subprocess.Popen(arguments, env=installation._code_server_subprocess_env(current), stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        stdout, stderr = child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        _kill_group(child)
        raise TimeoutError(f"code-server {action} timed out after {timeout:g}s") from None
    except BaseException:
        _kill_group(child)
        raise
    if child.returncode != 0:
        detail = stderr.strip() or stdout.strip()
        raise RuntimeError(f"code-server {action} failed (rc={child.returncode}): {detail}")
    paths.say(f"{action} stdout: {stdout.strip()}")


def _kill_group(child: subprocess.Popen) -> None:
    try:
        os.killpg(child.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    for stream in (child.stdout, child.stderr):
        if stream is not None:
            stream.close()
    child.wait()


def _command(switch: str, argument: str, current: CodeServerInstallation) -> list[str]:
    return [str(current.executable), switch, argument, "--user-data-dir", str(paths._CODE_SERVER_DATA_DIR),
            "--extensions-dir", str(paths._EXTENSIONS_DIR)]


def _is_package_path(spec: str) -> bool:
    return os.path.isabs(spec) and spec.endswith(VSIX_SUFFIX) and os.path.isfile(spec) and os.path.realpath(spec) == spec


def _run_code_server_extension_install(extension_spec: str) -> None:
    # An id or a URL would make code-server fetch code from its gallery.
    if not _is_package_path(extension_spec):
        raise ValueError(f"Not a .vsix file: {extension_spec}")
    current = _require_code_server_installation()
    _run_command("install", [*_command("--install-extension", extension_spec, current), "--force"], current,
                 INSTALL_TIMEOUT_S)


def _post_install_result(*, expected_ext_id: str | None = None, vsix_stem: str | None = None) -> JsonObject:
    with REGISTRY_LOCK:
        registry = scan_and_rebuild()
        rebuild_settings_gate(registry)
    scanned = list(_scan_user_extensions())
    extensions = _extension_map(registry.get("extensions"))
    pick: JsonObject | None = None
    if expected_ext_id:
        wanted = expected_ext_id.lower()
        pick = next((entry for ext_id, entry in extensions.items()
                     if ext_id.lower() == wanted and _entry_string(entry, "source") == "user"), None)
        if pick is None:
            raise RuntimeError(f"code-server reported success but {expected_ext_id} was not installed")
    else:
        stem = (vsix_stem or "").lower()
        for ext_id in scanned:
            entry = extensions.get(ext_id)
            if entry is None or _entry_string(entry, "source") != "user":
                continue
            pick = entry
            if stem and stem in _entry_string(entry, "path").lower():
                break
    return {"ok": True, "extension": pick, "registry_summary": _summary(registry)}


def _summary(registry: Registry) -> JsonObject:
    return {"total_extensions": _registry_extension_count(registry), "total_slots": _registry_slot_count(registry)}


def _package_manifest(vsix_path: str) -> dict[str, Any]:
    try:
        with zipfile.ZipFile(vsix_path) as package:
            info = package.getinfo("extension/package.json")
            if info.file_size > MAX_VSIX_MANIFEST_BYTES:
                raise ValueError(f"Not a valid .vsix package (manifest too large): {vsix_path}")
            with package.open(info) as member:
                payload = member.read(MAX_VSIX_MANIFEST_BYTES + 1)
    except (zipfile.BadZipFile, KeyError, OSError, EOFError) as error:
        raise ValueError(f"Not a valid .vsix package: {vsix_path}") from error
    if len(payload) > MAX_VSIX_MANIFEST_BYTES:
        raise ValueError(f"Not a valid .vsix package (manifest too large): {vsix_path}")
    try:
        manifest = _json_object_from_text(payload.decode("utf-8"))
    except UnicodeDecodeError:
        manifest = None
    if manifest is None:
        raise ValueError(f"Not a valid .vsix package: {vsix_path}")
    return manifest


def _refuse_missing_dependencies(vsix_path: str) -> None:
    """code-server would fetch a package's dependencies and pack members from its gallery: only
    packages whose dependencies are all installed may go to it."""
    manifest = _package_manifest(vsix_path)
    wanted = _str_list(manifest.get("extensionDependencies")) + _str_list(manifest.get("extensionPack"))
    installed = {ext_id.lower() for ext_id in _extension_map(load_registry().get("extensions"))}
    installed.update(ext_id.lower() for ext_id in _scan_user_extensions())
    missing = list(dict.fromkeys(ext_id for ext_id in wanted if ext_id.lower() not in installed))
    if missing:
        raise ValueError(f"Extensions this package needs are not installed: {', '.join(missing)}")


def install_extension(vsix_path: str, *, expected_ext_id: str | None = None) -> JsonObject:
    path = Path(vsix_path)
    if not path.is_file():
        raise FileNotFoundError(f"VSIX file not found: {vsix_path}")
    if not path.name.endswith(VSIX_SUFFIX):
        raise ValueError(f"Not a .vsix file: {vsix_path}")
    resolved = os.path.realpath(path)
    _refuse_missing_dependencies(resolved)
    _run_code_server_extension_install(resolved)
    return _post_install_result(expected_ext_id=expected_ext_id, vsix_stem=path.name[:-len(VSIX_SUFFIX)])


def uninstall_extension(ext_id: str) -> JsonObject:
    entry = _extension_map(load_registry().get("extensions")).get(ext_id)
    if not entry:
        raise ValueError(f"Extension not found: {ext_id}")
    if _entry_string(entry, "source") == "builtin":
        raise ValueError(f"Cannot uninstall builtin extension: {ext_id}. Use toggle instead.")
    current = _require_code_server_installation()
    _run_command("uninstall", _command("--uninstall-extension", ext_id, current), current, UNINSTALL_TIMEOUT_S)
    with REGISTRY_LOCK:
        registry = scan_and_rebuild()
        rebuild_settings_gate(registry)
    return {"ok": True, "uninstalled_id": ext_id, "registry_summary": _summary(registry)}
