"""A private on-disk folder per service where a Node.js program started by the app keeps its module
compile cache. A folder that is not the user's own and closed to others is never used nor repaired."""

import logging
import os
import stat

from app.apps.code_zov.code_zov_paths import NODE_COMPILE_DIR
from app.libs.private_files import make_private_directories
from app.zov_paths import resolve_zov_paths

_log = logging.getLogger(__name__)


def node_compile_cache(service: str) -> str:
    """The absolute path of `service`'s cache folder, or "" when none can be used. Blocking."""
    path = os.path.join(os.path.realpath(os.fspath(resolve_zov_paths().cache_home)), NODE_COMPILE_DIR, service)
    try:
        make_private_directories(path)
        status = os.lstat(path)
        if (not stat.S_ISDIR(status.st_mode) or status.st_uid != os.geteuid()
                or stat.S_IMODE(status.st_mode) & 0o077):
            raise OSError("compile cache must be an owned private directory")
    except OSError as error:
        _log.warning("[%s] compile cache unavailable: %s", service, error)
        return ""
    return path
