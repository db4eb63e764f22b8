"""Fixtures of the admin-socket system tests: `admin`, an AdminRig on the test's sandbox."""
import pytest

from admin_rig import AdminRig


@pytest.fixture
def admin(sandbox):
    rig = AdminRig(sandbox)
    if not rig.exists():
        pytest.fail(f"{rig.binary} not built")
    yield rig
    rig.close()
