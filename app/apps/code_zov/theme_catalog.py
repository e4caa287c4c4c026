"""Themes contributed by installed extensions. No extension is registered in this build, so no
theme matches."""

from typing import Any


def load_extension_theme(ext_dir: str, relative_path: str) -> dict[str, Any] | None:
    return None
