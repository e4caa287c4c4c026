"""Each project's index of the files that hold unsaved drafts, beside the project's sidecar."""

import json
import os
import threading
from pathlib import Path

from app.apps.code_zov.project_sidecar import ProjectSidecar
from app.libs.durable_files import replace_file


class DraftIndexSidecar:
    def __init__(self, path: Path, files: list[str]) -> None:
        self.path = path
        self._lock = threading.Lock()
        self._files = files

    @classmethod
    def load_or_create(cls, project_path: str | os.PathLike) -> "DraftIndexSidecar":
        sidecar_path = ProjectSidecar.get_sidecar_path(project_path)
        path = sidecar_path.with_name(sidecar_path.stem + ".drafts.json")
        files: list[str] = []
        if path.exists():
            document = json.loads(path.read_bytes().decode("utf-8"))
            if isinstance(document, dict) and isinstance(document.get("files"), list):
                files = [item for item in document["files"] if isinstance(item, str)]
        return cls(path, files)

    def update_from_abs_file(self, file_path: str | os.PathLike, *, unsaved: bool) -> bool:
        path = os.fspath(file_path)
        with self._lock:
            if unsaved == (path in self._files):
                return False
            if unsaved:
                self._files.append(path)
            else:
                self._files.remove(path)
            self._save_locked()
        return True

    def remove_abs_file(self, file_path: str | os.PathLike) -> bool:
        return self.update_from_abs_file(file_path, unsaved=False)

    def _save_locked(self) -> None:
        self.path.parent.mkdir(parents=True, exist_ok=True)
        text = json.dumps({"version": 1, "files": self._files}, indent=2, ensure_ascii=False)
        replace_file(self.path, text.encode("utf-8"))
