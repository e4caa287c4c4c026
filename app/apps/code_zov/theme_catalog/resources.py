"""Theme files contributed by extensions: whether one may be read at all (an active extension
strictly below one of the extension roots, a `.json` file inside its folder), its include chain
merged into one document, and the document served for an extension theme's address."""

import os
import posixpath
from pathlib import Path
from typing import Any

from app.apps.code_zov.code_server_identity import PINNED_CODE_SERVER_VERSION, zov_managed_code_server_root
from app.apps.code_zov.code_zov_paths import code_zov_paths
from app.apps.code_zov.extension_registry import load_registry
from app.apps.code_zov.extension_registry.values import path_within, read_bytes_limited
from app.apps.code_zov.theme_catalog.jsonc import _parse_jsonc, _record, _records, _string

MAX_INCLUDE_CHAIN = 16
MAX_THEME_FILE_BYTES = 8 * 1024 * 1024


def _extension_roots() -> list[Path]:
    managed = zov_managed_code_server_root() / PINNED_CODE_SERVER_VERSION / "lib"
    return [code_zov_paths().code_server_extensions_dir,
            managed / "code-server" / "lib" / "vscode" / "extensions",
            managed / f"code-server-{PINNED_CODE_SERVER_VERSION}" / "lib" / "vscode" / "extensions"]


def _canonical(path: str | os.PathLike) -> str:
    return os.path.realpath(os.path.abspath(path))


def _is_json_name(path: str) -> bool:
    return os.path.splitext(path)[1].lower() == ".json"


def _theme_resource(extension: dict[str, Any], relative_path: str) -> str | None:
    folder = extension.get("path")
    if not isinstance(folder, str) or extension.get("active") is not True:
        return None
    root = _canonical(folder)
    if not any(root != base and path_within(root, base) for base in map(_canonical, _extension_roots())):
        return None
    if os.path.isabs(relative_path) or not _is_json_name(relative_path):
        return None
    resolved = _canonical(os.path.join(root, relative_path))
    return resolved if path_within(resolved, root) and os.path.isfile(resolved) else None


def _truthy(value: Any) -> bool:
    return value is not None and value is not False and value != 0 and value not in ("", [], {})


def _shape_refused(raw: dict[str, Any]) -> bool:
    include = raw.get("include")
    return ("settings" in raw or isinstance(raw.get("tokenColors"), str)
            or raw.get("semanticTokenColors", None) is not None and not isinstance(raw["semanticTokenColors"], dict)
            or "colors" in raw and not isinstance(raw["colors"], dict)
            or raw.get("tokenColors", None) is not None and not isinstance(raw["tokenColors"], list)
            or include is not None and (not isinstance(include, str) or not include or os.path.isabs(include)))


def _merge(parent: dict[str, Any], raw: dict[str, Any]) -> dict[str, Any]:
    colors = {**_record(parent.get("colors")), **_record(raw.get("colors"))}
    semantic = _record(parent.get("semanticTokenColors"))
    for key, value in _record(raw.get("semanticTokenColors")).items():
        semantic.pop(key, None)
        semantic[key] = value
    rules = [*_list(parent.get("tokenColors")), *_list(raw.get("tokenColors"))]
    result = {**parent, **raw, "colors": colors, "semanticTokenColors": semantic, "tokenColors": rules}
    result["semanticHighlighting"] = _truthy(parent.get("semanticHighlighting")) or _truthy(
        raw.get("semanticHighlighting"))
    result.pop("include", None)
    return result


def _list(value: Any) -> list:
    return value if isinstance(value, list) else []


def _resolve_theme(extension: dict[str, Any], relative_path: str) -> dict[str, Any] | None:
    folder = extension.get("path")
    if not isinstance(folder, str):
        return None
    root = _canonical(folder)
    visited: set[str] = set()
    start = _theme_resource(extension, relative_path)
    if start is None:
        return None

    def visit(path: str) -> dict[str, Any] | None:
        real = _canonical(path)
        if (real in visited or len(visited) >= MAX_INCLUDE_CHAIN or not path_within(real, root)
                or not _is_json_name(real) or not os.path.isfile(real)):
            return None
        visited.add(real)
        try:
            text = read_bytes_limited(real, MAX_THEME_FILE_BYTES).decode("utf-8")
        except OSError:
            return None
        raw = _parse_jsonc(text)
        if not raw or _shape_refused(raw):
            return None
        include = raw.get("include")
        parent = visit(os.path.join(os.path.dirname(real), include)) if isinstance(include, str) else {}
        return None if parent is None else _merge(parent, raw)

    return visit(start)


def _extension_theme_id(ext_id: str, label: str) -> str:
    slug = label.lower().replace(" ", "-").replace("(", "").replace(")", "")
    return f"ext:{ext_id}:{slug}"


def _normalised(path: str) -> str:
    parts = [part for part in path.split("/") if part not in ("", ".")]
    return "/".join(parts) if parts else "."


def _folder_name(path: str) -> str:
    return posixpath.basename(path.rstrip("/"))


def load_extension_theme(ext_dir: str, relative_path: str) -> dict[str, Any] | None:
    extensions = _record(_record(load_registry()).get("extensions"))
    for value in extensions.values():
        entry = _record(value)
        folder = entry.get("path")
        if not isinstance(folder, str) or _folder_name(folder) != ext_dir:
            continue
        for record in _records(entry.get("themes")):
            path = record.get("path")
            if not isinstance(path, str) or _normalised(path) != relative_path:
                continue
            theme = _resolve_theme(entry, path)
            if theme is None:
                return None
            theme["uiTheme"] = _string(record.get("uiTheme"), "vs-dark")
            return theme
    return None
