"""The explorer render state: what browser explorers are sent so that their trees follow the app's
state, from the facts of the app's fact bus and for a connecting explorer's bootstrap. The two
function slots are read at every use, so a replacement takes effect at once."""

from app.apps.code_zov.explorer.services.file_ops import explorer_listing_from_fs_directory_listing
from app.apps.code_zov.explorer.services.fs_service_client import list_directory
from app.apps.code_zov.explorer.services.render_state.bootstrap import (ExplorerBootstrapSnapshot,
                                                                        OpenDirectoryState,
                                                                        build_bootstrap_snapshot,
                                                                        emit_bootstrap_snapshot,
                                                                        load_pruned_open_directories)
from app.apps.code_zov.explorer.services.render_state.decorations import (DiagnosticsDetailPayload,
                                                                          _handle_diagnostics_detail_changed_event,
                                                                          _handle_draft_state_changed_event)
from app.apps.code_zov.explorer.services.render_state.editor_state import (_handle_client_foreground_changed_event,
                                                                           _handle_open_state_changed_event,
                                                                           _handle_preferences_changed_event)
from app.apps.code_zov.explorer.services.render_state.git_review import (_handle_git_diff_base_changed_event,
                                                                         _handle_git_path_restored_event,
                                                                         _handle_git_snapshot_changed_event,
                                                                         _handle_review_state_changed_event)
from app.apps.code_zov.explorer.services.render_state.listings import (build_directory_listing,
                                                                       build_directory_listings,
                                                                       build_open_directory_listings)
from app.apps.code_zov.explorer.services.render_state.watcher import (_handle_watcher_config_changed_event,
                                                                      _handle_watcher_error_raised_event)
from app.apps.code_zov.explorer.services.render_state.workspace import (ExplorerRenderStatePayload,
                                                                        _handle_explorer_render_state_changed_event,
                                                                        _handle_workspace_files_changed_event)
from app.apps.code_zov.worker_services import event_bus
from app.apps.code_zov.worker_services.event_bus import EventType

__all__ = ["DiagnosticsDetailPayload", "ExplorerBootstrapSnapshot", "ExplorerRenderStatePayload",
           "OpenDirectoryState", "build_bootstrap_snapshot", "build_directory_listing", "build_directory_listings",
           "build_open_directory_listings", "emit_bootstrap_snapshot", "explorer_listing_from_fs_directory_listing",
           "list_directory", "load_pruned_open_directories", "register_explorer_render_state_bus_handlers"]

_HANDLERS = (
    (EventType.DiagnosticsDetailChanged, _handle_diagnostics_detail_changed_event),
    (EventType.DraftStateChanged, _handle_draft_state_changed_event),
    (EventType.GitDiffBaseChanged, _handle_git_diff_base_changed_event),
    (EventType.GitPathRestored, _handle_git_path_restored_event),
    (EventType.GitSnapshotChanged, _handle_git_snapshot_changed_event),
    (EventType.OpenStateChanged, _handle_open_state_changed_event),
    (EventType.ClientForegroundChanged, _handle_client_foreground_changed_event),
    (EventType.PreferencesChanged, _handle_preferences_changed_event),
    (EventType.ReviewStateChanged, _handle_review_state_changed_event),
    (EventType.WatcherConfigChanged, _handle_watcher_config_changed_event),
    (EventType.WatcherErrorRaised, _handle_watcher_error_raised_event),
    (EventType.WorkspaceFilesChanged, _handle_workspace_files_changed_event),
    (EventType.ExplorerRenderStateChanged, _handle_explorer_render_state_changed_event),
)

_event_bus_handlers_registered = False


def register_explorer_render_state_bus_handlers() -> None:
    """Once per process, on the loop, before the first of these facts is published."""
    global _event_bus_handlers_registered
    if _event_bus_handlers_registered:
        return
    for event_type, handler in _HANDLERS:
        event_bus.subscribe(event_type, handler)
    _event_bus_handlers_registered = True
