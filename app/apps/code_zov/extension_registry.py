"""The registry of the managed code-server's extensions. No extension is installed in this build, so
no icon can be served."""

from typing import Any


def get_installed_extension_icon(ext_id: str, version: str) -> dict[str, Any]:
    raise RuntimeError("Installed extension icon unavailable")
