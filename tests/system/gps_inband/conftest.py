"""Fixtures of the GPS in-band system tests: `inband`, sentrad with a pty receiver."""
from pathlib import Path

import pytest

from inband_rig import InbandRig


@pytest.fixture
def inband(sandbox):
    if not Path(sandbox.bin("sentrad")).exists():
        pytest.fail("sentrad not built")
    rig = InbandRig(sandbox)
    yield rig
    rig.close()
