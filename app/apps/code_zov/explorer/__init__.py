"""The file explorer: its transport, session and services."""
