"""The cost's arithmetic on C doubles in the less common states of a process: floating-point
traps enabled, functions wrapped while the module imports, a ufunc buffer size of the caller's
choosing, a trace or profile function, NumPy's internals rebound, and vectors from a pickle.

In each the module must give what the object operations and the model give. Where a signal
could be the failure, the check runs in a fresh interpreter.
"""

import os
import pickle
import platform
import shutil
import signal
import subprocess
import sys

import numpy as np
import pytest

import kiv_debug_engine
import model
from conftest import run_python
from helpers import (ARCHITECTURE, EXACT_ARITHMETIC, module_entries, numpy_sum_runs_python_code,
                     outcome, peak_bytes_of_call)
from test_exact_cost import (EXACT_CALLS, FENV, NUMPY_DEFAULTS, assert_three_ways_agree, cost_call,
                             generic_copy)

TESTS = os.path.dirname(os.path.abspath(__file__))
PEAK_OF_EXACT_CALL = 2 * sys.getsizeof(np.float64(0.0))

# A prologue for the fresh interpreters: the test helpers, and a fit input of 4 anchors.
PROLOGUE = f"""
import sys
sys.path.insert(0, {TESTS!r})
import numpy as np
"""


def fromnumeric():
    return sys.modules.get("numpy._core.fromnumeric") or sys.modules["numpy.core.fromnumeric"]


# ---- floating-point traps -----------------------------------------------------------------------

TRAPPED_INPUTS = {
    "underflow": [
        ([0.5, -0.25, 0.1, -0.2], [(3.0, 4.0), (0.0, 2.0)], [5.0, 1.0]),
        ([0.0, 0.0, 1e-100, 0.0], [(1.0, 1.0)], [1.0]),
    ],
    "invalid": [
        ([0.5, -0.25, 0.1, -0.2], [(3.0, 4.0), (0.0, 2.0)], [5.0, 1.0]),
        ([float("nan"), 0.0, 0.0], [(1.0, 1.0)], [1.0]),
        ([0.0, 0.0, float("nan")], [(1.0, 1.0)], [1.0]),
        ([0.0, 0.0, 0.0], [(1.0, 1.0)], [float("nan")]),
        ([0.0, 0.0, 0.0], [(float("nan"), 1.0)], [1.0]),
    ],
}

TRAPPED_RUN = PROLOGUE + """
import kiv_debug_engine, model
from helpers import c_math_library
from test_exact_cost import three_ways_within

trap, inputs = int(sys.argv[1]), eval(sys.argv[2], {"nan": float("nan")})
assert c_math_library().feenableexcept(trap) != -1
caught = []
for x, coordinates, distances in inputs:
    x = np.array(x)
    exact, generic, reference = three_ways_within(caught, x, coordinates, distances)
    assert exact == generic == reference, (x, exact, generic, reference)
fits = []
for ns in (kiv_debug_engine, model):
    engine = ns.DebugPostionEngine(4)
    engine.set_anchor_positions([ns.Position(0.0, 0.0, 0), ns.Position(10.0, 0.0, 0),
                                 ns.Position(0.0, 10.0, 0), ns.Position(10.0, 10.0, 0)])
    start = ns.Position(4.0, 4.0, 0)
    start.corrections = [0.0] * 4
    fit = engine.compute_tag_position([7.1, 7.0, 7.2, 7.05], start)
    fits.append((float(fit.x).hex(), float(fit.y).hex(), fit.corrections.tobytes(),
                 float(engine.get_sse()).hex()))
assert fits[0] == fits[1], fits
print("ran to the end")
"""


# Whether a trap can be enabled here, tried in a fresh interpreter: the unit may ignore the
# enable bits, and glibc's feenableexcept then fails.
TRAP_PROBE = PROLOGUE + """
from helpers import c_math_library
libm, trap = c_math_library(), int(sys.argv[1])
if not hasattr(libm, "feenableexcept"):
    print("absent")
elif libm.feenableexcept(trap) == -1:
    print("refused")
else:
    libm.fedisableexcept(trap)
    print("enabled")
"""
TRAPS_UNAVAILABLE = {
    "absent": "no feenableexcept in this C library (it is glibc's)",
    # qemu-user and most aarch64 cores keep the trap enable bits of FPCR at zero.
    "refused": "feenableexcept fails: this unit implements no floating-point traps",
}


@pytest.fixture(scope="module")
def traps():
    """The flag values of the traps, where they can be enabled."""
    if ARCHITECTURE not in FENV:
        pytest.skip(f"no table of the floating-point constants for {platform.machine()}")
    constants = FENV[ARCHITECTURE]
    probed = run_python(TRAP_PROBE, str(constants["underflow"])).stdout.strip()
    if probed != "enabled":
        pytest.skip(TRAPS_UNAVAILABLE[probed])
    return constants


