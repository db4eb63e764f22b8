"""Fixtures of the GPS ingest system tests: a pty receiver and sentrad reading it."""
from pathlib import Path

import pytest

from gps_rig import Receiver


@pytest.fixture
def receiver(sandbox):
    if not Path(sandbox.bin("sentrad")).exists():
        pytest.fail("sentrad not built")
    r = Receiver(sandbox)
    yield r
    r.close()
