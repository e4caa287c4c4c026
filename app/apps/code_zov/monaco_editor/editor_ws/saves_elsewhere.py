"""Every editor window hears of a file saved by something other than an editor (Review's Save and
Save All, the drafts a run saves first) as it hears of an editor's save: the `FileSaved` fact becomes
the save's cache state, so that each tab of the file, in front or behind, in every window, takes the
text written, or says that the disk moved under its own edits; and the watcher's report of the text
written is the save's echo, not a change made elsewhere. An editor's save tells the windows itself."""

from app.apps.code_zov.monaco_editor.editor_backend_services.save_service import saved_cache_state
from app.apps.code_zov.monaco_editor.editor_ws.context import _normalize_abs_path, editor_runtime_record_save_sha
from app.apps.code_zov.monaco_editor.editor_ws.routing import editor_runtime_emit_room_event
from app.apps.code_zov.worker_services import event_bus
from app.apps.code_zov.worker_services.event_bus import EventType, WorkerEvent
from app.libs.log_lines import log_line

EDITOR_SAVE_SOURCE = "editor_save"

_registered = False


def register_saves_elsewhere_handlers() -> None:
    global _registered
    if _registered:
        return
    event_bus.subscribe(EventType.FileSaved, _handle_file_saved)
    _registered = True


async def _handle_file_saved(event: WorkerEvent) -> None:
    project, generation = event.project_root, event.project_generation
    if event.source == EDITOR_SAVE_SOURCE or not project:
        return
    if generation is not None and event_bus.current_project_generation(project) != generation:
        return
    saved = event_bus.event_payload_object(event, "fileSaved")
    path, sha256 = saved.get("path"), saved.get("sha256")
    # Without the hash written a tab could not tell its own text from another.
    if not isinstance(path, str) or not path or not isinstance(sha256, str) or not sha256:
        return
    # A record made after the watcher's report is spent by the next report, which then reads the text
    # written (an echo) or news.
    editor_runtime_record_save_sha(_normalize_abs_path(path) or path, sha256)
    cache_state = saved_cache_state(path, sha256, source_client=event.source,
                                    document_revision=saved.get("documentRevision"))
    try:
        await editor_runtime_emit_room_event("editor:cache_state", cache_state)
    except Exception as error:  # one unreachable window must not hold back the fact's other handlers
        log_line(f"[SAVE] cache state of {path} not delivered: {error}", stderr=True)
