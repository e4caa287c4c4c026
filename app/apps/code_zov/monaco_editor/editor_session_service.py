"""What a new editor connection receives and in which order, and which notification accompanies the
answer to some requests. Every source and effect is a callable of the caller."""

from collections.abc import Awaitable, Callable, Mapping
from dataclasses import dataclass
from typing import Any, Protocol

from app.apps.code_zov.monaco_editor.editor_rpc_contract import (EDITOR_RPC_METHOD_DRAFT_DIFF_GET,
                                                                 EDITOR_RPC_METHOD_GIT_BASELINES_GET,
                                                                 EDITOR_RPC_METHOD_JUMP_TO_LINE,
                                                                 EDITOR_RPC_NOTIFICATION_ADAPTER_STATE,
                                                                 EDITOR_RPC_NOTIFICATION_DRAFT_DIFF,
                                                                 EDITOR_RPC_NOTIFICATION_FILE_JUMP_TO_LINE,
                                                                 EDITOR_RPC_NOTIFICATION_GIT_BASELINES,
                                                                 EDITOR_RPC_NOTIFICATION_STATE_SSOT, JsonRpcId)


@dataclass(frozen=True)
class EditorNotification:
    recipient: str
    method: str
    params: Mapping[str, Any]


class SnapshotReader(Protocol):
    def __call__(self, *, client_instance_id: str, client_role: str) -> dict[str, Any]: ...


class OpenStatePublisher(Protocol):
    def __call__(self, open_state: dict[str, Any], *, source: str) -> Awaitable[None]: ...


DeliverNotification = Callable[[EditorNotification], Awaitable[None]]
DeliverResult = Callable[[JsonRpcId, Any], Awaitable[None]]

# Request method -> (accompanying notification, recipient).
_RESULT_NOTIFICATIONS = {
    EDITOR_RPC_METHOD_JUMP_TO_LINE: (EDITOR_RPC_NOTIFICATION_FILE_JUMP_TO_LINE, "client"),
    EDITOR_RPC_METHOD_GIT_BASELINES_GET: (EDITOR_RPC_NOTIFICATION_GIT_BASELINES, "client"),
    EDITOR_RPC_METHOD_DRAFT_DIFF_GET: (EDITOR_RPC_NOTIFICATION_DRAFT_DIFF, "connection"),
}


async def bootstrap_editor_session(*, client_instance_id: str, client_role: str, read_snapshot: SnapshotReader,
                                   read_adapter_state: Callable[[], Any], publish_open_state: OpenStatePublisher,
                                   deliver: DeliverNotification) -> None:
    snapshot = read_snapshot(client_instance_id=client_instance_id, client_role=client_role)
    if not isinstance(snapshot, dict):
        raise TypeError(f"the editor snapshot must be a map, not {type(snapshot).__name__}")
    await deliver(EditorNotification("connection", EDITOR_RPC_NOTIFICATION_STATE_SSOT, snapshot))
    open_state = snapshot.get("openState")
    try:
        adapter_state = read_adapter_state()
        if not isinstance(adapter_state, dict):
            raise TypeError("the adapter state must be a map")
        await deliver(EditorNotification("connection", EDITOR_RPC_NOTIFICATION_ADAPTER_STATE, adapter_state))
    except Exception:
        pass  # the editor works without the adapter's state; it gets the next change
    if isinstance(open_state, dict):
        try:
            await publish_open_state(open_state, source="rpc_connect")
        except Exception:
            pass  # the snapshot already carried the open state


async def publish_editor_result(*, method: str, request_id: JsonRpcId, result: Any, deliver: DeliverNotification,
                                reply: DeliverResult) -> None:
    accompanying = _RESULT_NOTIFICATIONS.get(method) if isinstance(result, dict) else None
    if accompanying is not None:
        notification, recipient = accompanying
        await deliver(EditorNotification(recipient, notification, result))
    await reply(request_id, result)
