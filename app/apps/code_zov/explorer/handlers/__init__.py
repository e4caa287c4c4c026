"""The explorer's request handlers, one module per group; importing the package fills the request
table."""

from app.apps.code_zov.explorer.handlers import file_tree, git_jobs, history, review  # noqa: F401
from app.apps.code_zov.explorer.handlers import search  # noqa: F401
