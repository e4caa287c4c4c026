"""Each project's index of the files that hold unsaved drafts, beside the project's sidecar
(`<sidecar name>.drafts.json`). One live index per project while anyone holds it; every change is
written under its lock."""

import os
import threading
from pathlib import Path

from app.apps.code_zov import persistence_io
from app.apps.code_zov.project_sidecar import LOG_TAG, ProjectSidecar, _resolved_project
from app.libs.private_files import make_private_directories
from app.libs.state_files import LiveObjects, StateFile

# The projects in use: the history store opens a project's draft index anew for each call.
_live = LiveObjects(keep=8)


class DraftIndexSidecar:
    def __init__(self, path: Path, project_path: str | os.PathLike) -> None:
        self.path = path
        self.project = Path(_resolved_project(project_path))
        self._lock = threading.Lock()
        self._file = StateFile(path, tag=LOG_TAG)
        self._files = self._read_files()

    def _read_files(self) -> list[str]:
        document = self._file.load() or {}
        files = document.get("files")
        return [item for item in files if isinstance(item, str)] if isinstance(files, list) else []

    @classmethod
    def index_path(cls, project_path: str | os.PathLike) -> Path:
        sidecar_path = ProjectSidecar.get_sidecar_path(project_path)
        return sidecar_path.with_name(sidecar_path.stem + ".drafts.json")

    @classmethod
    def load_or_create(cls, project_path: str | os.PathLike) -> "DraftIndexSidecar":
        path = cls.index_path(project_path)
        return _live.get(path, lambda: cls(path, project_path))

    def update_from_abs_file(self, file_path: str | os.PathLike, *, unsaved: bool) -> bool:
        path = os.fspath(file_path)
        with self._lock:
            if unsaved == (path in self._files):
                return False
            before = list(self._files)
            if unsaved:
                self._files.append(path)
            else:
                self._files.remove(path)
            try:
                self._save_locked()
            except BaseException:
                self._files = before
                raise
        return True

    def reload(self) -> None:
        """Takes up what another writer stored since this index was read."""
        with self._lock:
            if self._file.changed_on_disk():
                self._files = self._read_files()

    def snapshot(self) -> tuple[set[str], set[str]]:
        """The project-relative files holding drafts, and every folder above them up to the root."""
        files: set[str] = set()
        dirs: set[str] = set()
        with self._lock:
            paths = list(self._files)
        for path in paths:
            try:
                rel = Path(path).relative_to(self.project)
            except ValueError:
                continue
            if not rel.parts:
                continue
            files.add(rel.as_posix())
            dirs.update(parent.as_posix() for parent in rel.parents if parent.parts)
        return files, dirs

    def remove_abs_file(self, file_path: str | os.PathLike) -> bool:
        return self.update_from_abs_file(file_path, unsaved=False)

    def _save_locked(self) -> None:
        make_private_directories(self.path.parent)
        self._file.write(persistence_io.encode_json({"version": 1, "files": self._files}, ensure_ascii=False,
                                                    indent=2))
