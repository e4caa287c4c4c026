"""Announcing on the fact bus that a file of a project was saved, so that what depends on file
contents can refresh without knowing who saved."""

import os
from pathlib import Path

from app.apps.code_zov.worker_services.event_bus import EventType, build_event, current_project_generation, publish
from app.libs.background_tasks import start_background_task
from app.libs.resolved_roots import resolved_root

TASK_NAME_PREFIX = "code_zov_file_saved:"


def publish_file_saved(*, project_root: str | os.PathLike, path: str | os.PathLike, source: str, sha256: str = "",
                       document_revision: int | None = None, resolved: bool = False) -> None:
    """Publishes `FileSaved` from a task on the running loop and returns at once; a path outside
    the project publishes nothing. With `resolved` the path is the caller's resolved absolute path
    and is taken as it is."""
    root = Path(resolved_root(project_root))
    saved = Path(path) if resolved else Path(path).expanduser().resolve(strict=False)
    if not saved.is_relative_to(root):
        return
    relative = saved.relative_to(root).as_posix()
    event = build_event(
        EventType.FileSaved,
        project_root=root,
        project_generation=current_project_generation(root),
        source=source,
        payload={"fileSaved": {"path": str(saved), "relativePath": relative, "sha256": sha256,
                               "documentRevision": document_revision}},
    )
    start_background_task(publish, event, name=TASK_NAME_PREFIX + relative)
