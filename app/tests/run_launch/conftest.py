from app.tests.run_profiles.support import project  # noqa: F401 - a fixture of this folder's tests
from app.tests.sidebar_ipc.conftest import facts, sidebars  # noqa: F401 - the sidebar window store on a temporary home
