"""The generic app-worker library: the pipe, its routing and diagnostics."""
