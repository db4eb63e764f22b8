import pytest

from quarn_rig import QuarnRig


@pytest.fixture
def rig(sandbox):
    """quarn (not yet started) with a tracking server listening inside the sandbox."""
    r = QuarnRig(sandbox)
    try:
        yield r
    finally:
        r.close()
    # Undefined behaviour or memory errors found by a sanitizer build end up here.
    if r.proc is not None:
        err = r.proc.stderr_text()
        assert "runtime error:" not in err and "Sanitizer" not in err, err
