"""Fixtures of the UBX system tests: sentrad with a simulated u-blox receiver."""

import pytest

from ubx_rig import UbxRig


@pytest.fixture
def rig(sandbox):
    r = UbxRig(sandbox)
    yield r
    r.close()
