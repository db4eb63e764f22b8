"""Fixtures of the SMS system tests: `sms`, an SmsRig on the test's sandbox."""
import pytest

from sms_rig import SmsRig


@pytest.fixture
def sms(sandbox):
    rig = SmsRig(sandbox)
    yield rig
    rig.close()
