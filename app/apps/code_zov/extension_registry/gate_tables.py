"""What the settings gate writes: the editor's intelligence features off for every language, and the
override that switches them on again for one language."""

from app.apps.code_zov.extension_registry.values import JsonObject

_GLOBAL_GATE: JsonObject = {
    "editor.quickSuggestions": {"other": "off", "comments": "off", "strings": "off"},
    "editor.suggestOnTriggerCharacters": False,
    "editor.parameterHints.enabled": False,
    "editor.hover.enabled": False,
    "editor.codeLens": False,
    "breadcrumbs.enabled": False,
}

_LANGUAGE_SLOT_OVERRIDES: JsonObject = {
    "editor.quickSuggestions": {"other": "on", "comments": "off", "strings": "off"},
    "editor.suggestOnTriggerCharacters": True,
    "editor.parameterHints.enabled": True,
    "editor.hover.enabled": True,
}

# The keys the app itself writes into the code-server's settings, never the user's own.
_MANAGED_GLOBAL_KEYS = frozenset(_GLOBAL_GATE)
