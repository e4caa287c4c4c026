"""The apps the server can launch, read from the same app roots and with the same rules as
zov-server's own registry, so that a launcher built on it offers exactly those apps."""

import json
import os
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from app import zov_paths
from app.zov_paths import resolve_zov_paths

MAX_MANIFEST_BYTES = 16 * 1024 * 1024
PACKAGE_APPS_DIR = Path(zov_paths.__file__).resolve().parent / "apps"


def _root_kind(index: int) -> str:
    if index == 0:
        return "builtin"
    if index == 1:
        return "user_local"
    return f"extra_{index}"


def default_app_roots(environ: dict[str, str] | None = None) -> list[tuple[str, Path | str]]:
    """`ZOV_SERVER_APP_ROOTS` (colon-separated) when set, else the package's apps and the data
    home's; kinds by position as the server gives them."""
    env = os.environ if environ is None else environ
    value = env.get("ZOV_SERVER_APP_ROOTS")
    if value is not None:
        # an empty entry names no directory (not the current one)
        paths: list[Path | str] = [Path(part) if part else "" for part in value.split(":")]
    else:
        paths = [PACKAGE_APPS_DIR, resolve_zov_paths(env).data_home / "apps"]
    return [(_root_kind(index), path) for index, path in enumerate(paths)]


def _trimmed(raw: dict[str, Any], key: str) -> str | None:
    value = raw.get(key)
    return value.strip() if isinstance(value, str) else None


def _canonical(path: Path) -> Path:
    try:
        return path.resolve(strict=True)
    except OSError:
        return path


@dataclass
class AppManifest:
    id: str
    dir_name: str
    root_dir: Path
    source_kind: str
    name: str = ""
    description: str = ""
    icon_src: str = ""
    icon_text: str = ""
    icon_emoji: str = ""
    enabled: bool = True
    raw: dict[str, Any] = field(default_factory=dict)
    errors: list[str] = field(default_factory=list)

    def to_payload(self) -> dict[str, Any]:
        """The manifest object, with the identity and display fields as the server reads them."""
        sidebar_state = self.raw.get("sidebar_state")
        payload: dict[str, Any] = {
            **self.raw,
            "id": self.id,
            "name": self.name,
            "description": self.description,
            "_dir": self.dir_name,
            "asset_base_url": "/apps/by-id/" + self.id,
            "icon_src": self.icon_src,
            "icon_text": self.icon_text,
            "icon_emoji": self.icon_emoji,
            "enabled": self.enabled,
            "source_kind": self.source_kind,
            "root_dir": str(self.root_dir),
            "sidebar_state": sidebar_state if isinstance(sidebar_state, dict) else None,
        }
        if self.errors:
            payload["__service_errors__"] = list(self.errors)
        return payload


def _read_manifest_object(path: Path) -> dict[str, Any]:
    with open(path, "rb") as file:
        data = file.read(MAX_MANIFEST_BYTES + 1)
    if len(data) > MAX_MANIFEST_BYTES:
        raise ValueError(f"manifest load failed: {path}")
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as error:
        raise ValueError(f"manifest load failed: {path}") from error
    try:
        value = json.loads(text)
    except ValueError as error:
        raise ValueError(f"manifest parse failed: {path}: {error}") from error
    if not isinstance(value, dict):
        raise ValueError("manifest root must be a JSON object")
    return value


def _parse_manifest(directory: Path, dir_name: str, kind: str) -> AppManifest:
    try:
        raw = _read_manifest_object(directory / "manifest.json")
        app_id = _trimmed(raw, "id") or dir_name
        readiness = raw.get("readiness_support")
        if readiness is not None and not isinstance(readiness, bool) and readiness != "pipe":
            raise ValueError('readiness_support must be a boolean or "pipe"')
        name = _trimmed(raw, "name")
        enabled = raw.get("enabled")
        return AppManifest(
            id=app_id, dir_name=dir_name, root_dir=_canonical(directory), source_kind=kind,
            name=app_id if name is None else name, description=_trimmed(raw, "description") or "",
            icon_src=_trimmed(raw, "icon_src") or "", icon_text=_trimmed(raw, "icon_text") or "",
            icon_emoji=_trimmed(raw, "icon_emoji") or "",
            enabled=enabled if isinstance(enabled, bool) else True, raw=raw)
    except (OSError, ValueError) as error:
        # The server lists an unreadable manifest under its directory's name, with the error.
        return AppManifest(id=dir_name, dir_name=dir_name, root_dir=_canonical(directory), source_kind=kind,
                           name=dir_name, errors=[f"manifest load failed: {error}"])


def _directories(root: Path) -> list[tuple[bytes, Path]]:
    try:
        entries = list(os.scandir(root))
    except OSError:
        return []
    found = []
    for entry in entries:
        try:
            if entry.is_dir():
                found.append((os.fsencode(entry.name), Path(entry.path)))
        except OSError:
            continue
    found.sort(key=lambda item: item[0])
    return found


class AppRegistry:
    def __init__(self, *, roots: list[tuple[str, Path | str]] | None = None) -> None:
        self.roots = default_app_roots() if roots is None else list(roots)
        self.apps: list[AppManifest] = []

    def reload(self) -> list[AppManifest]:
        apps: list[AppManifest] = []
        seen: set[str] = set()
        for kind, root in self.roots:
            if not os.fspath(root):
                continue
            for raw_name, directory in _directories(Path(root)):
                try:
                    name = raw_name.decode("utf-8")
                except UnicodeDecodeError:
                    name = ""
                if name.startswith("_") or not (directory / "manifest.json").exists():
                    continue
                app = _parse_manifest(directory, name, kind)
                if app.id in seen:
                    continue
                seen.add(app.id)
                apps.append(app)
        apps.sort(key=lambda app: (app.name.lower(), app.id.lower()))
        self.apps = apps
        return list(apps)
