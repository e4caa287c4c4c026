import pytest

# The same recording socket server and fresh connection register as the transport tests.
from app.tests.explorer_transport.conftest import bridge, register  # noqa: F401


@pytest.fixture(autouse=True)
def data_home(tmp_path, monkeypatch):
    monkeypatch.setenv("ZOV_DATA_HOME", str(tmp_path / "data"))
