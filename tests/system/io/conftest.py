"""Fixtures of the I/O system tests: `io`, an IoRig on the test's sandbox."""
import pytest

from io_rig import IoRig


@pytest.fixture
def io(sandbox):
    rig = IoRig(sandbox)
    if not rig.exists():
        pytest.fail(f"{rig.binary} not built")
    yield rig
    rig.close()
