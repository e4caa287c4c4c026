import pytest

from app.tests.screen_projection.corpus import SCRIPTED, recorded
from app.tests.screen_projection.support import Tmux


@pytest.fixture(scope="session")
def corpus(tmp_path_factory) -> dict[str, tuple[bytes, int, int]]:
    streams = dict(SCRIPTED)
    streams.update(recorded(tmp_path_factory.mktemp("recorded")))
    return streams


@pytest.fixture(scope="session")
def tmux(tmp_path_factory):
    server = Tmux(tmp_path_factory.mktemp("tmux"))
    yield server
    server.close()