@pytest.mark.parametrize("trap", TRAPPED_INPUTS)
def test_enabled_traps_leave_every_step_to_numpy(traps, trap):
    process = run_python(TRAPPED_RUN, str(traps[trap]), repr(TRAPPED_INPUTS[trap]), check=False)
    assert process.returncode == 0, (process.returncode, process.stderr[-2000:])
    assert process.stdout.strip() == "ran to the end"


TRAPPING_CALL = PROLOGUE + """
import importlib
from helpers import c_math_library
ns = importlib.import_module(sys.argv[1])
assert c_math_library().feenableexcept(int(sys.argv[2])) != -1
ns.DebugPostionEngine(0)._mse(np.array([1e-200, 0.0, 0.0]), [ns.Position(0.0, 0.0, 0)], [1.0])
print("no trap")
"""


@pytest.mark.parametrize("namespace", ["kiv_debug_engine", "model"])
def test_a_trap_that_numpy_fires_fires_alike(traps, namespace):
    # The square of 1e-200 underflows inside NumPy's power: the model dies of the trap, and the
    # module, which hands that step to NumPy, dies of it too, instead of answering.
    process = run_python(TRAPPING_CALL, namespace, str(traps["underflow"]), check=False)
    # AddressSanitizer reports the signal itself and aborts.
    died_of_the_trap = process.returncode == -signal.SIGFPE or (
        process.returncode == -signal.SIGABRT and "AddressSanitizer: FPE" in process.stderr)
    assert died_of_the_trap, (process.returncode, process.stdout, process.stderr)


# ---- functions wrapped while the module imports -------------------------------------------------

WRAPPED_AT_IMPORT = PROLOGUE + """
import math, tracemalloc
from unittest import mock
assert "kiv_debug_engine" not in sys.modules

def cost(ns, x):
    anchors = [ns.Position(3.0, 4.0, 0), ns.Position(0.0, 2.0, 0), ns.Position(1.0, 1.0, 0)]
    value = ns.DebugPostionEngine(0)._mse(x, anchors, [5.0, 1.0, 2.0])
    return type(value), np.asarray(value).tobytes()

x = np.array([0.5, -0.25, 0.1, -0.2, 0.3])
patches = [mock.patch("math.sqrt", wraps=math.sqrt), mock.patch("numpy.sum", wraps=np.sum),
           mock.patch("numpy.abs", wraps=np.abs)]
spies = [patch.start() for patch in patches]
import kiv_debug_engine, model
observed = []
for ns in (kiv_debug_engine, model):
    for spy in spies:
        spy.reset_mock()  # SciPy's import calls math.sqrt too
    value = cost(ns, x)
    observed.append((value, [spy.call_count for spy in spies]))
assert observed[0] == observed[1], observed
assert observed[1][1] == [3, 1, 1], observed
for patch in patches:
    patch.stop()

# With the originals back, the cost allocates only its result again: it runs on doubles where
# it can.
engine, anchors = kiv_debug_engine.DebugPostionEngine(0), [kiv_debug_engine.Position(3.0, 4.0, 0)]
engine._mse(x, anchors, [5.0])
tracemalloc.start()
before = tracemalloc.get_traced_memory()[0]
engine._mse(x, anchors, [5.0])
peak = tracemalloc.get_traced_memory()[1] - before
tracemalloc.stop()
from helpers import EXACT_ARITHMETIC
assert (peak <= 2 * sys.getsizeof(np.float64(0.0))) == EXACT_ARITHMETIC, peak
assert cost(kiv_debug_engine, x) == cost(model, x)

# And a wrapper bound later is called again.
with mock.patch("numpy.sum", wraps=np.sum) as spy:
    assert cost(kiv_debug_engine, x) == cost(model, x) and spy.call_count == 2
print("ok")
"""


def test_functions_wrapped_during_import_are_called_and_then_left():
    assert run_python(WRAPPED_AT_IMPORT).stdout.strip() == "ok"


# ---- the ufunc buffer size ----------------------------------------------------------------------

def corrections_vector(count):
    # Magnitudes over many decades make every change of summation order show in the last bits.
    rng = np.random.default_rng(count)
    return np.concatenate(([0.5, -0.25], rng.standard_normal(count) * 10.0 ** rng.uniform(-8, 8, count)))


