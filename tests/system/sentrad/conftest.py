"""Fixtures of the sentrad system tests: `sentrad`, a SentradRig on the test's sandbox."""
import pytest

from sentrad_rig import SentradRig


@pytest.fixture
def sentrad(sandbox):
    rig = SentradRig(sandbox)
    return rig
