"""The one place where the workbench adapter's pipe records are encoded and decoded: the worker's
native codec once installed, else the app library's pure Python one."""

from typing import Any, Iterable, Protocol


class WbaStream(Protocol):
    def feed(self, data: bytes) -> Iterable[Any]: ...

    def finish(self) -> None: ...


class NativeWbaCodec(Protocol):
    def wba_encode(self, value: Any) -> bytes: ...

    def wba_stream(self) -> WbaStream: ...


_native: NativeWbaCodec | None = None


def configure_native(bridge: NativeWbaCodec | Any) -> None:
    global _native
    _native = bridge


def new_stream() -> WbaStream:
    if _native is not None:
        return _native.wba_stream()
    from app.libs.messagepack_stream import MessagePackStream
    return MessagePackStream()


def encode_message(value: Any) -> bytes:
    if _native is not None:
        data = _native.wba_encode(value)
    else:
        from app.libs.messagepack_stream import encode_message as encode_reference
        data = encode_reference(value)
    if not isinstance(data, bytes):
        raise TypeError(f"WBA record encoder returned {type(data).__name__}, not bytes")
    return data
