import fcntl
import hashlib
import os
import shutil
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


def run_python(code, *args, check=True, env=None, python=sys.executable):
    """Runs `code` in a fresh interpreter (this one unless `python` names another); returns the
    completed process."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    process = subprocess.run(
        [python, "-c", textwrap.dedent(code), *args],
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


# ---- NumPy releases whose numpy.sum is Python code -----------------------------------------------
#
# numpy.sum runs Python code up to NumPy 2.4, which is what observers of that code (trace and
# monitoring tools, line profilers, its rebound internals) see. Where the installed NumPy is newer,
# those states are tested in a virtual environment of this interpreter with NumPy 2.4 and SciPy
# from the package index, made once per interpreter and pin and kept outside the clone; the module
# built for this interpreter is copied beside it (it has no build-time tie to a NumPy release).

PYTHON_CODE_NUMPY = "numpy>=2.4,<2.5"


def numpy_sum_is_python_code():
    import numpy as np

    return tuple(int(part) for part in np.__version__.split(".")[:2]) <= (2, 4)


def _numpy_venv_root():
    cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(cache, "kiv-debug-engine", "numpy-venvs")


def _venv_python(venv):
    return os.path.join(venv, "Scripts" if os.name == "nt" else "bin", "python")


def _venv_ready(venv):
    probe = "import numpy, scipy.optimize; print(numpy.__version__)"
    try:
        found = subprocess.run([_venv_python(venv), "-c", probe], capture_output=True, text=True,
                               timeout=120)
    except OSError:
        return False
    return found.returncode == 0 and found.stdout.startswith("2.4.")


def python_code_numpy_venv():
    """The virtual environment, made if missing or stale; None, with the reason, where the
    package index has no such NumPy for this interpreter."""
    # Keyed by the interpreter itself, not by the environment (nox's, CI's) that runs the tests.
    key = hashlib.sha256(f"{sys.base_prefix}\n{sys.version}\n{PYTHON_CODE_NUMPY}".encode()).hexdigest()[:16]
    root = _numpy_venv_root()
    venv = os.path.join(root, f"py{sys.version_info[0]}{sys.version_info[1]}-numpy2.4-{key}")
    os.makedirs(root, exist_ok=True)
    with open(os.path.join(root, "lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)  # parallel test workers make it once
        if _venv_ready(venv):
            return venv, None
        shutil.rmtree(venv, ignore_errors=True)
        # Made where it stays, since a virtual environment's scripts name its folder; one left
        # half made is not ready, and is made again.
        subprocess.run([sys.executable, "-m", "venv", venv], check=True, capture_output=True)
        install = subprocess.run(
            [_venv_python(venv), "-m", "pip", "install", "-q", "--only-binary", ":all:",
             PYTHON_CODE_NUMPY, "scipy"], capture_output=True, text=True, timeout=900)
        if install.returncode != 0:
            shutil.rmtree(venv, ignore_errors=True)
            return None, f"no {PYTHON_CODE_NUMPY} with SciPy for this interpreter:\n{install.stderr[-1500:]}"
        if not _venv_ready(venv):
            return None, f"{venv} did not come out usable"
        return venv, None


@pytest.fixture(scope="session")
def python_code_numpy(tmp_path_factory):
    """An interpreter, with its environment for run_python, whose numpy.sum is Python code: this
    one where the installed NumPy has it, else the same CPython with NumPy 2.4."""
    if numpy_sum_is_python_code():
        return sys.executable, {}
    venv, reason = python_code_numpy_venv()
    if venv is None:
        pytest.skip(reason)
    beside = tmp_path_factory.mktemp("module")
    shutil.copy(kiv_debug_engine.__file__, beside)
    tests = os.path.dirname(os.path.abspath(__file__))
    return _venv_python(venv), {"PYTHONPATH": os.pathsep.join([str(beside), tests])}
