"""The "/ui_ipc" and "/sidebar_ipc" namespaces. Their handlers come with the UI IPC; until then a
connection is accepted and its events go unanswered."""

from app.apps.code_zov.native_socketio import NativeNamespace


class UIIPCNamespace(NativeNamespace):
    pass
