"""Fixtures of the admin-socket system tests: `admin`, an AdminRig on the test's sandbox."""
import pytest

from admin_rig import AdminRig


@pytest.fixture
def admin(sandbox):
    rig = AdminRig(sandbox)
    yield rig
    rig.close()
