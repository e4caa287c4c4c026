import pytest

from app.tests.native_bridges.support import DomainLoop


@pytest.fixture
def domain():
    d = DomainLoop()
    yield d
    d.stop()
