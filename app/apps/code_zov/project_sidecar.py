"""Each project's own store (its sidecar): a JSON document per project under the app's data root,
in the `projects` folder, named after a hash of the project path. This build keeps the session
counter and the drafts; the other per-project records come with the history store's method groups.
"""

import hashlib
import json
import os
import threading
from pathlib import Path
from typing import Any

from app.apps.code_zov.code_zov_paths import code_zov_paths
from app.libs.durable_files import replace_file

SIDECAR_SUFFIX = ".json"
_TEMP_SUFFIX = ".json.tmp"


def _sidecars_dir() -> Path:
    return code_zov_paths().project_sidecars_dir


def _draft_is_clean(draft: Any) -> bool:
    """A draft whose text equals the file it was taken from holds nothing unsaved."""
    if not isinstance(draft, dict):
        return True
    content, base = draft.get("content"), draft.get("base_sha256")
    if not isinstance(content, str) or not isinstance(base, str):
        return False
    return hashlib.sha256(content.encode("utf-8")).hexdigest() == base


class ProjectSidecar:
    """One project's sidecar document; `save` writes it whole."""

    def __init__(self, project_path: str, path: Path, document: dict[str, Any]) -> None:
        self.project_path = project_path
        self.path = path
        self._lock = threading.Lock()
        self._document = document

    def __bool__(self) -> bool:
        return True

    @classmethod
    def get_sidecar_path(cls, project_path: str | os.PathLike) -> Path:
        digest = hashlib.sha256(os.fsencode(project_path)).hexdigest()[:32]
        return _sidecars_dir() / f"{digest}{SIDECAR_SUFFIX}"

    @classmethod
    def load_or_create(cls, project_path: str | os.PathLike) -> "ProjectSidecar":
        project = os.fspath(project_path)
        path = cls.get_sidecar_path(project)
        sidecar = cls(project, path, {})
        if path.exists():
            sidecar.reload()
        else:
            path.parent.mkdir(parents=True, exist_ok=True)
            sidecar._document = {"version": 1, "project_path": project, "session_count": 0, "drafts": {}}
            sidecar.save()
        return sidecar

    def reload(self) -> None:
        document = json.loads(self.path.read_bytes().decode("utf-8"))
        if not isinstance(document, dict):
            raise ValueError(f"project sidecar is not an object: {self.path}")
        with self._lock:
            self._document = document

    def save(self) -> None:
        with self._lock:
            text = json.dumps(self._document, indent=2, ensure_ascii=False)
        replace_file(self.path, text.encode("utf-8"), self.path.with_name(self.path.stem + _TEMP_SUFFIX))

    def increment_session(self) -> int:
        with self._lock:
            count = self._document.get("session_count")
            count = count + 1 if isinstance(count, int) and not isinstance(count, bool) else 1
            self._document["session_count"] = count
            return count

    def list_project_drafts(self) -> list[dict[str, Any]]:
        with self._lock:
            drafts = self._document.get("drafts")
            return [dict(d) for d in drafts.values() if isinstance(d, dict)] if isinstance(drafts, dict) else []

    def prune_clean_drafts(self) -> int:
        with self._lock:
            drafts = self._document.get("drafts")
            if not isinstance(drafts, dict):
                self._document["drafts"] = {}
                return 0
            clean = [key for key, draft in drafts.items() if _draft_is_clean(draft)]
            for key in clean:
                del drafts[key]
            return len(clean)


def cleanup_orphaned_sidecars() -> int:
    """Removes the temporary files that interrupted saves left behind; answers how many."""
    directory = _sidecars_dir()
    removed = 0
    try:
        entries = list(directory.iterdir())
    except FileNotFoundError:
        return 0
    for entry in entries:
        if entry.name.endswith(_TEMP_SUFFIX):
            try:
                entry.unlink()
                removed += 1
            except FileNotFoundError:
                pass
    return removed
