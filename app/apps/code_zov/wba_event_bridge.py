"""The bridge of the workbench adapter's events into the app. It keeps no per-project state in this
build, so a project switch has nothing to clear."""


def reset_wba_project_event_state() -> None:
    """Forgets what the bridge holds for the project being left."""
