import os
import subprocess
import sys
import textwrap

import pytest

# One BLAS thread per test process. A parallel run starts a process per core, and in each of
# them NumPy's and SciPy's OpenBLAS would start a thread per core, which spin between the
# fits' small calls and starve the other processes. Set before NumPy loads; the tests'
# subprocesses inherit it.
for _variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_variable, "1")

import kiv_debug_engine  # noqa: E402

# Random-input tests draw this many times their usual number of examples; a matrix run over
# many interpreters may ask for fewer.
EXAMPLE_SCALE = float(os.environ.get("KIV_EXAMPLE_SCALE", "1"))


def examples(count):
    return max(10, int(count * EXAMPLE_SCALE))


def run_python(code, *args, check=True, env=None):
    """Runs `code` in a fresh interpreter; returns the completed process."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    process = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), *args],
        capture_output=True,
        text=True,
        env=full_env,
        timeout=120,
    )
    if check and process.returncode != 0:
        raise AssertionError(f"subprocess failed:\n{process.stdout}\n{process.stderr}")
    return process


@pytest.fixture
def kde():
    return kiv_debug_engine


@pytest.fixture
def Position():
    return kiv_debug_engine.Position


@pytest.fixture
def Engine():
    return kiv_debug_engine.DebugPostionEngine


@pytest.fixture
def engine():
    return kiv_debug_engine.DebugPostionEngine(4)


@pytest.fixture
def square_anchors():
    P = kiv_debug_engine.Position
    return [P(0.0, 0.0, 0), P(10.0, 0.0, 0), P(0.0, 10.0, 0), P(10.0, 10.0, 0)]
