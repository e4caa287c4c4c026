"""The "/documents" namespace: one shared document per file of the active project, edited by every
window that has it open. The CRDT (Yjs) runs in the windows; here each document's updates are kept
as opaque bytes (see `store`) and passed between the windows that have it open.

Events, each with an object argument and answered by acknowledgement; bytes travel as socket.io
binary attachments, and a refusal answers `{ok: false, error: <text>}` and keeps nothing of it:
- `document.open {path}` -> `{ok, path, updates: bytes, next}`: every stored update, the merged
  state first when there is one, each as its length (4 bytes, big-endian) and its bytes, all in
  one binary value (socket.io-client refuses a packet of more than 10 attachments); `next` is the
  log position after them. The socket joins the document's room. `path` is absolute or relative
  to the project, and must lie inside it; the answer's `path` is the document's key (links
  resolved).
- `document.update {path, update}` -> `{ok, next}` once the update is on disk (`next` is the
  position after it), with `compact: true` when the log has grown long enough that the window
  should compact it. Before that the update reaches every other socket of the room as
  `document.update {path, update, next}`: with the `next` of every relay and acknowledgement, a
  window knows up to which position it has applied the whole log.
- `document.compact {path, upto, state}` -> `{ok, compacted}`: a window that has applied every
  update before position `upto` sends its merged state (Y.encodeStateAsUpdate), which replaces the
  log before `upto`; the updates from `upto` on stay. `compacted` is false when the log was already
  compacted past `upto`.
- `document.close {path}` -> `{ok}`: the socket leaves the room.
An update or a state over 4 MiB is refused, and so is any update while the log holds 16,384 of
them or 32 MiB, until a compaction. A socket that opened nothing may not update or compact. A
window that was apart (the socket cut, the worker or the server restarted) opens again and sends
what the others lack as an update (the CRDT merges it; updates may repeat). A relay a socket cannot
take (its send buffer full) disconnects it, so that it opens again rather than miss an update."""

import asyncio
from collections.abc import Mapping
from typing import Any

from app.apps.code_zov import project_bound
from app.apps.code_zov.host import draft_backend
from app.apps.code_zov.native_socketio import EmitRefused, NativeNamespace
from app.apps.code_zov.shared_documents.store import DocumentRefused, SharedDocumentStore, document_file

DOCUMENTS_NAMESPACE = "/documents"


class DocumentsNamespace(NativeNamespace):
    def __init__(self, namespace: str = DOCUMENTS_NAMESPACE) -> None:
        super().__init__(namespace)
        # The document file's path (also the room's name) -> its store, loaded once.
        self._documents: dict[str, asyncio.Future] = {}

    async def trigger_event(self, event: str, *args: Any) -> Any:
        handler = getattr(self, "on_" + str(event).replace(".", "_"), None)
        if str(event).startswith("document.") and callable(handler):
            return await _answer(handler(*args))
        return await super().trigger_event(event, *args)

    async def on_document_open(self, sid: str, data: Any) -> dict[str, Any]:
        room, document = await self._document(sid, data, opened=False)
        await self.enter_room(sid, room)
        (await self.get_session(sid)).setdefault("rooms", set()).add(room)
        updates, position = document.contents()
        packed = b"".join(len(update).to_bytes(4, "big") + update for update in updates)
        return {"ok": True, "path": document.abs_path, "updates": packed, "next": position}

    async def on_document_update(self, sid: str, data: Any) -> dict[str, Any]:
        room, document = await self._document(sid, data, opened=True)
        position = document.append(data.get("update"))
        try:
            await self.emit("document.update", {"path": document.abs_path, "update": data["update"],
                                                "next": position}, room=room, skip_sid=sid)
        except EmitRefused as refused:
            for other in refused.refused:
                await self._server().disconnect(other, namespace=self.namespace)
        await document.durable()
        answer: dict[str, Any] = {"ok": True, "next": position}
        if document.wants_compaction:
            answer["compact"] = True
        return answer

    async def on_document_compact(self, sid: str, data: Any) -> dict[str, Any]:
        _room, document = await self._document(sid, data, opened=True)
        compacted = document.compact(data.get("upto"), data.get("state"))
        await document.durable()
        return {"ok": True, "compacted": compacted}

    async def on_document_close(self, sid: str, data: Any) -> dict[str, Any]:
        room, _document = await self._document(sid, data, opened=True)
        await self.leave_room(sid, room)
        (await self.get_session(sid))["rooms"].discard(room)
        return {"ok": True}

    async def _document(self, sid: str, data: Any, *, opened: bool) -> tuple[str, SharedDocumentStore]:
        """The room and the store of the document `data` names, loaded on its first open."""
        if project_bound.project_changed(self.namespace, sid):
            raise DocumentRefused(project_bound.PROJECT_CHANGED)
        if not isinstance(data, Mapping):
            raise DocumentRefused(f"a document event takes an object, not {type(data).__name__}")
        path = data.get("path")
        if not isinstance(path, str):
            raise DocumentRefused(f"path must be text, not {type(path).__name__}")
        project = draft_backend.active_project({})
        abs_path = draft_backend.project_file_path({"path": path}, project)
        room = str(document_file(project, abs_path))
        if opened and room not in (await self.get_session(sid)).get("rooms", ()):
            raise DocumentRefused("open the document first")
        loading = self._documents.get(room)
        if loading is None or (loading.done() and loading.exception() is not None):
            loading = self._documents[room] = asyncio.ensure_future(
                asyncio.to_thread(SharedDocumentStore, document_file(project, abs_path), abs_path))
        return room, await asyncio.shield(loading)


async def _answer(handling: Any) -> dict[str, Any]:
    try:
        return await handling
    except (ValueError, PermissionError) as refused:  # a DocumentRefused among them
        return {"ok": False, "error": str(refused)}
    except OSError as failed:
        return {"ok": False, "error": f"the document could not be stored: {failed}"}
