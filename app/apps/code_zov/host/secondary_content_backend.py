"""The historical content of secondary editor windows. No window can hold any in this build, so
there is nothing for a closing window to drop."""


def close_secondary_content(client_id: str) -> None:
    """Forgets the window's historical content and its foreground revision."""
