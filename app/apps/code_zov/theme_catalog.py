"""The editor's themes: the built-in ones and those contributed by installed extensions. No extension
is registered in this build, so only the built-in themes are offered."""

from typing import Any


def load_extension_theme(ext_dir: str, relative_path: str) -> dict[str, Any] | None:
    return None


DEFAULT_THEME = "github-dark-default"


def _builtin_theme_names() -> list[str]:
    from app.apps.code_zov.monaco_editor.editor_backend import THEME_MAP

    return [DEFAULT_THEME, *THEME_MAP]


async def get_theme_catalog() -> dict[str, Any]:
    return {"themes": [{"id": name, "source": "builtin"} for name in _builtin_theme_names()], "default": DEFAULT_THEME}


def resolve_selected_theme(preferences: dict[str, Any]) -> dict[str, Any]:
    """The stored editor theme when it is known, else the default theme."""
    editor = preferences.get("editor") if isinstance(preferences, dict) else None
    wanted = editor.get("theme") if isinstance(editor, dict) else None
    theme = wanted if wanted in _builtin_theme_names() else DEFAULT_THEME
    return {"id": theme, "source": "builtin"}
