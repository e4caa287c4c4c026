"""The document open service, as the editor channel and the hosts reach it."""

from app.apps.code_zov.monaco_editor.editor_backend_services.contracts import EditorOpenFields, EditorOpenPayload
from app.apps.code_zov.monaco_editor.editor_backend_services.open_service import (coerce_editor_open_request_fields,
                                                                                  emit_editor_open_from_backend)

__all__ = ["EditorOpenFields", "EditorOpenPayload", "coerce_editor_open_request_fields", "emit_editor_open_from_backend"]
