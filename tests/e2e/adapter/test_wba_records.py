"""The worker's native adapter record stream and the app's pure Python one read the same bytes
alike: same records, same refusals and texts."""

from pathlib import Path

import pytest

import app.tests.adapter.record_cases as record_cases
from app.libs.messagepack_stream import MessagePackStream
from app.tests.adapter.record_cases import CASES, case, outcome
from worker_support import Worker, worker_env, workdir


@pytest.fixture(scope="module")
def worker():
    with workdir() as d:
        w = Worker(worker_env(d))
        w.wait_ready()
        w.dir = Path(d)
        yield w
        w.stop()


@pytest.mark.parametrize("name", sorted(CASES))
def test_native_and_fallback_streams_agree(worker, name):
    # The worker's interpreter sees the app, not its tests: the table travels as source.
    native = worker.run(f"""
table = {{}}
exec({Path(record_cases.__file__).read_text()!r}, table)
result = [table['outcome'](bridge.wba_stream, feeds) for feeds in table['case']({name!r})]
""")
    fallback = [outcome(MessagePackStream, feeds) for feeds in case(name)]
    assert native == fallback
