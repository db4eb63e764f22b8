"""Fixtures of the GPS output system tests: `outputs`, sentrad fed by a pty receiver."""

import pytest

from outputs_rig import OutputsRig


@pytest.fixture
def outputs(sandbox):
    rig = OutputsRig(sandbox)
    yield rig
    rig.close()
