"""The explorer's file services. For now: the current project root, published as the project root
state holds it."""

from pathlib import Path

from app.apps.code_zov.explorer import project_root_state


def get_project_root() -> Path:
    return project_root_state.get_project_root()


def set_project_root(project_root: str) -> Path:
    return project_root_state.set_project_root(project_root)