@pytest.mark.parametrize("bufsize", [16, 64, 1024, 8192, 65536])
@pytest.mark.parametrize("count", [100, 1000, 8192])
def test_any_buffer_size_sums_as_numpy_does(bufsize, count):
    x = corrections_vector(count)
    old = np.setbufsize(bufsize)
    try:
        assert_three_ways_agree(x, [(1.0, 2.0)], [3.0], NUMPY_DEFAULTS)
    finally:
        np.setbufsize(old)


# From NumPy 2.3 on, a contiguous vector is summed in one piece whatever the buffer size.
BUFSIZE_ORDERS_SUMS = tuple(int(part) for part in np.__version__.split(".")[:2]) < (2, 3)


def test_buffer_size_decides_the_exact_arithmetic_only_where_it_orders_sums():
    call = EXACT_CALLS["float distances"]()
    old = np.setbufsize(64)
    try:
        assert (peak_bytes_of_call(call) > PEAK_OF_EXACT_CALL) == (BUFSIZE_ORDERS_SUMS or not EXACT_ARITHMETIC)
    finally:
        np.setbufsize(old)
    assert (peak_bytes_of_call(call) <= PEAK_OF_EXACT_CALL) == EXACT_ARITHMETIC


# ---- another pow first in symbol resolution -----------------------------------------------------

# glibc's pow for every power but squares, which come out one unit above it.
OFF_BY_ONE_POW = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <math.h>

double pow(double x, double y)
{
    static double (*glibc_pow)(double, double);
    if (glibc_pow == 0) {
        glibc_pow = (double (*)(double, double))dlsym(RTLD_NEXT, "pow");
    }
    double result = glibc_pow(x, y);
    return y == 2.0 && isfinite(result) && result != 0.0 ? nextafter(result, INFINITY) : result;
}
"""

PRELOADED_POW_RUN = PROLOGUE + """
import warnings
import kiv_debug_engine, model
from helpers import peak_bytes_of_call
from test_exact_cost import cost_call, random_inputs, three_ways_within

# Python and NumPy square by the preloaded pow.
assert 1.5 ** 2 == np.nextafter(2.25, 3.0) and np.float64(1.5) ** 2 == np.nextafter(2.25, 3.0)
# The rest of the exact arithmetic stays on.
assert peak_bytes_of_call(cost_call(np.array([0.5, -0.25, 0.1, -0.2]), [5.0, 1.0])) <= %d
checked = 0
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    for x, coordinates, distances in random_inputs(np.random.default_rng(18), 2000):
        exact, generic, reference = three_ways_within(caught, x, coordinates, distances)
        assert exact == reference == generic, (x, coordinates, distances, exact, reference)
        del caught[:]
        checked += 1
