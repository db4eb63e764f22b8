"""Fixtures of the GPS ingest system tests: a pty receiver and sentrad reading it."""

import pytest

from gps_rig import Receiver


@pytest.fixture
def receiver(sandbox):
    r = Receiver(sandbox)
    yield r
    r.close()
