"""The "/ui_ipc" and "/sidebar_ipc" namespaces. Their request handlers come with the UI IPC; until
then a connection is accepted, a "/ui_ipc" connection joins the rooms its notifications are sent
to (every UI client's, and its browser client's when the query names one), and events go unanswered."""

from typing import Any

from app.apps.code_zov.client_presentation import client_presentation_identity_from_environ, client_presentation_room
from app.apps.code_zov.native_socketio import NativeNamespace
from app.apps.code_zov.ui_ipc.rpc_contract import UI_IPC_NAMESPACE, UI_IPC_ROOM


class UIIPCNamespace(NativeNamespace):
    async def on_connect(self, sid: str, environ: Any, auth: Any = None) -> None:
        if self.namespace != UI_IPC_NAMESPACE:
            return
        await self.enter_room(sid, UI_IPC_ROOM)
        identity = client_presentation_identity_from_environ(environ, required=False)
        if identity is not None:
            await self.enter_room(sid, client_presentation_room(identity["clientInstanceId"]))
