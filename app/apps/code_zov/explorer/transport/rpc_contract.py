"""The explorer's JSON-RPC 2.0 wire contract on "/rpc/explorer": its namespace, its notification
event and the notification envelope."""

from collections.abc import Mapping
from typing import Any

EXPLORER_RPC_NAMESPACE = "/rpc/explorer"
EXPLORER_RPC_NOTIFICATION_EVENT = "rpc.notify"


def build_jsonrpc_notification(method: str, params: Mapping[str, Any]) -> dict[str, Any]:
    return {"jsonrpc": "2.0", "method": method, "params": dict(params)}
