"""The explorer render state: what browser explorers are sent so that their trees follow the app's
state. The two function slots are read at every use, so a replacement takes effect at once."""

from app.apps.code_zov.explorer.services.file_ops import explorer_listing_from_fs_directory_listing
from app.apps.code_zov.explorer.services.fs_service_client import list_directory
from app.apps.code_zov.explorer.services.render_state.bootstrap import (ExplorerBootstrapSnapshot,
                                                                        OpenDirectoryState,
                                                                        build_bootstrap_snapshot,
                                                                        emit_bootstrap_snapshot,
                                                                        load_pruned_open_directories)
from app.apps.code_zov.explorer.services.render_state.listings import (build_directory_listing,
                                                                       build_directory_listings,
                                                                       build_open_directory_listings)

__all__ = ["ExplorerBootstrapSnapshot", "OpenDirectoryState", "build_bootstrap_snapshot", "build_directory_listing",
           "build_directory_listings", "build_open_directory_listings", "emit_bootstrap_snapshot",
           "explorer_listing_from_fs_directory_listing", "list_directory", "load_pruned_open_directories"]
