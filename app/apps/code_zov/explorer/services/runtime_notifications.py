"""What the explorer is told when state it caches changes elsewhere in the app."""

from app.apps.code_zov.explorer.services import file_ops


def notify_draft_state_changed(project: str) -> None:
    """A project's drafts changed: its cached draft index is stale."""
    file_ops.mark_draft_cache_dirty(project)
