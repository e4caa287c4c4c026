"""The editor's back-end services: opening, materializing and saving documents for browser editors."""
