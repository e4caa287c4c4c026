"""The extension manager of the IDE page: the installed extensions and language slots from the
registry, an extension's detail and configuration, switching extensions and slots, uninstalling,
and installing a package the user uploads. An upload arrives in pieces into a private temporary
folder of its own and is handed, under the name the user gave it, to the registry's installation,
which makes every check; the folder is removed afterwards. Every change is announced to every UI
window as "ui.extensions.changed", so each lists the extensions and themes again; an extension
installed or switched on while code-server serves brings the workbench adapter up beside it."""

import asyncio
import base64
import binascii
import contextlib
import os
import re
import secrets
import shutil
import tempfile
import time
from collections.abc import Awaitable, Callable
from dataclasses import dataclass, field
from typing import Any

from app.apps.code_zov import extension_registry, intelligence_startup
from app.apps.code_zov.code_server_identity import PINNED_CODE_SERVER_VERSION, versioned_code_server_root

JsonObject = dict[str, Any]
ChangeNotifier = Callable[[JsonObject], Awaitable[None]]

MAX_UPLOAD_BYTES = 256 * 1024 * 1024
MAX_CHUNK_BYTES = 4 * 1024 * 1024
MAX_NAME_CHARS = 200
# An upload nobody finished is dropped when the next one begins after this long.
UPLOAD_IDLE_SECONDS = 15 * 60
MAX_UPLOADS = 8

_UPLOAD_ID = re.compile(r"^[A-Za-z0-9_-]{16,64}$")


@dataclass
class _Upload:
    folder: str
    path: str
    name: str
    size: int
    received: int = 0
    touched: float = field(default_factory=time.monotonic)


_uploads: dict[str, _Upload] = {}
# Installs, uninstalls and switches one at a time: each runs code-server's command line or rewrites
# the registry and the settings gate.
_change_lock = asyncio.Lock()


def _text(params: JsonObject, key: str, what: str) -> str:
    value = params.get(key)
    if not isinstance(value, str) or not value.strip():
        raise ValueError(f"{what} is required")
    return value.strip()


def _flag(params: JsonObject, key: str) -> bool:
    value = params.get(key)
    if not isinstance(value, bool):
        raise ValueError(f"{key} must be true or false")
    return value


# The UI notices above tell every window; they register their sender when they load.
_change_notifier: ChangeNotifier | None = None


def set_extensions_changed_notifier(notifier: ChangeNotifier | None) -> None:
    global _change_notifier
    _change_notifier = notifier


async def _announce(reason: str, source_name: str, **fields: Any) -> None:
    if _change_notifier is not None:
        await _change_notifier({"reason": reason, "source_client": source_name, **fields})


async def _change(reason: str, source_name: str, operation: Any, *args: Any) -> Any:
    async with _change_lock:
        result = await asyncio.to_thread(operation, *args)
    await _announce(reason, source_name)
    return result


# -------------------------------------------------------------------------------------- queries

def _listing() -> JsonObject:
    return {"extensions": extension_registry.get_extension_list(),
            "languageSlots": extension_registry.get_language_slots(),
            "codeServerExecutable": extension_registry.resolve_code_server_executable(),
            # Whether a managed code-server lies on disk to run the installations.
            "codeServerInstalled": extension_registry.zov_managed_code_server_installation(
                PINNED_CODE_SERVER_VERSION) is not None,
            # What to install by hand where it is not: the version and the folder it goes to.
            "codeServerVersion": PINNED_CODE_SERVER_VERSION,
            "codeServerRoot": str(versioned_code_server_root())}


async def handle_extensions_list(params: JsonObject, *, source_name: str) -> JsonObject:
    return {"ok": True, "data": await asyncio.to_thread(_listing)}


def _detail(ext_id: str) -> JsonObject | None:
    detail = extension_registry.get_local_marketplace_detail(ext_id, include_readme=True)
    if detail is None:
        return None
    values = extension_registry.get_custom_settings()
    schema = extension_registry.get_extension_config_schema(ext_id)
    return {**detail, "configurationSchema": schema,
            "configurationValues": {key: values[key] for key in schema if key in values}}


async def handle_extension_detail(params: JsonObject, *, source_name: str) -> JsonObject:
    ext_id = _text(params, "id", "id")
    detail = await asyncio.to_thread(_detail, ext_id)
    if detail is None:
        raise ValueError(f"Extension not found: {ext_id}")
    return {"ok": True, "data": detail}


# -------------------------------------------------------------------------------------- changes

async def handle_extension_toggle(params: JsonObject, *, source_name: str) -> JsonObject:
    ext_id, active = _text(params, "id", "id"), _flag(params, "active")
    await _change("toggle", source_name, extension_registry.toggle_extension, ext_id, active)
    if active:
        intelligence_startup.start_adapter_when_needed()
    return {"ok": True, "id": ext_id, "active": active}


async def handle_language_slot_toggle(params: JsonObject, *, source_name: str) -> JsonObject:
    language, active = _text(params, "language", "language"), _flag(params, "active")
    await _change("language_slot", source_name, extension_registry.toggle_language_slot, language, active)
    return {"ok": True, "language": language, "active": active}


async def handle_extension_configure(params: JsonObject, *, source_name: str) -> JsonObject:
    ext_id = _text(params, "id", "id")
    values = params.get("values")
    if not isinstance(values, dict):
        raise ValueError("values must be an object")
    await _change("configuration", source_name, extension_registry.set_extension_config, ext_id, values)
    return {"ok": True, "id": ext_id}


