"""The user's own editor settings in the form code-server reads them ("editor.fontSize",
"editor.tabSize", "editor.hover.enabled", ...): kept as the extension registry's custom settings, so
that they survive every rebuild of the settings gate and reach code-server as well as the page's
editor. A change names only the keys it sets (null removes one) and is announced to every UI
window as "ui.userSettings.changed"."""

import asyncio
from collections.abc import Awaitable, Callable
from typing import Any

from app.apps.code_zov import extension_registry
from app.apps.code_zov.extension_registry import REGISTRY_LOCK

JsonObject = dict[str, Any]
ChangeNotifier = Callable[[JsonObject], Awaitable[None]]

MAX_KEYS_PER_CHANGE = 64
MAX_KEY_CHARS = 200

# The UI notices above tell every window; they register their sender when they load.
_change_notifier: ChangeNotifier | None = None


def set_user_settings_changed_notifier(notifier: ChangeNotifier | None) -> None:
    global _change_notifier
    _change_notifier = notifier


def _merged(changes: JsonObject) -> JsonObject:
    # One read-change-write: another change cannot slip between the read and the write.
    with REGISTRY_LOCK:
        settings = extension_registry.get_custom_settings()
        for key, value in changes.items():
            if value is None:
                settings.pop(key, None)
            else:
                settings[key] = value
        extension_registry.set_custom_settings(settings)
        return settings


async def handle_user_settings_get(params: JsonObject, *, source_name: str) -> JsonObject:
    return {"ok": True, "settings": await asyncio.to_thread(extension_registry.get_custom_settings)}


async def handle_user_settings_update(params: JsonObject, *, source_name: str) -> JsonObject:
    changes = params.get("changes")
    if not isinstance(changes, dict) or not changes:
        raise ValueError("changes must be an object naming at least one setting")
    if len(changes) > MAX_KEYS_PER_CHANGE:
        raise ValueError(f"at most {MAX_KEYS_PER_CHANGE} settings can change at once")
    for key in changes:
        if not isinstance(key, str) or not key.strip() or len(key) > MAX_KEY_CHARS:
            raise ValueError(f"not a setting name: {key!r}")
    settings = await asyncio.to_thread(_merged, changes)
    if _change_notifier is not None:
        await _change_notifier({"settings": settings, "source_client": source_name})
    return {"ok": True, "settings": settings}
