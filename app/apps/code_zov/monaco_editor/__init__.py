"""The code editor's channel and services."""
