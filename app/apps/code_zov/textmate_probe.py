"""Diagnostic probe events of grammar requests. This build records none."""

from typing import Any


def trace(event: str, **fields: Any) -> None:
    """Records nothing."""
