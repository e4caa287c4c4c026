"""The document save and mirror services, as the editor channel and the hosts reach them."""

from app.apps.code_zov.monaco_editor.editor_backend_services.save_service import (handle_editor_mirror,
                                                                                  handle_editor_save_request,
                                                                                  resolve_editor_save_snapshot_response)

__all__ = ["handle_editor_mirror", "handle_editor_save_request", "resolve_editor_save_snapshot_response"]
