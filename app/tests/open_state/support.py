"""Helpers of the open-state tests: a project of real files whose sidecar lives in a temporary data
home, and client instance ids."""

import json
from pathlib import Path

from app.apps.code_zov.project_sidecar import ProjectSidecar

A = "client_aaaaaaaaaaaa"
B = "client_bbbbbbbbbbbb"
C = "client_cccccccccccc"


def files(root: Path, *names: str) -> list[str]:
    """Creates each file (and its folders) and answers their paths as text."""
    paths = []
    for name in names:
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(name)
        paths.append(str(path))
    return paths


def write_sidecar(project: Path, **document) -> Path:
    """Writes the project's sidecar file as another process would."""
    path = ProjectSidecar.get_sidecar_path(str(project))
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps({"version": 1, "project_path": str(project), **document}))
    return path


def stored(project: Path) -> dict:
    return json.loads(ProjectSidecar.get_sidecar_path(str(project)).read_text())
