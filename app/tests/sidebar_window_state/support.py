"""A temporary home for the sidebar window state: the real preferences store on disk, app roots
holding the manifests a test writes, and readers of what the store wrote."""

import json
from pathlib import Path

from app.apps.code_zov import stores
from app.apps.code_zov.preferences_store import PreferencesStore
from app.tests.worker_core.support import home_env

TICKET = "a" * 64
OTHER_TICKET = "b" * 64


def write_manifest(root: Path, directory: str, manifest) -> Path:
    folder = root / directory
    folder.mkdir(parents=True, exist_ok=True)
    text = manifest if isinstance(manifest, str) else json.dumps(manifest)
    (folder / "manifest.json").write_text(text, encoding="utf-8")
    return folder


class Home:
    def __init__(self, tmp_path: Path, monkeypatch) -> None:
        self.tmp_path = tmp_path
        for name, value in home_env(tmp_path).items():
            monkeypatch.setenv(name, value)
        monkeypatch.delenv("CODE_ZOV_HOST_PACKAGE_ROOT", raising=False)
        self.apps = tmp_path / "apps"
        self.user_apps = tmp_path / "user_apps"
        self.apps.mkdir()
        self.user_apps.mkdir()
        monkeypatch.setenv("ZOV_SERVER_APP_ROOTS", f"{self.apps}:{self.user_apps}")
        self.preferences_path = tmp_path / "config" / "code_zov" / "preferences.json"
        self.store = PreferencesStore(self.preferences_path)
        monkeypatch.setattr(stores, "_preferences_store", self.store)

    def app(self, app_id: str, **fields) -> None:
        write_manifest(self.apps, app_id, {"id": app_id, **fields})

    def stateful_app(self, app_id: str, **declaration) -> None:
        self.app(app_id, name=app_id.title(), sidebar_state={"enabled": True, **declaration})

    def preferences(self) -> dict:
        return json.loads(self.preferences_path.read_text(encoding="utf-8"))

    def stored(self) -> dict:
        return self.preferences()["ui"]["sidebarWindowState"]

    def store_document(self, document) -> None:
        data = self.preferences()
        data["ui"]["sidebarWindowState"] = document
        self.preferences_path.write_text(json.dumps(data), encoding="utf-8")

    def file_bytes(self) -> bytes:
        return self.preferences_path.read_bytes()

