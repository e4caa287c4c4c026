"""The explorer's request handlers, one module per group; importing the package fills the request
table."""

from app.apps.code_zov.explorer.handlers import (file_tree, git_jobs, git_restore, history, review,  # noqa: F401
                                              search, source_control, watcher)
