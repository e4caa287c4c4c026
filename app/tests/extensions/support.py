"""A stand-in for the managed code-server's layout under a temporary data home: the launcher, the
built-in extensions of its editor distribution and the user extensions folder with its
`extensions.json`, plus the registry's paths pointed at it."""

import json
import zipfile
from pathlib import Path

import pytest

from app import zov_paths
from app.apps.code_zov.code_zov_paths import code_zov_paths
from app.apps.code_zov.extension_registry import paths
from app.tests.boot_snapshot.support import install_fake_launcher
from app.tests.worker_core.support import home_env

VERSION = "4.130.0"


class Layout:
    def __init__(self, tmp_path: Path) -> None:
        self.tmp_path = tmp_path
        self.version_root = tmp_path / "data" / "code_server" / VERSION
        self.launcher = self.version_root / "bin" / "code-server"
        self.vscode_root = self.version_root / "lib" / f"code-server-{VERSION}" / "lib" / "vscode"
        self.builtin_dir = self.vscode_root / "extensions"
        app_paths = code_zov_paths()
        self.extensions_dir = app_paths.code_server_extensions_dir
        self.registry_path = app_paths.code_server_registry_path
        self.settings_path = app_paths.code_server_user_settings_path

    def calls(self) -> list[list[str]]:
        """The argument lists the stand-in launcher's extension switches were called with."""
        record = self.launcher.parent / "calls.jsonl"
        return [json.loads(line) for line in record.read_text().splitlines()] if record.exists() else []

    def builtin(self, folder: str, manifest: dict | str, *, nls: dict | str | None = None,
                files: dict[str, str] | None = None) -> Path:
        return write_extension(self.builtin_dir / folder, manifest, nls=nls, files=files)

    def user(self, ext_id: str, version: str | None = "1.0.0", manifest: dict | None = None, *,
             files: dict[str, str] | None = None, element: dict | None = None) -> Path:
        """Installs a user extension the way code-server does: its folder and its element in
        `extensions.json` (appended, or replacing the one of the same id)."""
        folder = self.extensions_dir / f"{ext_id}-{version}"
        if manifest is not None:
            write_extension(folder, manifest, files=files)
        entry = element if element is not None else {
            "identifier": {"id": ext_id}, "version": version,
            "location": {"$mid": 1, "path": str(folder), "scheme": "file"}, "relativeLocation": folder.name}
        listed = [item for item in self.listed() if item.get("identifier", {}).get("id") != ext_id]
        self.write_list([*listed, entry])
        return folder

    def listed(self) -> list:
        path = self.extensions_dir / "extensions.json"
        return json.loads(path.read_text()) if path.is_file() else []

    def write_list(self, elements) -> None:
        self.extensions_dir.mkdir(parents=True, exist_ok=True)
        (self.extensions_dir / "extensions.json").write_text(json.dumps(elements))

    def registry(self) -> dict:
        return json.loads(self.registry_path.read_text())


def write_extension(folder: Path, manifest: dict | str, *, nls: dict | str | None = None,
                    files: dict[str, str] | None = None) -> Path:
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "package.json").write_text(manifest if isinstance(manifest, str) else json.dumps(manifest))
    if nls is not None:
        (folder / "package.nls.json").write_text(nls if isinstance(nls, str) else json.dumps(nls))
    for name, text in (files or {}).items():
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        (folder / name).write_text(text)
    return folder


def write_vsix(path: Path, manifest: dict, files: dict[str, bytes | str] | None = None) -> Path:
    """A package as code-server takes it: the extension's files under `extension/` of a zip."""
    path.parent.mkdir(parents=True, exist_ok=True)
    with zipfile.ZipFile(path, "w") as package:
        package.writestr("extension/package.json", json.dumps(manifest))
        for name, content in (files or {}).items():
            package.writestr(f"extension/{name}", content)
    return path


def grammar_manifest(name: str, language: str, *, publisher: str = "vscode", version: str = "1.0.0",
                     scope: str | None = None) -> dict:
    return {"name": name, "publisher": publisher, "version": version,
            "contributes": {"languages": [{"id": language, "extensions": [f".{language}"]}],
                            "grammars": [{"language": language, "scopeName": scope or f"source.{language}",
                                          "path": f"./syntaxes/{language}.tmLanguage.json"}]}}


def grammar_files(language: str) -> dict[str, str]:
    return {f"syntaxes/{language}.tmLanguage.json": json.dumps({"scopeName": f"source.{language}", "patterns": []})}


@pytest.fixture
def layout(tmp_path, monkeypatch):
    """Product directories under `tmp_path`, the registry's load-time paths pointed there, and an
    installed launcher with an empty built-in folder."""
    for name, value in home_env(tmp_path).items():
        monkeypatch.setenv(name, value)
    for name in ("ANDROID_ROOT", "ANDROID_DATA", "PREFIX"):
        monkeypatch.delenv(name, raising=False)
    zov_paths.zov_data_home.cache_clear()
    stand_in = Layout(tmp_path)
    monkeypatch.setattr(paths, "_CODE_SERVER_DATA_DIR", stand_in.extensions_dir.parent)
    monkeypatch.setattr(paths, "_EXTENSIONS_DIR", stand_in.extensions_dir)
    monkeypatch.setattr(paths, "_REGISTRY_PATH", stand_in.registry_path)
    monkeypatch.setattr(paths, "_USER_SETTINGS_PATH", stand_in.settings_path)
    assert install_fake_launcher() == stand_in.launcher
    stand_in.builtin_dir.mkdir(parents=True)
    yield stand_in
    zov_paths.zov_data_home.cache_clear()
