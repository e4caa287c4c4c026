"""The codec gate of the app's RPC channels: a browser window names the codec it speaks in the
socket.io auth payload, and only binary RPC frames with a MessagePack payload are spoken."""

from collections.abc import Mapping
from typing import Any, Final

RPC_CODEC_AUTH_FIELD: Final = "rpcCodec"
RPC_CODEC_MSGPACK_V1: Final = "msgpack-v1"
RPC_CODEC_MSGPACK_GZIP_V1: Final = "msgpack-gzip-v1"


class FrontendRpcCodecError(ValueError):
    """The connection's codec is refused; the message is "missing_rpc_codec" or
    "unsupported_rpc_codec"."""


def require_msgpack_v1_auth(auth: Any, *, allow_gzip: bool = False) -> None:
    if not isinstance(auth, Mapping):
        raise FrontendRpcCodecError("missing_rpc_codec")
    codec = auth.get(RPC_CODEC_AUTH_FIELD)
    if isinstance(codec, str) and (codec == RPC_CODEC_MSGPACK_V1 or (allow_gzip and codec == RPC_CODEC_MSGPACK_GZIP_V1)):
        return
    raise FrontendRpcCodecError("unsupported_rpc_codec")