async def handle_extension_uninstall(params: JsonObject, *, source_name: str) -> JsonObject:
    ext_id = _text(params, "id", "id")
    return await _change("uninstall", source_name, extension_registry.uninstall_extension, ext_id)


# -------------------------------------------------------------------------------------- uploads

def _upload_name(params: JsonObject) -> str:
    name = _text(params, "name", "name")
    # The user's file name, kept so the installed extension is recognised by it; never a path.
    if "/" in name or "\\" in name or "\0" in name or name in (".", "..") or len(name) > MAX_NAME_CHARS:
        raise ValueError(f"Not a file name: {name}")
    return name


def _discard(upload_id: str) -> None:
    upload = _uploads.pop(upload_id, None)
    if upload is not None:
        shutil.rmtree(upload.folder, ignore_errors=True)


def _drop_idle_uploads() -> None:
    now = time.monotonic()
    for upload_id, upload in list(_uploads.items()):
        if now - upload.touched > UPLOAD_IDLE_SECONDS:
            _discard(upload_id)


def _upload(params: JsonObject) -> tuple[str, _Upload]:
    upload_id = params.get("uploadId")
    upload = _uploads.get(upload_id) if isinstance(upload_id, str) and _UPLOAD_ID.match(upload_id) else None
    if upload is None:
        raise ValueError("The upload is unknown or has expired; choose the file again.")
    upload.touched = time.monotonic()
    return upload_id, upload


def _begin(name: str, size: int) -> tuple[str, _Upload]:
    folder = tempfile.mkdtemp(prefix="zov-extension-upload-")
    path = os.path.join(folder, name)
    # Created here, owner-only, so the pieces never follow anything that was put in its place.
    os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600))
    upload_id = secrets.token_urlsafe(24)
    return upload_id, _Upload(folder=folder, path=path, name=name, size=size)


async def handle_extension_upload_begin(params: JsonObject, *, source_name: str) -> JsonObject:
    name = _upload_name(params)
    size = params.get("size")
    if not isinstance(size, int) or isinstance(size, bool) or size < 1:
        raise ValueError("size must be a positive number of bytes")
    if size > MAX_UPLOAD_BYTES:
        raise ValueError(f"The package is larger than {MAX_UPLOAD_BYTES // (1024 * 1024)} MiB.")
    _drop_idle_uploads()
    if len(_uploads) >= MAX_UPLOADS:
        raise ValueError("Too many uploads are under way; wait for one to finish.")
    upload_id, upload = await asyncio.to_thread(_begin, name, size)
    _uploads[upload_id] = upload
    return {"ok": True, "uploadId": upload_id, "chunkBytes": MAX_CHUNK_BYTES}


def _append(path: str, data: bytes) -> None:
    descriptor = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_NOFOLLOW | os.O_CLOEXEC)
    with os.fdopen(descriptor, "wb") as stream:
        stream.write(data)


async def handle_extension_upload_chunk(params: JsonObject, *, source_name: str) -> JsonObject:
    upload_id, upload = _upload(params)
    offset, encoded = params.get("offset"), params.get("data")
    if offset != upload.received or isinstance(offset, bool):
        raise ValueError(f"The upload expected the piece at byte {upload.received}.")
    if not isinstance(encoded, str) or len(encoded) > (MAX_CHUNK_BYTES * 4) // 3 + 4:
        raise ValueError("data must be base64 text of at most one piece")
    try:
        data = base64.b64decode(encoded, validate=True)
    except (binascii.Error, ValueError):
        raise ValueError("data is not base64 text") from None
    if not data or upload.received + len(data) > upload.size:
        _discard(upload_id)
        raise ValueError("The upload is longer than the size it announced.")
    await asyncio.to_thread(_append, upload.path, data)
    upload.received += len(data)
    return {"ok": True, "received": upload.received}


def _in_user_terms(error: Exception, upload: _Upload) -> str:
    """The back end's sentence, naming the file as the user knows it rather than by its temporary path."""
    return str(error).replace(upload.path, upload.name).replace(upload.folder, "the upload")


async def handle_extension_install(params: JsonObject, *, source_name: str) -> JsonObject:
    upload_id, upload = _upload(params)
    if upload.received != upload.size:
        raise ValueError(f"The upload is incomplete: {upload.received} of {upload.size} bytes arrived.")
    # Taken out at once: a second install of the same upload finds nothing.
    _uploads.pop(upload_id, None)
    try:
        async with _change_lock:
            result = await asyncio.to_thread(extension_registry.install_extension, upload.path)
    except Exception as error:
        raise RuntimeError(_in_user_terms(error, upload)) from None
    finally:
        await asyncio.to_thread(shutil.rmtree, upload.folder, True)
    extension = result.get("extension") if isinstance(result, dict) else None
    intelligence_startup.start_adapter_when_needed()
    await _announce("install", source_name, id=extension.get("id") if isinstance(extension, dict) else None)
    return result


async def handle_extension_upload_cancel(params: JsonObject, *, source_name: str) -> JsonObject:
    with contextlib.suppress(ValueError):
        upload_id, _ = _upload(params)
        await asyncio.to_thread(_discard, upload_id)
    return {"ok": True}
