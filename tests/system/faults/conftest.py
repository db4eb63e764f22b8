"""Fixtures of the fault tests: the rigs of the areas whose daemons they put under faults."""
import sys
from pathlib import Path

import pytest

SYSTEM = Path(__file__).resolve().parent.parent
for area in ("gps/outputs", "sms", "quarn"):
    if str(SYSTEM / area) not in sys.path:
        sys.path.insert(0, str(SYSTEM / area))

from outputs_rig import OutputsRig  # noqa: E402
from quarn_rig import QuarnRig  # noqa: E402
from sms_rig import SmsRig  # noqa: E402


@pytest.fixture
def outputs(sandbox):
    rig = OutputsRig(sandbox)
    yield rig
    rig.close()


@pytest.fixture
def sms(sandbox):
    rig = SmsRig(sandbox)
    yield rig
    rig.close()


@pytest.fixture
def quarn(sandbox):
    """quarn (not yet started) with a tracking server listening inside the sandbox."""
    r = QuarnRig(sandbox)
    try:
        yield r
    finally:
        r.close()
