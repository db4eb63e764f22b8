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


# ---- The subset that scripts/test also runs against the sanitizer build ----------------------
# sanitizer_subset.txt names it (a directory, a file, or file::test, relative to this
# directory); those tests get the marker "sanitizer" (`pytest -m sanitizer`). An entry that
# names nothing collected is an error, so that a renamed test cannot drop out unseen.
SANITIZER_SUBSET = Path(__file__).resolve().parent / "sanitizer_subset.txt"


def pytest_configure(config):
    config.addinivalue_line("markers", "sanitizer: also run against the ASan+UBSan build of the "
                            "programs (listed in tests/system/sanitizer_subset.txt)")


@pytest.hookimpl(tryfirst=True)   # before "-m" deselects by marker
def pytest_collection_modifyitems(config, items):
    here = SANITIZER_SUBSET.parent
    entries = [line.split("#")[0].strip() for line in SANITIZER_SUBSET.read_text().splitlines()]
    entries = [e for e in entries if e]
    used = set()
    collected_files = set()
    for item in items:
        try:
            rel = Path(item.path).resolve().relative_to(here).as_posix()
        except ValueError:
            continue
        collected_files.add(rel)
        name = getattr(item, "originalname", None) or item.name
        for entry in entries:
            path, _, test = entry.partition("::")
            if (test and rel == path and name == test) or (not test and (rel == path or rel.startswith(path.rstrip("/") + "/"))):
                item.add_marker(pytest.mark.sanitizer)
                used.add(entry)
    for entry in entries:
        path, _, test = entry.partition("::")
        if not (here / path).exists():
            raise pytest.UsageError(f"{SANITIZER_SUBSET.name}: {entry}: no such file or directory")
        if test and path in collected_files and entry not in used:
            raise pytest.UsageError(f"{SANITIZER_SUBSET.name}: {entry}: no such test")
