"""Fixtures of the console tests: `console`, sentrad's console tool with an AdminRig for
the daemon it talks to."""
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "admin"))

from console_rig import ConsoleRig  # noqa: E402


@pytest.fixture
def console(sandbox, tmp_path):
    rig = ConsoleRig(sandbox, tmp_path)
    yield rig
    rig.close()
