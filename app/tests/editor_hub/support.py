"""Helpers of the editor hub tests: the app's socket server over a recording bridge, a fresh pair of
stores in a temporary home, and the messages the bridge saw, decoded."""

from app.tests.worker_core.support import RecordingBridge

A = "client_aaaaaaaaaaaa"
B = "client_bbbbbbbbbbbb"


class FailingNamespaceBridge(RecordingBridge):
    """Refuses every socket operation addressed to one namespace."""

    def __init__(self, namespace: str) -> None:
        super().__init__()
        self.refused = namespace

    def socket_op(self, operation):
        if operation.get("namespace") == self.refused:
            raise OSError(f"{self.refused} is down")
        super().socket_op(operation)


def sent(bridge) -> list[tuple]:
    """(namespace, room, event, method, params) of every emit, in order."""
    return [(op["namespace"], op["room"], op["event"], op["data"]["method"], op["data"]["params"])
            for op in bridge.ops if op["op"] == "emit"]
