"""The UI and sidebar IPC of the code app."""
