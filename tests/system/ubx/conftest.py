"""Fixtures of the UBX system tests: sentrad with a simulated u-blox receiver."""
from pathlib import Path

import pytest

from ubx_rig import UbxRig


@pytest.fixture
def rig(sandbox):
    if not Path(sandbox.bin("sentrad")).exists():
        pytest.fail("sentrad not built")
    r = UbxRig(sandbox)
    yield r
    r.close()
