"""The back end of the browser's main page."""