print("checked", checked)
""" % PEAK_OF_EXACT_CALL


@pytest.fixture
def off_by_one_pow(tmp_path):
    compiler = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    if compiler is None or not sys.platform.startswith("linux"):
        pytest.skip("needs a C compiler and a dynamic linker that honours LD_PRELOAD")
    source = tmp_path / "pow.c"
    source.write_text(OFF_BY_ONE_POW)
    library = tmp_path / "libpow.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-O2", "-o", str(library), str(source), "-ldl",
                    "-lm"], check=True, capture_output=True)
    return library


def test_squares_follow_a_preloaded_pow(off_by_one_pow):
    # The product shortcut for squares holds for glibc's pow only; the module must notice that
    # another pow serves the process and square by it as Python and NumPy do.
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(off_by_one_pow)]))
    process = run_python(PRELOADED_POW_RUN, check=False, env={"LD_PRELOAD": preload})
    assert process.returncode == 0, process.stderr[-3000:]
    assert process.stdout.split() == ["checked", "2000"]


# ---- trace and profile functions, NumPy's internals rebound -------------------------------------

def numpy_frames(install, uninstall, ns, x):
    """The events that a trace or profile function sees in NumPy's own Python code, and the
    outcome of the call."""
    events = []
    numpy_dir = os.path.dirname(np.__file__)

    def observer(frame, event, arg):
        if frame.f_code.co_filename.startswith(numpy_dir) and event in ("call", "return"):
            events.append((event, frame.f_code.co_name))
        return observer

    anchors = [ns.Position(3.0, 4.0, 0), ns.Position(0.0, 2.0, 0)]
    install(observer)
    try:
        value = ns.DebugPostionEngine(0)._mse(x, anchors, [5.0, 1.0])
    finally:
        uninstall(None)
    return events, type(value), np.asarray(value).tobytes()


OBSERVERS = {"trace": (sys.settrace, sys.settrace), "profile": (sys.setprofile, sys.setprofile)}


@pytest.mark.parametrize("observer", OBSERVERS)
def test_trace_and_profile_functions_see_numpys_frames(observer):
    install, uninstall = OBSERVERS[observer]
    x = np.array([0.5, -0.25, 0.1, -0.2])
    module_run = numpy_frames(install, uninstall, kiv_debug_engine, x)
    model_run = numpy_frames(install, uninstall, model, x)
    assert module_run == model_run
    # Where numpy.sum is Python code, its frames are among those seen.
    assert (("call", "sum") in model_run[0]) == numpy_sum_runs_python_code(), model_run


class Refusal(Exception):
    pass


def test_a_tracer_that_raises_in_numpy_sum_raises_from_the_cost():
    def tracer(frame, event, arg):
        if event == "call" and frame.f_code.co_name == "_wrapreduction":
            raise Refusal("no reductions here")
        return None

    outcomes = []
    for ns, entries in ((kiv_debug_engine, module_entries), (model, model.expected_entries)):
        anchors = [ns.Position(3.0, 4.0, 0)]
        x = np.array([0.5, -0.25, 0.1])
        sys.settrace(tracer)
        try:
            outcomes.append(outcome(lambda: ns.DebugPostionEngine(0)._mse(x, anchors, [5.0]), entries, []))
        finally:
            sys.settrace(None)
    assert outcomes[0] == outcomes[1]


INTERNALS = {
    "numpy.add": lambda mp: mp.setattr(np, "add", np.multiply),
    "_wrapreduction": lambda mp: mp.setattr(fromnumeric(), "_wrapreduction",
                                            lambda obj, ufunc, *args, **kwargs: np.multiply.reduce(obj)),
}


@pytest.mark.parametrize("internal", INTERNALS)
def test_numpy_sum_follows_its_rebound_internals(monkeypatch, internal):
    if not numpy_sum_runs_python_code():
        pytest.skip("this NumPy's numpy.sum runs no Python code for an ndarray")
    x = np.array([0.5, -0.25, 0.1, -0.2, 3.0])
    coordinates, distances = [(3.0, 4.0), (0.0, 2.0)], [5.0, 1.0]
    with monkeypatch.context() as mp:
        INTERNALS[internal](mp)
        exact, generic, reference = (
            outcome(lambda: ns.DebugPostionEngine(0)._mse(v, [ns.Position(a, b, 0) for a, b in coordinates],
                                                            distances), lambda exc: [], [])
            for ns, v in ((kiv_debug_engine, x), (kiv_debug_engine, generic_copy(x)), (model, x)))
    assert exact == generic == reference
    # The product of the corrections' magnitudes, not their sum, went into the penalty.
    assert reference != outcome(lambda: model.DebugPostionEngine(0)._mse(
        x, [model.Position(a, b, 0) for a, b in coordinates], distances), lambda exc: [], [])


# ---- vectors from a pickle and other float64 dtypes ---------------------------------------------

def unpickled(values):
    return pickle.loads(pickle.dumps(np.array(values)))


NATIVE_FLOAT64 = {
    "an unpickled fit vector": lambda: cost_call(unpickled([0.5, -0.25, 0.1, -0.2]), [5.0, 1.0]),
    "a float64 dtype with metadata": lambda: cost_call(
        np.array([0.5, -0.25, 0.1, -0.2], dtype=np.dtype("f8", metadata={"unit": "m"})), [5.0, 1.0]),
    "an explicitly little-endian dtype": lambda: cost_call(
        np.array([0.5, -0.25, 0.1, -0.2], dtype="<f8" if sys.byteorder == "little" else ">f8"), [5.0, 1.0]),
}
NOT_PLAIN_FLOAT64 = {
    "a float64 dtype with fields": lambda: cost_call(
        np.array([0.5, -0.25, 0.1, -0.2]).view(np.dtype(("f8", [("a", "i4"), ("b", "i4")]))), [5.0, 1.0]),
}


@pytest.mark.parametrize("case", NATIVE_FLOAT64)
def test_any_native_float64_dtype_takes_the_exact_arithmetic(case):
    assert (peak_bytes_of_call(NATIVE_FLOAT64[case]()) <= PEAK_OF_EXACT_CALL) == EXACT_ARITHMETIC


@pytest.mark.parametrize("case", NOT_PLAIN_FLOAT64)
def test_float64_with_fields_takes_the_object_operations(case):
    assert peak_bytes_of_call(NOT_PLAIN_FLOAT64[case]()) > PEAK_OF_EXACT_CALL


def test_unpickled_vectors_agree_bit_for_bit():
    from test_exact_cost import EDGES

    for case, (x, coordinates, distances) in EDGES.items():
        assert_three_ways_agree(unpickled(x), coordinates, distances, NUMPY_DEFAULTS)
