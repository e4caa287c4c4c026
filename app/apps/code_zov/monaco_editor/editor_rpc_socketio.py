"""The "/rpc/editor" namespace, where browser editors connect. Its handlers come with the editor RPC
channel; until then a connection is accepted and its events go unanswered."""

from app.apps.code_zov.native_socketio import NativeNamespace


class EditorRpcSocketIONamespace(NativeNamespace):
    pass
