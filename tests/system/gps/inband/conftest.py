"""Fixtures of the GPS in-band system tests: `inband`, sentrad with a pty receiver."""

import pytest

from inband_rig import InbandRig


@pytest.fixture
def inband(sandbox):
    rig = InbandRig(sandbox)
    yield rig
    rig.close()
