"""Fixtures of the I/O system tests: `io`, an IoRig on the test's sandbox."""
import pytest

from io_rig import IoRig


@pytest.fixture
def io(sandbox):
    rig = IoRig(sandbox)
    yield rig
    rig.close()
