"""The app's one socket.io server, `CODE_ZOV_SIO`, created when this module first loads, registered
as the emit target of the app, with the six namespaces mounted in their fixed order."""

from app.apps.code_zov.explorer.transport.rpc_socketio import ExplorerRpcSocketIONamespace
from app.apps.code_zov.monaco_editor.editor_rpc_socketio import EditorRpcSocketIONamespace
from app.apps.code_zov.native_socketio import NativeSocketServer
from app.apps.code_zov.shared_documents.namespace import DocumentsNamespace
from app.apps.code_zov.socketio_runtime import set_code_zov_socketio_server
from app.apps.code_zov.terminal_backend import TerminalSocketIONamespace, attach_terminal_socketio_server
from app.apps.code_zov.ui_ipc.ui_ipc_ws import UIIPCNamespace

CODE_ZOV_SOCKETIO_MAX_HTTP_BUFFER_SIZE = 8_388_608


def _explorer_dispatcher(shim):
    # Looked up per connect: the dispatcher's module loads every explorer service, which loading
    # the gateway must not wait for.
    from app.apps.code_zov.explorer_runtime import ExplorerDispatcher

    return ExplorerDispatcher(shim)


CODE_ZOV_SIO = NativeSocketServer()
set_code_zov_socketio_server(CODE_ZOV_SIO)
CODE_ZOV_SIO.register_namespace(EditorRpcSocketIONamespace("/rpc/editor"))
CODE_ZOV_SIO.register_namespace(ExplorerRpcSocketIONamespace("/rpc/explorer",
                                                           dispatcher_factory=_explorer_dispatcher))
CODE_ZOV_SIO.register_namespace(UIIPCNamespace("/ui_ipc"))
CODE_ZOV_SIO.register_namespace(UIIPCNamespace("/sidebar_ipc"))
CODE_ZOV_SIO.register_namespace(TerminalSocketIONamespace("/terminal"))
CODE_ZOV_SIO.register_namespace(DocumentsNamespace("/documents"))
attach_terminal_socketio_server(CODE_ZOV_SIO)
