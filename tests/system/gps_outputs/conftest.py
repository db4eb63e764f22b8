"""Fixtures of the GPS output system tests: `outputs`, sentrad fed by a pty receiver."""
from pathlib import Path

import pytest

from outputs_rig import OutputsRig


@pytest.fixture
def outputs(sandbox):
    if not Path(sandbox.bin("sentrad")).exists():
        pytest.fail("sentrad not built")
    rig = OutputsRig(sandbox)
    yield rig
    rig.close()
