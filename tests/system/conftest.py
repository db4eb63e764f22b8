"""Fixtures of the system tests: `sandbox`, a fresh Sandbox (see sandbox.py) for every test."""
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from sandbox import Sandbox  # noqa: E402


@pytest.fixture
def sandbox():
    sb = Sandbox().start()
    try:
        yield sb
    finally:
        sb.stop()
