"""Fixtures of the SMS system tests: `sms`, an SmsRig on the test's sandbox."""
import pytest

from sms_rig import SmsRig


@pytest.fixture
def sms(sandbox):
    rig = SmsRig(sandbox)
    if not rig.exists():
        pytest.fail(f"{rig.binary} not built")
    yield rig
    rig.close()
